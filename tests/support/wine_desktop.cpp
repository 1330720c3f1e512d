// Holds the desktop of a Wine prefix for a whole test run; scripts/test.sh starts it before the
// tests and it ends with the prefix.
//
// Wine ends a desktop, and the explorer.exe that owns it and the notification area, a second
// after the last program on it ends, and makes a new one for the next program. A program that
// starts while the old one is being torn down can find a desktop on which no window can be
// made; the explorer.exe that a test program starts also holds that program's output open, so
// that CTest waits on it. Windows keeps the desktop of a logon session as long as the session.
//
// Prints "ready" once the desktop and its notification area are there, or says what it gave
// up waiting for.

#include <windows.h>

#include <cstdio>

int main() {
  // The first call on a prefix without a desktop starts its explorer.exe and waits for it.
  GetDesktopWindow();
  bool tray = false;
  for (int i = 0; i < 600 && !(tray = FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr); ++i) Sleep(100);
  std::fputs(tray ? "ready\n" : "gave up after 60 s waiting for the notification area of the desktop\n", stdout);
  std::fflush(stdout);
  Sleep(INFINITE);
}
