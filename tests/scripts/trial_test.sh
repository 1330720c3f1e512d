#!/usr/bin/env bash
# scripts/trial.sh as a user runs it: --help, the refusal without root before anything else, a
# whole run, and a run whose reader goes away early (trial.sh | head), after which nothing of
# the trial may be left. Usage: trial_test.sh TRIAL
set -uo pipefail
trial=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the trial needs root"
  exit 0
fi
# What a trial leaves if it does not clean up: its work folder and its programs.
leftovers() {
  ls -d /tmp/velon-trial.* 2>/dev/null
  pgrep -f '/tmp/velon-trial\.' 2>/dev/null
}
before=$(leftovers | sort)

help=$(timeout 10 bash "$trial" --help)
check "--help ends with 0" test $? -eq 0
check "--help shows the usage" grep -q '^Usage: sudo scripts/trial.sh' <<<"$help"

# Another user exists only where user ids are not mapped (scripts/test.sh run by a user maps
# root alone).
if [ "$(awk '{ print $3 }' /proc/self/uid_map)" = 4294967295 ]; then
  started=$SECONDS
  refused=$(timeout 10 runuser -u nobody -- bash "$trial" 2>&1)
  check "without root it ends with 1" test $? -eq 1
  check "without root it says so" grep -qx 'The trial makes network namespaces and links; run it as root (sudo .*trial.sh).' <<<"$refused"
  check "without root it refuses at once, before any build" test $((SECONDS - started)) -lt 10
else
  echo "skipped: the refusal without root (no other user in this user namespace)"
fi

out=$(mktemp)
timeout 120 bash "$trial" --no-build >"$out" 2>&1
check "a whole run ends with 0" test $? -eq 0
check "it shows the pairing code to scan" grep -q '█' "$out"
check "the test host got the wake packets" grep -Eq '^the test host received [1-9][0-9]* magic packet' "$out"
check "it cleans up" grep -qx '== cleaning up' "$out"
rm -f "$out"
check "nothing left after a whole run" test "$(leftovers | sort)" = "$before"

# The reader goes away after the first lines; the trial ends at its next write and cleans up.
timeout 120 bash "$trial" --no-build | head -n 3 >/dev/null
for _ in $(seq 100); do [ "$(leftovers | sort)" = "$before" ] && break; sleep 0.1; done
check "nothing left within 10 s of its reader going away" test "$(leftovers | sort)" = "$before"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
