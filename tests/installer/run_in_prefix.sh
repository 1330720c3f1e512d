#!/usr/bin/env bash
# Runs one Wine test program in its prefix (for at most VELON_WINE_TEST_SECONDS, default 600)
# and then ends every process of that prefix: the service and tray that setup starts would
# otherwise keep the prefix's server, and with it the output pipes of CTest, open after a
# failure.
# Usage: run_in_prefix.sh WINE PROGRAM [ARGS...] (WINEPREFIX set)
set -u
# shellcheck source=../support/wine_prefix.sh
. "$(dirname "$0")/../support/wine_prefix.sh"
wine=$1
shift
# Setup's pages open on a display of this test's own (see wine_private_display).
wine_private_display || exit 1
log=$(mktemp)
wine_bounded "${VELON_WINE_TEST_SECONDS:-600}" "$(basename "$1") under Wine to end" "$wine" "$@" >"$log" 2>&1
status=$?
cat "$log"
rm -f "$log"
wine_prefix_stop "$WINEPREFIX"
wine_private_display_stop
exit $status
