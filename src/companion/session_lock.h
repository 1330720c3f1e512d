#pragma once
// Waiting for this computer's session to be locked, for the control API's lock route.

#include <cstddef>

#include "base/context.h"

namespace velon::companion {

// True when a session-lock notification reaches this waiter before ctx ends; false otherwise,
// and the waiter is then taken out of the registry.
bool WaitForSessionLock(const Context& ctx);

// Posts one notification to every registered waiter and takes them out of the registry; for
// whatever watches the session (the service's session-change events). Returns how many waited.
std::size_t NotifySessionLocked();

// Waiters registered now (for tests and diagnostics).
std::size_t SessionLockWaiters();

}  // namespace velon::companion
