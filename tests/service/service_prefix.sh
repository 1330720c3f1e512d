#!/usr/bin/env bash
# CTest fixture for the Windows tests that install services: a Wine prefix of their own whose
# server is not kept running between programs. In the shared prefix scripts/test.sh keeps its
# server alive (-p), and there the system services that each new session brings up again
# keep a freshly installed service from connecting in time.
# Usage: service_prefix.sh start|stop DIR
set -u
action=$1
dir=$2
# shellcheck source=../support/wine_prefix.sh
. "$(dirname "$0")/../support/wine_prefix.sh"

case "$action" in
  start) wine_prefix_create "$dir" ;;
  stop) wine_prefix_remove "$dir" ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
