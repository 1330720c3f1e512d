#!/usr/bin/env bash
# The setup program under Wine, in a prefix of its own: a failed install that rolls back, a
# silent install into the fresh prefix,
# an install over an earlier build that keeps the identity, a paired phone and the settings, a
# silent uninstall that keeps the state, and one with /PURGE that removes it.
# Usage: installer_wine_test.sh PREFIX SETUP EARLIER_SETUP VERSION EARLIER_VERSION COMPANION_EXE
# Prints the time from the start of the silent install to a bridge that answers `status`.
set -uo pipefail
prefix=$1 setup=$2 earlier=$3 version=$4 earlier_version=$5 companion=$6 linux_companion=$7
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
limit=${VELON_INSTALLER_WAIT:-180}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
quietly() { "$@" >/dev/null; }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

# Waits (at most $limit seconds) until the command succeeds.
wait_for() {
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

dir_c="$prefix/drive_c"
program_dir="$dir_c/Program Files/Velon Companion"
state_dir="$dir_c/ProgramData/Velon Companion"
shortcut="$dir_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Velon Companion.lnk"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velon Companion'
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'

installed() { wine "C:\\Program Files\\Velon Companion\\velon-companion.exe" "$@" 2>&1 | tr -d '\r'; }
# The build's own copy answers when nothing is installed.
built() { wine "$companion" "$@" 2>&1 | tr -d '\r'; }
# Under Wine no socket has an owning process, so the Windows commands trust no holder of the
# control port and send it no token. The Linux build reads the socket table, where the Wine
# service's listener belongs to this user, and asks with the installed state folder's token.
asked() { "$linux_companion" --config-dir "$state_dir" "$@" 2>&1; }
bridge_running() { asked status | grep -qx 'Running: yes'; }
service_is() { installed service status | grep -qxF "Service: $1"; }
service_absent() { built service status | grep -qx 'Service: not installed'; }
phones_paired() { asked status | grep -qxF "Paired phones: $1"; }
setting_is() { installed config | grep -Eq "^$1 +$2\$"; }
# Where the state of the earlier installation is now. This Wine keeps no security descriptors,
# so `service install` cannot tell the folder an earlier installation made from one a user made:
# it moves it aside whole (naming it in its output) and starts afresh. Where it did, the earlier
# state must be intact in the newest folder moved aside; otherwise in the state folder.
# The names carry the time of the move, so the newest sorts last.
newest_aside() { ls -d "$state_dir".untrusted-* 2>/dev/null | sort | tail -1; }
earlier_state_dir() {
  local aside
  aside=$(newest_aside)
  if [ -n "$aside" ] && [ "$aside" != "$1" ]; then echo "$aside"; else echo "$state_dir"; fi
}
# A value as reg prints it: four spaces, the name, four spaces, the type, four spaces, the data.
reg_value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -F '    ' -v n="$2" '$2 == n { print $4 }'; }
key_absent() { ! wine reg query "$uninstall_key" >/dev/null 2>&1; }
environment_key='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment'
# How often the program folder stands in the system PATH.
on_path() { reg_value "$environment_key" Path | tr ';' '\n' | grep -cixF 'C:\Program Files\Velon Companion'; }
# Tray processes of this prefix only.
tray_pids() {
  local pid
  for pid in $(pgrep -f 'velon-companion-tray\.exe'); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" && echo "$pid"
  done
}
tray_running() { [ -n "$(tray_pids)" ]; }
tray_gone() { [ -z "$(tray_pids)" ]; }

cleanup() {
  # Whatever a failed run left installed goes, and with it every process of the prefix.
  built service uninstall --purge >/dev/null 2>&1
  wineserver -k 2>/dev/null
  rm -rf "$prefix"
}
trap cleanup EXIT

rm -rf "$prefix"
mkdir -p "$prefix"
wineboot -i >/dev/null 2>&1 </dev/null
wineserver -w
# The tray opens its health view at its first start in an account; not here.
wine reg add 'HKCU\Software\Velon Companion' /v WolSetupPromptShown /t REG_DWORD /d 1 /f >/dev/null 2>&1

echo "--- a failed service install rolls the files back"
# A dangling link where the state folder goes: Wine sees nothing there, so the install has
# nothing to move aside, and then cannot create the folder.
mkdir -p "$(dirname "$state_dir")"
ln -sfn /nonexistent/velon-state "$state_dir"
wine "$earlier" /S
check "setup exits with an error" test $? -ne 0
check "no program folder left" test ! -e "$program_dir"
check "no Apps list entry" key_absent
check "no service" service_absent
check "no start-up entry" test -z "$(reg_value "$run_key" "Velon Companion")"
rm -f "$state_dir"

echo "--- a folder other than the program folder is refused"
wine "$earlier" /S '/D=C:\Velon'
check "setup exits with an error" test $? -ne 0
check "nothing in the folder given" test ! -e "$dir_c/Velon"
check "no program folder" test ! -e "$program_dir"
check "no Apps list entry" key_absent

