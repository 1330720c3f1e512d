# Wine prefixes for the tests, made and removed so that one server serves each, and every wait
# on Wine bounded in seconds. Sourced by scripts/test.sh and the tests' own scripts.
#
# Safe under set -e: only the functions' own results fail a caller.
#
# How a second server comes to serve a prefix: Debian's Wine keeps the server's socket in
# ${TMPDIR:-/tmp}/<name>/server-<device>-<inode>, where <name> is read from the file
# "wineserver" in the prefix. A client that does not find a live socket there starts a server
# of its own, so a prefix gets a second one when (a) it is deleted and made again under the
# same path while the old one's server still runs (a run that was killed, a test whose
# processes outlive it: the new prefix has a new "wineserver" file and inode), (b) its programs
# do not all see the same TMPDIR, or (c) the server's directory is removed under it. wineserver
# -w then waits for a server that the other one's programs keep alive. Hence: a prefix is only
# deleted once nothing of it runs (every process that names it is ended), it is always made
# fresh under a path of its own, TMPDIR is one value for the whole run, and no wait is open-ended.

# The server program the loader starts (WINESERVER when set), so that -k and -w reach that one.
wine_server_program() { printf '%s\n' "${WINESERVER:-wineserver}"; }

# Runs a command for at most SECONDS; when it has not ended by then it is killed and the
# message says what was waited for. Usage: wine_bounded SECONDS WHAT COMMAND...
wine_bounded() {
  local seconds=$1 what=$2 status=0
  shift 2
  timeout --kill-after=5 "$seconds" "$@" || status=$?
  wine_gave_up "$status" "$seconds" "$what"
}

# The same with the command's input and output on /dev/null; the message still shows.
wine_bounded_quiet() {
  local seconds=$1 what=$2 status=0
  shift 2
  timeout --kill-after=5 "$seconds" "$@" </dev/null >/dev/null 2>&1 || status=$?
  wine_gave_up "$status" "$seconds" "$what"
}

# Returns STATUS, saying what was waited for when it is timeout's.
wine_gave_up() {
  if (($1 == 124 || $1 == 137)); then echo "gave up after $2 s waiting for $3" >&2; fi
  return "$1"
}

# The Wine processes (server, loader and the programs it runs) whose environment names
# WINEPREFIX=PREFIX, however many servers there are.
wine_prefix_pids() {
  local prefix=$1 dir exe
  for dir in /proc/[0-9]*; do
    exe=$(readlink "$dir/exe" 2>/dev/null) || continue
    case "$exe" in */wine/*|*/wine64*|*/wineserver*|*wine-preloader*) ;; *) continue ;; esac
    if tr '\0' '\n' <"$dir/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then echo "${dir#/proc/}"; fi
  done
  return 0
}

# Ends everything of PREFIX: its server (which ends its programs), then any process that still
# names the prefix (a second server, or programs of one that went away). Waits at most 30 s.
wine_prefix_stop() {
  local prefix=$1 pids
  # Fails when no server runs: nothing to stop then.
  WINEPREFIX=$prefix wine_bounded 20 "the Wine server of $prefix to stop" "$(wine_server_program)" -k 2>/dev/null || true
  for _ in $(seq 50); do
    pids=$(wine_prefix_pids "$prefix")
    [ -z "$pids" ] && return 0
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  for _ in $(seq 50); do
    [ -z "$(wine_prefix_pids "$prefix")" ] && return 0
    sleep 0.1
  done
  echo "processes of the Wine prefix $prefix still run after 30 s: $(wine_prefix_pids "$prefix" | tr '\n' ' ')" >&2
  return 1
}

# Removes PREFIX once nothing of it runs.
wine_prefix_remove() {
  local prefix=$1
  wine_prefix_stop "$prefix" || true
  rm -rf "$prefix"
}

# Makes PREFIX afresh and boots it: wineboot -i (at most BOOT seconds, default 180) and then
# the wait for its server to end (at most 60 s; a server that does not end is stopped, which is
# what the wait was for). Fails with a message saying which wait gave up.
wine_prefix_create() {
  local prefix=$1 boot=${2:-180} status=0
  wine_prefix_remove "$prefix"
  mkdir -p "$prefix" || return
  # Its exit status says nothing about the prefix; only a boot that does not end is a failure.
  # With the caller's display: without one, Wine's boot leaves no desktop and RpcSs, and the
  # prefix's service starts then fail now and then ("Internal error").
  WINEPREFIX=$prefix wine_bounded_quiet "$boot" "wineboot -i to prepare $prefix" wineboot -i || status=$?
  if ((status == 124 || status == 137)); then
    wine_prefix_stop "$prefix" || true
    return "$status"
  fi
  if ! WINEPREFIX=$prefix wine_bounded 60 "the Wine server of $prefix to end after wineboot" \
    "$(wine_server_program)" -w; then
    wine_prefix_stop "$prefix" || true
  fi
  return 0
}

# An X display of the caller's own (a private Xvfb) for a prefix whose programs open windows
# beside the tests of another prefix: two prefixes' desktops (explorer.exe) on one display take
# the notification area from each other, and the other prefix's windows and tray icons then wait
# on a desktop that has gone. Exports DISPLAY; wine_private_display_stop ends it.
wine_private_display() {
  local file
  file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$file" >/dev/null 2>&1 &
  wine_display_pid=$!
  for _ in $(seq 100); do [ -s "$file" ] && break; sleep 0.1; done
  if [ ! -s "$file" ]; then
    echo "gave up after 10 s waiting for Xvfb to open a display" >&2
    rm -f "$file"
    wine_private_display_stop
    return 1
  fi
  export DISPLAY=":$(cat "$file")"
  rm -f "$file"
}

wine_private_display_stop() {
  if [ -n "${wine_display_pid:-}" ]; then
    kill "$wine_display_pid" 2>/dev/null || true
    wait "$wine_display_pid" 2>/dev/null || true
    wine_display_pid=
  fi
  return 0
}
