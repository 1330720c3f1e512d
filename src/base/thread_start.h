#pragma once
// Starting a thread can fail: the process or its user is at the thread limit, or memory for a
// stack is short. std::thread's constructor then throws std::system_error. What outside input
// starts refuses that one input instead; nothing lets the exception end the process.

#include <functional>
#include <thread>

#include "base/error.h"

namespace velon {

// Starts a thread running body, or throws std::system_error as std::thread's constructor does.
// Owners of threads take one so that tests can play a system at its thread limit.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// The system's: a plain std::thread.
std::thread systemThread(std::function<void()> body);

// The thread, or an error when none could be started; body has then been dropped unrun (what
// it captured is released here). An empty starter is the system's.
Result<std::thread> tryStartThread(const ThreadStarter& start, std::function<void()> body);
Result<std::thread> tryStartThread(std::function<void()> body);

// Starts body on a thread that nobody joins, or throws std::system_error. Such threads must be
// started here, never as a std::thread detached afterwards: the Windows thread library hands a
// thread's bookkeeping to the next new thread when the thread is detached after its body has
// returned but before it has finished exiting, and that new thread then runs with it corrupted
// (another thread's body, or none). A thread created detached frees its bookkeeping itself.
void startDetached(std::function<void()> body);

// The same, or an error when no thread could be started (body dropped unrun).
Status tryStartDetached(std::function<void()> body);

}  // namespace velon
