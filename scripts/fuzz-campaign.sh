#!/usr/bin/env bash
# Runs the fuzz targets (the fuzz flavour, scripts/build.sh fuzz) over their seed corpora and
# prints for each: executions, rate, coverage (libFuzzer's cov and ft) and crashes.
# Usage: scripts/fuzz-campaign.sh [TARGET...] [--runs N] [--time SECONDS] [--jobs J]
#                                 [--scratch DIR] [--no-build]
#   TARGET      names as in fuzz/ (command_line, netstack, ...); all when none is given
#   --runs N    executions per target (default 10000000)
#   --time S    stop each target after S seconds at the latest (the smoke run of scripts/test.sh)
#   --jobs J    targets run at once (default 1)
#   --scratch   where new inputs, logs and crashing inputs go (default build/fuzz/campaign);
#               the seed corpora in fuzz/corpus/ are only read
# Exits non-zero when a target crashed (its input is kept in the scratch folder). Runs inside a
# private network namespace: no target opens a socket, and none could reach anything.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [ -z "${VELON_TEST_NETNS:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    exec unshare --map-root-user --net -- env VELON_TEST_NETNS=1 "$0" "$@"
  fi
  exec unshare --net -- env VELON_TEST_NETNS=1 "$0" "$@"
fi

runs=10000000
time=
jobs=1
scratch="$top/build/fuzz/campaign"
build=1
targets=()
while (($#)); do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --time) time=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --scratch) scratch=$2; shift 2 ;;
    --no-build) build=; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((${#targets[@]} == 0)); then
  for f in "$top"/fuzz/corpus/*/; do targets+=("$(basename "$f")"); done
fi

if [ -n "$build" ]; then
  "$top/scripts/build.sh" fuzz "${targets[@]/#/fuzz_}"
fi

# One target: its own scratch folder (new inputs first, so that libFuzzer writes there), then
# the seed corpus.
run_one() {
  local name=$1 dir="$scratch/$1"
  local program="$top/build/fuzz/fuzz/fuzz_$name"
  rm -rf "$dir/crashes" && mkdir -p "$dir/new" "$dir/crashes"
  local limit=(-runs="$runs")
  [ -n "$time" ] && limit+=(-max_total_time="$time")
  local start=$SECONDS
  # Leaks are reported by the sanitizer at exit as well; -timeout catches a hang in one input.
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer || true) \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$program" "${limit[@]}" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$dir/crashes/" "$dir/new" "$top/fuzz/corpus/$name" >"$dir/log" 2>&1 || true
  echo $((SECONDS - start)) >"$dir/seconds"
}
export -f run_one
export top scratch runs time

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

# The figures of each target, from libFuzzer's final statistics and its last status line.
failed=0
printf '%-20s %12s %9s %7s %7s %8s %8s\n' target executions exec/s cov ft crashes seconds
for name in "${targets[@]}"; do
  dir="$scratch/$name"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$dir/log" | tail -1 | cut -d' ' -f2)
  crashes=$(find "$dir/crashes" -type f | wc -l)
  if [ "$crashes" -ne 0 ] || [ -z "$execs" ]; then failed=1; fi
  printf '%-20s %12s %9s %7s %7s %8s %8s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$crashes" \
    "$(cat "$dir/seconds")"
done
if ((failed)); then
  echo "a target crashed or did not run; see $scratch/<target>/log and crashes/" >&2
  exit 1
fi
echo "${#targets[@]} targets ran, none crashed"
