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
((${#flavours[@]})) || flavours=(linux asan tsan windows fuzz)

failed=()
for flavour in "${flavours[@]}"; do
  echo "=== $flavour: build"
  if [ "$flavour" = windows ]; then
    # The Windows tests meet TLS servers run by Linux programs (CTest fixtures): the test
    # relay and the release server.
    "$top/scripts/build.sh" linux velon-test-relay velon-test-release-server >/dev/null ||
      failed+=("linux test servers build")
  fi
  if ! "$top/scripts/build.sh" "$flavour"; then
    failed+=("$flavour build")
    continue
  fi
  if [ "$flavour" = fuzz ]; then
    # A smoke run: each target for a few seconds over its seed corpus; a crash fails it.
    echo "=== fuzz: smoke run"
    "$top/scripts/fuzz-campaign.sh" --no-build --time "${VELON_FUZZ_SECONDS:-10}" \
      --scratch "$top/build/fuzz/smoke" || failed+=("fuzz smoke run")
    continue
  fi
  echo "=== $flavour: tests"
  env_args=()
  if [ "$flavour" = windows ]; then
    export WINEPREFIX="$top/build/windows/wineprefix.$$"
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # The tray's window tests need an X display: a private Xvfb on a free display number,
    # which it writes once it is ready.
    Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp >"$WINEPREFIX.display" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$WINEPREFIX.display" ] && break; sleep 0.1; done
    export DISPLAY=":$(cat "$WINEPREFIX.display")"
    # A persistent server with the prefix's background programs already running keeps each
    # test program's start well under a second; they must not hold the test's output pipes.
    wineserver -p || true
    wineboot -i >/dev/null 2>&1 </dev/null || true
    wine cmd /c exit >/dev/null 2>&1 </dev/null || true
  fi
  if [ "$flavour" = asan ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  fi
  if [ "$flavour" = tsan ]; then
    # Any report fails the test program that made it.
    export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1
  fi
  if ! (cd "$top/build/$flavour" && ctest --output-on-failure -j "${VELON_JOBS:-2}" -E '^bench_'); then
    failed+=("$flavour tests")
  fi
  if [ "$flavour" = windows ]; then
    wineserver -k 2>/dev/null || true
    kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$WINEPREFIX" "$WINEPREFIX.display"
  fi
done

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test runs passed: ${flavours[*]}"
