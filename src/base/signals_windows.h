#pragma once
// The console event handler of SignalCancellation, for tests that deliver the events the
// system only sends to services or at logoff.

#include <windows.h>

namespace velon {

BOOL WINAPI onConsoleEvent(DWORD event);

}  // namespace velon
