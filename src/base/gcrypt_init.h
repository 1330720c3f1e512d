#pragma once

namespace velon {

// Initialises libgcrypt once per process (version check, no secure memory needed for our use).
// Safe to call from any thread, any number of times.
void ensureGcrypt();

}  // namespace velon
