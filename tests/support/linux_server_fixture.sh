#!/usr/bin/env bash
# CTest fixture for the Windows tests under Wine: starts a Linux-built test server (the TLS test
# relay, the release server) in the background and writes its port to DIR/port; "stop" ends it
# again. Without the Linux build the tests that need the server skip and say why.
# Usage: linux_server_fixture.sh start|stop PROGRAM DIR
set -u
action=$1
server=$2
dir=$3

case "$action" in
  start)
    rm -rf "$dir"
    mkdir -p "$dir"
    if [ ! -x "$server" ]; then
      echo "no Linux build at $server (build the linux flavour first); the Windows tests that need it will skip"
      exit 0
    fi
    # Its own session: CTest ends the process group of a finished test. --exit-after keeps a
    # forgotten server from outliving the run.
    setsid "$server" --port-file "$dir/port" --exit-after 1800 >"$dir/log" 2>&1 </dev/null &
    echo $! >"$dir/pid"
    for _ in $(seq 300); do
      if [ -s "$dir/port" ]; then exit 0; fi
      sleep 0.1
    done
    echo "$server did not start:"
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
    echo "usage: $0 start|stop PROGRAM DIR" >&2
    exit 2
    ;;
esac
