#!/usr/bin/env bash
# Runs one Wine test program in its prefix and then ends every process of that prefix: the
# service and tray that setup starts would otherwise keep the prefix's server, and with it the
# output pipes of CTest, open after a failure.
# Usage: run_in_prefix.sh WINE PROGRAM [ARGS...] (WINEPREFIX set)
set -u
wine=$1
shift
log=$(mktemp)
"$wine" "$@" >"$log" 2>&1
status=$?
cat "$log"
rm -f "$log"
wineserver -k 2>/dev/null
exit $status