echo "--- silent install of $earlier_version into a fresh prefix"
start=$(date +%s.%N)
wine "$earlier" /S
check "setup exits with 0" test $? -eq 0
check "bridge answers status" wait_for bridge_running
echo "figure: silent install to a running service: $(echo "$(date +%s.%N) - $start" | bc) s"
for f in velon-companion.exe velon-companion-tray.exe uninstall.exe LICENSE.txt; do
  check "$f installed" test -f "$program_dir/$f"
done
check "service running" service_is running
check "Apps list DisplayName" test "$(reg_value "$uninstall_key" DisplayName)" = "Velon Companion"
check "Apps list Publisher" test "$(reg_value "$uninstall_key" Publisher)" = "Velon"
check "Apps list DisplayVersion" test "$(reg_value "$uninstall_key" DisplayVersion)" = "$earlier_version"
check "Apps list DisplayIcon" test "$(reg_value "$uninstall_key" DisplayIcon)" = '"C:\Program Files\Velon Companion\velon-companion-tray.exe",0'
check "Apps list UninstallString" test "$(reg_value "$uninstall_key" UninstallString)" = '"C:\Program Files\Velon Companion\uninstall.exe"'
check "Apps list QuietUninstallString" test "$(reg_value "$uninstall_key" QuietUninstallString)" = '"C:\Program Files\Velon Companion\uninstall.exe" /S'
check "Apps list NoModify" test "$(reg_value "$uninstall_key" NoModify)" = 0x1
check "Apps list NoRepair" test "$(reg_value "$uninstall_key" NoRepair)" = 0x1
size=$(reg_value "$uninstall_key" EstimatedSize)
check "Apps list EstimatedSize ($size) in KiB" test $((size)) -ge $(( $(du -sk "$program_dir" | cut -f1) / 2 ))
check "start-up entry" test "$(reg_value "$run_key" "Velon Companion")" = '"C:\Program Files\Velon Companion\velon-companion-tray.exe"'
check "Start-menu entry" test -f "$shortcut"
check "program folder on the system PATH once" test "$(on_path)" = 1
check "tray started" wait_for tray_running

echo "--- a phone and a setting, then the install over it"
check "setting changed" quietly installed config set network-scan off
check "bridge answers again" wait_for bridge_running
wine net stop VelonCompanion >/dev/null 2>&1
check "service stopped" wait_for service_is "installed, not running"
phone_key="nodekey:$(printf '%064d' 7)"
jq --arg key "$phone_key" '.clients = [{publicKey: $key, name: "Test Phone", pairedAt: "2026-01-02T03:04:05Z"}]' \
  "$state_dir/state.json" >"$prefix/state.json" && cp "$prefix/state.json" "$state_dir/state.json"
node_key=$(jq -r .nodeKey "$state_dir/state.json")
aside_before=$(newest_aside)

wine "$setup" /S
check "setup over the earlier one exits with 0" test $? -eq 0
check "bridge answers status after the update" wait_for bridge_running
check "new version in the Apps list" test "$(reg_value "$uninstall_key" DisplayVersion)" = "$version"
check "new programs installed" cmp -s "$companion" "$program_dir/velon-companion.exe"
kept=$(earlier_state_dir "$aside_before")
echo "the earlier state is in $kept"
check "identity kept" test "$(jq -r .nodeKey "$kept/state.json")" = "$node_key"
check "paired phone kept" test "$(jq -r '.clients[0].publicKey' "$kept/state.json")" = "$phone_key"
check "setting kept" test "$(jq -r .networkScan "$kept/settings.json")" = false
if [ "$kept" = "$state_dir" ]; then
  check "paired phone reported" phones_paired 1
  check "setting reported" setting_is network-scan off
fi
node_key=$(jq -r .nodeKey "$state_dir/state.json")
check "program folder still on the system PATH once" test "$(on_path)" = 1
check "tray running after the update" wait_for tray_running

echo "--- silent uninstall"
wine "$program_dir/uninstall.exe" /S
check "Apps list entry removed" wait_for key_absent
check "service removed" service_absent
check "program folder removed" wait_for test ! -e "$program_dir"
check "start-up entry removed" test -z "$(reg_value "$run_key" "Velon Companion")"
check "Start-menu entry removed" test ! -e "$shortcut"
check "program folder off the system PATH" test "$(on_path)" = 0
check "tray closed" wait_for tray_gone
check "state kept" test -f "$state_dir/state.json"
check "identity kept" test "$(jq -r .nodeKey "$state_dir/state.json")" = "$node_key"
aside_before=$(newest_aside)

echo "--- install again, then uninstall with /PURGE"
wine "$setup" /S
check "setup exits with 0" test $? -eq 0
check "bridge answers status" wait_for bridge_running
check "identity of the earlier installation" test "$(jq -r .nodeKey "$(earlier_state_dir "$aside_before")/state.json")" = "$node_key"
wine "$program_dir/uninstall.exe" /S /PURGE
check "Apps list entry removed" wait_for key_absent
check "program folder removed" wait_for test ! -e "$program_dir"
check "state removed" test ! -e "$state_dir"
check "program folder off the system PATH after the purge" test "$(on_path)" = 0
check "the purge's private folder went" test -z "$(ls -d "$dir_c"/windows/temp/velon-uninstall-* 2>/dev/null)"
check "tray closed" wait_for tray_gone

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
