#!/usr/bin/env bash
# The whole test suite: Linux build and tests, ASan+UBSan and TSan builds and tests, Windows
# cross build and its tests under Wine, and a short run of every fuzz target. Everything runs
# inside a private network namespace, so no test can reach this machine's real interfaces.
# Usage: scripts/test.sh [linux] [asan] [tsan] [windows] [fuzz]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [ -z "${VELON_TEST_NETNS:-}" ]; then
  "$top/scripts/install-deps.sh"
  if [ "$(id -u)" -ne 0 ]; then
    exec unshare --map-root-user --net --mount --propagation private -- env VELON_TEST_NETNS=1 "$0" "$@"
  fi
  exec unshare --net --mount --propagation private -- env VELON_TEST_NETNS=1 "$0" "$@"
fi

ip link set lo up
# Named namespaces made by tests stay inside this run.
mkdir -p /run/netns && mount -t tmpfs none /run/netns 2>/dev/null || true

flavours=("$@")
# The Windows tests take longest: started second, they overlap the sanitizer flavours.
((${#flavours[@]})) || flavours=(linux windows asan tsan fuzz)

# Compile jobs: the processors, as far as memory goes (scripts/jobs.sh). Test programs at once
# per flavour: VELON_JOBS when it is given, otherwise half of that (two flavours' tests run at
# once, beside a build).
if [ -z "${VELON_JOBS:-}" ]; then
  VELON_JOBS=$("$top/scripts/jobs.sh")
  export VELON_TEST_JOBS=${VELON_TEST_JOBS:-$(((VELON_JOBS + 1) / 2))}
fi
export VELON_JOBS

logs="$top/build/logs"
mkdir -p "$logs"

# Seconds since the epoch, for the progress lines.
now() { date +%s; }

build_flavour() {
  local flavour=$1
  if [ "$flavour" = windows ]; then
    # The Windows tests meet TLS servers run by Linux programs (CTest fixtures): the test
    # relay and the release server; the setup program's test asks the installed bridge through
    # the Linux command line.
    "$top/scripts/build.sh" linux velon-test-relay velon-test-release-server velon-companion || return 1
  fi
  "$top/scripts/build.sh" "$flavour"
}

# Runs one flavour's tests in a subshell of its own, so that its environment (Wine prefix,
# display, sanitizer options) stays with it.
test_flavour() (
  local flavour=$1
  if [ "$flavour" = fuzz ]; then
    # A smoke run: each target for a few seconds over its seed corpus; a crash fails it.
    exec "$top/scripts/fuzz-campaign.sh" --no-build --time "${VELON_FUZZ_SECONDS:-10}" \
      --jobs "${VELON_TEST_JOBS:-$VELON_JOBS}" --scratch "$top/build/fuzz/smoke"
  fi
  if [ "$flavour" = windows ]; then
    # shellcheck source=../tests/support/wine_prefix.sh
    . "$top/tests/support/wine_prefix.sh"
    export WINEPREFIX="$top/build/windows/wineprefix.$$"
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    # A prefix of this name left by an earlier run goes with whatever of it still runs.
    wine_prefix_remove "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # The tray's window tests need an X display: a private Xvfb on a free display number,
    # which it writes once it is ready.
    Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp >"$WINEPREFIX.display" 2>/dev/null &
    xvfb_pid=$!
    trap 'wine_prefix_remove "$WINEPREFIX"; kill "$xvfb_pid" 2>/dev/null || true; rm -f "$WINEPREFIX".{display,desktop}' EXIT
    for _ in $(seq 100); do [ -s "$WINEPREFIX.display" ] && break; sleep 0.1; done
    [ -s "$WINEPREFIX.display" ] || { echo "gave up after 10 s waiting for Xvfb to open a display" >&2; exit 1; }
    export DISPLAY=":$(cat "$WINEPREFIX.display")"
    # A persistent server with the prefix's background programs already running keeps each
    # test program's start well under a second; they must not hold the test's output pipes.
    "$(wine_server_program)" -p || true
    wine_bounded_quiet 180 "wineboot -i to prepare $WINEPREFIX" wineboot -i || true
    wine_bounded_quiet 60 "the first program in $WINEPREFIX" wine cmd /c exit || true
    # A test program that crashes ends at once, failing with Wine's line about the fault: the
    # debugger Wine starts by default waits, holding the program's output, until CTest's limit.
    wine_bounded_quiet 60 "the crash handler of $WINEPREFIX" wine reg add \
      'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d 'cmd /c exit' /f || true
    # One desktop for the whole run, as in a Windows logon session: otherwise Wine tears it down
    # between two test programs, and one that starts meanwhile can make no window (see
    # tests/support/wine_desktop.cpp). It ends with the prefix.
    wine "$top/build/windows/tests/support/velon-wine-desktop.exe" </dev/null >"$WINEPREFIX.desktop" 2>/dev/null &
    for _ in $(seq 700); do [ -s "$WINEPREFIX.desktop" ] && break; sleep 0.1; done
    if ! grep -q '^ready' "$WINEPREFIX.desktop"; then
      echo "gave up after 70 s waiting for the desktop of $WINEPREFIX ($(cat "$WINEPREFIX.desktop"))" >&2
    fi
  fi
  if [ "$flavour" = asan ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  fi
  if [ "$flavour" = tsan ]; then
    # Any report fails the test program that made it.
    export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1
  fi
  cd "$top/build/$flavour" && ctest --output-on-failure -j "${VELON_TEST_JOBS:-$VELON_JOBS}" -E '^bench_'
)

# The summary line of a test log ("100% tests passed, 0 tests failed out of 51"), or its last
# line (the fuzz smoke run's).
test_summary() {
  grep -Eo '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1 | grep . || tail -1 "$1"
}

# Flavours' tests run while the next flavour builds, and up to VELON_TEST_RUNS (default 2) of
# them at once: the Wine and network tests spend much of their time waiting, which the compiler
# and the other flavour's tests fill. Each run has a network and mount namespace of its own,
# since every flavour's tests use the bridge's fixed ports and named test namespaces.
# (The namespace's loopback and /run/netns were set up at the top.)
if [ "${1:-}" = --tests-of ]; then
  # Debian's 64-bit Wine has no preloader to keep its fixed addresses free, and its loader is
  # linked at 0x7d000000: with address randomization the kernel now and then (about 1 start in
  # 1000) puts the loader's heap over 0x7ffe0000, where every Windows process must map its
  # shared user data. Wine then exits with 1 before the program runs, saying nothing under
  # WINEDEBUG=-all. Without randomization the heap starts right after the loader, 48 MiB
  # below. The setting passes to every program of the run (CTest, fixtures, Wine).
  if [ "$2" = windows ] && ((!(0x$(cat /proc/self/personality) & 0x0040000))); then
    exec setarch "$(uname -m)" --addr-no-randomize "$0" "$@"
  fi
  test_flavour "$2"
  exit
fi

failed=()
declare -A testing=()  # pid -> flavour
max_runs=${VELON_TEST_RUNS:-2}

# Waits for one test run to end and reports it.
finish_one() {
  local pid status=0
  wait -n -p pid "${!testing[@]}" || status=$?
  local flavour=${testing[$pid]}
  unset "testing[$pid]"
  local log="$logs/$flavour.test.log"
  if ((status == 0)); then
    echo "$flavour: tests passed in $(cat "$log.seconds") s ($(test_summary "$log"))"
  else
    echo "$flavour: TESTS FAILED after $(cat "$log.seconds") s ($(test_summary "$log")); log: $log"
    if grep -q 'The following tests FAILED' "$log"; then sed -n '/The following tests FAILED/,$p' "$log"; else tail -25 "$log"; fi
    failed+=("$flavour tests")
  fi
}

for flavour in "${flavours[@]}"; do
  started=$(now)
  if ! build_flavour "$flavour" >"$logs/$flavour.build.log" 2>&1; then
    echo "$flavour: BUILD FAILED after $(($(now) - started)) s; log: $logs/$flavour.build.log"
    grep -E -A12 'error|FAILED' "$logs/$flavour.build.log" | head -60
    failed+=("$flavour build")
    continue
  fi
  echo "$flavour: built in $(($(now) - started)) s"
  while ((${#testing[@]} >= max_runs)); do finish_one; done
  # The run's own duration, which it writes when it ends: it may be waited for much later.
  (
    started=$(now)
    status=0
    unshare --net --mount --propagation private -- "$0" --tests-of "$flavour" >"$logs/$flavour.test.log" 2>&1 || status=$?
    echo $(($(now) - started)) >"$logs/$flavour.test.log.seconds"
    exit $status
  ) &
  testing[$!]=$flavour
done
while ((${#testing[@]})); do finish_one; done

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test runs passed: ${flavours[*]}"
