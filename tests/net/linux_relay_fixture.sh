#!/usr/bin/env bash
# CTest fixture for the Windows tests under Wine: starts the Linux build of velon-test-relay
# (TLS with a self-signed certificate) in the background and writes its port to DIR/port, so
# that the Schannel tests have a TLS server to talk to; "stop" ends it again.
# Usage: linux_relay_fixture.sh start|stop RELAY_PROGRAM DIR
set -u
action=$1
relay=$2
dir=$3

case "$action" in
  start)
    rm -rf "$dir"
    mkdir -p "$dir"
    if [ ! -x "$relay" ]; then
      echo "no Linux test relay at $relay (build the linux flavour first); the Windows TLS tests will skip"
      exit 0
    fi
    # --exit-after keeps a forgotten relay from outliving the test run.
    # Its own session: CTest ends the process group of a finished test.
    setsid "$relay" --port-file "$dir/port" --exit-after 1800 >"$dir/log" 2>&1 </dev/null &
    echo $! >"$dir/pid"
    for _ in $(seq 100); do
      if [ -s "$dir/port" ]; then exit 0; fi
      sleep 0.1
    done
    echo "the test relay did not start:"
    cat "$dir/log"
    exit 1
    ;;
  stop)
    if [ -f "$dir/pid" ]; then
      kill "$(cat "$dir/pid")" 2>/dev/null || true
    fi
    rm -f "$dir/port" "$dir/pid"
    ;;
  *)
    echo "usage: $0 start|stop RELAY_PROGRAM DIR" >&2
    exit 2
    ;;
esac
