#!/usr/bin/env bash
# The whole story on one machine, inside a private network namespace of its own: a test relay on
# loopback, the bridge homed on it, a pairing code, the phone simulator pairing with it and
# sending "info", "wake" and "status" to a test host. Prints each step and each answer, and
# removes everything it started when it ends (also on Ctrl+C, a failed step, or when whoever
# reads its output goes away, as with trial.sh | head).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<USAGE
Usage: sudo scripts/trial.sh [--no-build]

Runs a bridge, a test relay, a test host and a phone simulator on this computer, inside a network
namespace of its own, and shows the pairing (with its QR code) and a phone's commands through the
relay. It needs root for the namespace. It installs the packages the Linux programs need and builds
velon-companion, velon-phone and velon-test-relay as the owner of this checkout (the user who ran
sudo), into build/linux; --no-build uses the programs built there already.
USAGE
}

build=1
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
    --no-build) build=0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

if [ -z "${VELON_TRIAL_NETNS:-}" ]; then
  # Before anything is installed or built.
  if [ "$(id -u)" -ne 0 ]; then
    echo "The trial makes network namespaces and links; run it as root (sudo $0)." >&2
    exit 1
  fi
  if ((build)); then
    echo "== installing what the Linux programs need, building velon-companion, velon-phone and velon-test-relay"
    "$top/scripts/install-deps.sh" trial >/dev/null
    # As the user who ran sudo (or the checkout's owner), so that build/ stays theirs and a later
    # scripts/run.sh of theirs can use it.
    builder=${SUDO_USER:-}
    [ -n "$builder" ] && [ "$builder" != root ] || builder=$(stat -c %U "$top")
    if [ "$builder" = root ]; then
      VELON_TESTS=OFF "$top/scripts/build.sh" linux velon-companion velon-phone velon-test-relay >/dev/null
    else
      home=$(getent passwd "$builder" | cut -d: -f6)
      runuser -u "$builder" -- env HOME="$home" VELON_TESTS=OFF \
        "$top/scripts/build.sh" linux velon-companion velon-phone velon-test-relay >/dev/null
    fi
  fi
  # Nothing in here reaches a real interface: a new network namespace with only loopback and
  # the test host's link, and a mount namespace for the test host's namespace name.
  exec unshare --net --mount --propagation private -- env VELON_TRIAL_NETNS=1 "$0" "$@"
fi

bin="$top/build/linux"
companion="$bin/apps/velon-companion/velon-companion"
phone="$bin/tools/phone/velon-phone"
relay="$bin/tools/test-relay/velon-test-relay"
for program in "$companion" "$phone" "$relay"; do
  [ -x "$program" ] || { echo "missing $program; run without --no-build" >&2; exit 1; }
done

