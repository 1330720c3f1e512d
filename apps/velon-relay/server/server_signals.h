#pragma once
// The signals the server takes (SIGHUP reloads, SIGTERM and SIGINT stop) stay blocked from the
// program's first instruction until the server's own handling of them is in place: one that
// arrives while the relay starts waits instead of ending it with the default action.

namespace velon::relay {

// Blocks them in the calling thread, and so in every thread it starts later. Only a system
// call: safe before the C++ runtime is set up, and before a sanitizer's runtime.
void blockServerSignals() noexcept;

// Lets them through again in the calling thread; a signal that waited is delivered now.
void unblockServerSignals() noexcept;

}  // namespace velon::relay
