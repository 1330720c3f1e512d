#!/usr/bin/env bash
# CTest fixture of the setup pages test: a fresh Wine prefix made like the service tests' one
# (tests/service/service_prefix.sh), with the fonts that the tray tests' prefix gets
# (tests/tray/wine_display.cmake) so that the pages are drawn as a user sees them. Wine's frame
# drawing is set by the test program itself before its first window.
# Usage: pages_prefix.sh start|stop DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/../service/service_prefix.sh" "$@" || exit
if [ "$1" = start ]; then
  fonts="$2/drive_c/windows/Fonts"
  mkdir -p "$fonts"
  for font in marlett.ttf tahoma.ttf tahomabd.ttf; do
    [ -f "/usr/share/wine/fonts/$font" ] && cp "/usr/share/wine/fonts/$font" "$fonts/"
  done
fi
exit 0