work=$(mktemp -d /tmp/velon-trial.XXXXXX)
pids=()
host_ns=velon-trial-host
cleanup() {
  local status=$?
  trap - EXIT INT TERM PIPE
  # Whoever read the output may be gone: writes then fail instead of ending the clean-up.
  trap '' PIPE
  echo "== cleaning up" 2>/dev/null || true
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    # A program that has not gone after 5 s is stopped for good.
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  ip netns del "$host_ns" 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The reader of the output went away (trial.sh | head): end, cleaning up, at the next write.
trap 'exit 141' PIPE

step() { printf '\n== %s\n' "$*"; }
# Waits up to 20 s for a line matching a pattern in a file; prints the first one.
wait_for_line() {
  local file=$1 pattern=$2 what=$3
  for _ in $(seq 200); do
    if grep -m1 -E "$pattern" "$file" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "no $what after 20 s; $file says:" >&2
  cat "$file" >&2 || true
  return 1
}
# Runs one command, showing it (the build folder left out, the pairing code hidden) and its
# output; a failure ends the trial.
show() {
  local shown=() arg
  for arg in "$@"; do
    arg=${arg#"$bin/"}
    arg=$(printf '%s' "$arg" | sed 's/\([?&]c=\)[^&]*/\1…/')
    shown+=("$(printf '%q' "$arg")")
  done
  printf '$ %s\n' "${shown[*]}"
  "$@"
}

ip link set lo up
mkdir -p /run/netns
mount -t tmpfs none /run/netns

step "a test host (10.213.90.2, 02:00:5e:90:00:02) behind a veth link, listening on UDP port 9"
ip netns add "$host_ns"
ip -n "$host_ns" link set lo up
ip link add vtrial0 address 02:00:5e:90:00:01 type veth peer name vtrial0p address 02:00:5e:90:00:02 netns "$host_ns"
ip addr add 10.213.90.1/24 brd + dev vtrial0
ip link set vtrial0 up
ip -n "$host_ns" addr add 10.213.90.2/24 brd + dev vtrial0p
ip -n "$host_ns" link set vtrial0p up
# The limited broadcast of the wake packet needs a route too; here it leaves by the test link.
ip route add 255.255.255.255/32 dev vtrial0
# ICMP echo sockets for the status probe without privileges.
sysctl -qw net.ipv4.ping_group_range="0 2147483647"
ip netns exec "$host_ns" perl "$top/tests/platform/udp_sink.pl" "$work/host.log" \
  10.213.90.2:9 10.213.90.255:9 255.255.255.255:9 </dev/null >/dev/null 2>&1 &
pids+=($!)
wait_for_line "$work/host.log" '^READY' "test host" >/dev/null

step "the test relay on loopback"
"$relay" --region-file "$work/region.json" --port-file "$work/relay.port" >"$work/relay.log" 2>&1 &
pids+=($!)
wait_for_line "$work/relay.port" '^[0-9]+$' "relay port" | sed 's/^/relay port /'

step "the bridge: velon-companion run, Remote Bridge on, homed on the test relay"
export VELON_COMPANION_FEATURES=remote-bridge
bridge_dir="$work/bridge"
mkdir -p "$bridge_dir"
printf '$ %s\n' "apps/velon-companion/velon-companion --config-dir $bridge_dir --name 'Trial PC' --relay-region $work/region.json run &"
"$companion" --config-dir "$bridge_dir" --name "Trial PC" --relay-region "$work/region.json" run \
  >"$work/bridge.log" 2>&1 &
pids+=($!)
wait_for_line "$work/bridge.log" 'Velon Companion ready' "ready line from the bridge"

step "velon-companion status"
show "$companion" --config-dir "$bridge_dir" status

step "velon-companion pair (waits for the phone in the background)"
"$companion" --config-dir "$bridge_dir" pair >"$work/pair.out" 2>&1 &
pair_pid=$!
pids+=($pair_pid)
uri=$(wait_for_line "$work/pair.out" '^velon://' "pairing URI")
wait_for_line "$work/pair.out" '^Waiting for a phone to pair' "end of the pairing code" >/dev/null
# What the operator sees: the code to scan, and the link (its one-time code c hidden here).
sed 's/\([?&]c=\)[^&]*/\1…/' "$work/pair.out"

phone_dir="$work/phone"
export VELON_PHONE_DIR="$phone_dir"
step "velon-phone pair URI"
show "$phone" pair "$uri" --name "Trial phone"
for _ in $(seq 50); do kill -0 "$pair_pid" 2>/dev/null || break; sleep 0.1; done
echo "velon-companion pair said: $(grep -m1 '^Paired with' "$work/pair.out" || echo '(nothing yet)')"

step "velon-phone info (phone -> relay -> bridge -> phone)"
show "$phone" info

step "velon-phone wake the test host"
show "$phone" wake --mac 02:00:5e:90:00:02 --address 10.213.90.2
# The host's listener logs each datagram; a flush marks the end of what has arrived.
flush="flush:trial-$$"
perl -MIO::Socket::INET -e 'IO::Socket::INET->new(Proto=>"udp",PeerAddr=>"10.213.90.2:9")->send($ARGV[0])' "$flush"
wait_for_line "$work/host.log" "^FLUSH ${flush#flush:}" "flush from the test host" >/dev/null
magic=ffffffffffff$(printf '02005e900002%.0s' $(seq 16))
echo "the test host received $(grep -c "$magic" "$work/host.log" || true) magic packet(s) for 02:00:5e:90:00:02:"
grep "$magic" "$work/host.log" | awk '{print "  on " $1 ", " $2 " bytes"}' || true

step "velon-phone status of the test host"
show "$phone" status --address 10.213.90.2

step "velon-companion phones"
show "$companion" --config-dir "$bridge_dir" phones

step "done: the bridge's log"
cat "$work/bridge.log"
