#!/usr/bin/env bash
# Builds (setup) or removes (cleanup) the test hosts of one test suite: network namespaces joined
# to this namespace by veth pairs, with UDP sinks listening in them. Runs only inside the private
# namespace of scripts/test.sh (VELON_TEST_NETNS=1); elsewhere it does nothing, and the tests
# skip. Usage: test_hosts.sh setup|cleanup SUITE DIR
set -euo pipefail
action=$1 suite=$2 dir=$3
here=$(cd "$(dirname "$0")" && pwd)

if [ "${VELON_TEST_NETNS:-}" != 1 ]; then
  echo "not inside the test network namespace: no test hosts"
  exit 0
fi

# host NS VETH_HERE ADDR_HERE/LEN MAC_HERE VETH_THERE ADDR_THERE/LEN
host() {
  local ns=$1 here_if=$2 here_addr=$3 here_mac=$4 there_if=$5 there_addr=$6
  ip netns list | grep -qw "$ns" || ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add "$here_if" address "$here_mac" type veth peer name "$there_if" netns "$ns"
  ip addr add "$here_addr" brd + dev "$here_if"
  ip link set "$here_if" up
  ip -n "$ns" addr add "$there_addr" brd + dev "$there_if"
  ip -n "$ns" link set "$there_if" up
}

sink() {
  local ns=$1
  shift
  local log="$dir/sink-$ns.log"
  : >"$log"
  setsid ip netns exec "$ns" perl "$here/udp_sink.pl" "$log" "$@" </dev/null >>"$dir/sinks.err" 2>&1 &
  echo $! >>"$dir/pids"
  for _ in $(seq 100); do
    grep -q READY "$log" && return 0
    sleep 0.05
  done
  echo "sink in $ns did not start" >&2
  cat "$dir/sinks.err" >&2
  return 1
}

late_echo() {
  local ns=$1 delay=$2
  local log="$dir/late-echo-$ns.log"
  : >"$log"
  setsid ip netns exec "$ns" perl "$here/late_echo.pl" "$delay" "$log" </dev/null >>"$dir/sinks.err" 2>&1 &
  echo $! >>"$dir/pids"
  for _ in $(seq 100); do
    grep -q READY "$log" && return 0
    sleep 0.05
  done
  echo "late echo responder in $ns did not start" >&2
  cat "$dir/sinks.err" >&2
  return 1
}

namespaces() {
  case "$suite" in
    platform) echo vlp-a ;;
    executor) echo vle-a vle-b vle-c ;;
    companion) echo vlc-a ;;
    tunnel) echo vlt-a ;;
    tray) echo vly-a ;;
    *) echo "unknown suite $suite" >&2; exit 2 ;;
  esac
}

links() {
  case "$suite" in
    platform) echo vlp0 ;;
    executor) echo vle0 vle1 vle2 ;;
    companion) echo vlc0 vlc1 vlc2 ;;
    tunnel) echo vlt0 ;;
    tray) echo vly0 ;;
  esac
}

cleanup() {
  if [ -f "$dir/pids" ]; then
    while read -r pid; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done <"$dir/pids"
  fi
  for l in $(links); do ip link del "$l" 2>/dev/null || true; done
  for ns in $(namespaces); do
    if ip netns list | grep -qw "$ns"; then
      # Anything still running in there goes first.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  rm -rf "$dir"
}

setup() {
  cleanup
  mkdir -p "$dir"
  # Unprivileged ICMP echo sockets for everybody in this namespace (per-namespace setting).
  sysctl -qw net.ipv4.ping_group_range="0 2147483647"
  case "$suite" in
    platform)
      host vlp-a vlp0 10.213.21.1/24 02:00:5e:21:00:01 vlp0p 10.213.21.2/24
      ;;
    executor)
      host vle-a vle0 10.213.1.1/24 02:00:5e:01:00:01 vle0p 10.213.1.2/24
      host vle-b vle1 10.213.2.1/24 02:00:5e:02:00:01 vle1p 10.213.2.2/24
      # The limited broadcast needs a route; it leaves through the first test network only.
      ip route add 255.255.255.255/32 dev vle0
      sink vle-a 10.213.1.2:9 10.213.1.255:9 255.255.255.255:9 10.213.1.2:40009 \
        10.213.1.255:40009 255.255.255.255:40009 10.213.1.2:20388 10.213.1.2:40388
      sink vle-b 10.213.2.2:9 10.213.2.255:9 255.255.255.255:9 10.213.2.255:40009
      # A device that answers echo requests only 1.5 s late (Wi-Fi in power saving).
      host vle-c vle2 10.213.3.1/24 02:00:5e:03:00:01 vle2p 10.213.3.2/24
      ip netns exec vle-c sysctl -qw net.ipv4.icmp_echo_ignore_all=1
      late_echo vle-c 1.5
      ;;
    tunnel)
      host vlt-a vlt0 10.213.31.1/24 02:00:5e:31:00:01 vlt0p 10.213.31.2/24
      sink vlt-a 10.213.31.2:9 10.213.31.2:20388
      ;;
    tray)
      # This computer's local network, for the pairing code's addresses.
      host vly-a vly0 10.213.41.1/24 02:00:5e:41:00:01 vly0p 10.213.41.2/24
      ;;
    companion)
      host vlc-a vlc0 10.213.11.1/24 02:00:5e:11:00:01 vlc0p 10.213.11.2/24
      # Outside every private range, for senders the listener must ignore.
      ip link add vlc2 address 02:00:5e:13:00:01 type veth peer name vlc2p netns vlc-a
      ip addr add 198.18.213.1/24 brd + dev vlc2
      ip link set vlc2 up
      ip -n vlc-a addr add 198.18.213.2/24 brd + dev vlc2p
      ip -n vlc-a link set vlc2p up
      ip link add vlc1 address 02:00:5e:12:00:01 type veth peer name vlc1p netns vlc-a
      ip addr add 10.213.12.1/24 brd + dev vlc1
      ip link set vlc1 up
      ip -n vlc-a addr add 10.213.12.2/24 brd + dev vlc1p
      ip -n vlc-a link set vlc1p up
      ;;
  esac
  echo ok >"$dir/ready"
}

"$action"
