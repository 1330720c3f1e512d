#!/usr/bin/env bash
# The Debian package of velon-relay.
#   package_test.sh contents DEB   its fields, files, scripts and unit, and lintian's verdict
#   package_test.sh install DEB    dpkg installs, reinstalls, removes and purges it in a
#                                  throw-away copy of this system (an overlay over /, in a mount
#                                  namespace of its own, entered with chroot): nothing on this
#                                  machine changes. Needs root; skipped (77) without.
set -euo pipefail
mode=$1
deb=$(realpath "$2")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# expect WHAT TEXT PATTERN: TEXT has a line matching the extended regular expression.
expect() {
  grep -Eq -- "$3" <<<"$2" || fail "$1: no line matching '$3' in:"$'\n'"$2"
}

contents() {
  [ "$(dpkg-deb --field "$deb" Package)" = velon-relay ] || fail "package name"
  expect "dependencies" "$(dpkg-deb --field "$deb" Depends)" '(^|, )libc6 \(>= [0-9.]+\)(,|$)'
  expect "dependencies" "$(dpkg-deb --field "$deb" Depends)" '(^|, )adduser(,|$)'

  local listing
  listing=$(dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}')
  for entry in \
    '-rwxr-xr-x root/root ./usr/bin/velon-relay' \
    '-rw-r--r-- root/root ./lib/systemd/system/velon-relay.service' \
    '-rwxr-xr-x root/root ./lib/systemd/system-generators/velon-relay-generator' \
    '-rw-r--r-- root/root ./etc/velon-relay/options' \
    '-rw-r--r-- root/root ./usr/share/doc/velon-relay/copyright' \
    '-rw-r--r-- root/root ./usr/share/doc/velon-relay/changelog.gz' \
    '-rw-r--r-- root/root ./usr/share/man/man1/velon-relay.1.gz'; do
    grep -qxF -- "$entry" <<<"$listing" || fail "no entry '$entry' in:"$'\n'"$listing"
  done
  if grep -v ' root/root ' <<<"$listing"; then fail "entries not owned by root"; fi

  local stage
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' RETURN
  dpkg-deb --control "$deb" "$stage/DEBIAN"
  dpkg-deb --extract "$deb" "$stage/root"
  [ "$(cat "$stage/DEBIAN/conffiles")" = /etc/velon-relay/options ] || fail "conffiles: $(cat "$stage/DEBIAN/conffiles")"
  for script in postinst prerm postrm; do
    [ -x "$stage/DEBIAN/$script" ] || fail "$script is missing or not executable"
    sh -n "$stage/DEBIAN/$script" || fail "$script does not parse"
  done
  sh -n "$stage/root/lib/systemd/system-generators/velon-relay-generator" || fail "the generator does not parse"
  (cd "$stage/root" && md5sum --quiet -c ../DEBIAN/md5sums) || fail "md5sums"
  if readelf -S "$stage/root/usr/bin/velon-relay" | grep -q '\.symtab'; then fail "the program keeps its symbols"; fi

  local unit="$stage/root/lib/systemd/system/velon-relay.service"
  expect "unit" "$(cat "$unit")" '^ExecStart=/usr/bin/velon-relay run --options-file /etc/velon-relay/options$'
  expect "unit" "$(cat "$unit")" '^Type=notify$'
  # Every option is left to fill in: the relay cannot start as installed.
  if grep -Ev '^[[:space:]]*(#|$)' "$stage/root/etc/velon-relay/options"; then fail "the options file sets options"; fi
  expect "options file" "$(cat "$stage/root/etc/velon-relay/options")" '^#--hostname '
  expect "options file" "$(cat "$stage/root/etc/velon-relay/options")" '^#--cert /'
  expect "options file" "$(cat "$stage/root/etc/velon-relay/options")" '^#--key /'

  if command -v systemd-analyze >/dev/null; then
    local report score
    report=$(systemd-analyze security --offline=yes "$unit" 2>&1) || fail "systemd-analyze: $report"
    score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$report")
    echo "exposure of the packaged unit: $score"
    awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 1.5) }' || fail "exposure $score above 1.5:"$'\n'"$report"
  else
    echo "systemd-analyze is not installed: no exposure score"
  fi

  if command -v lintian >/dev/null; then
    # As root lintian says so on standard error; its verdict is its status.
    lintian --fail-on error,warning --pedantic "$deb" 2>/dev/null || fail "lintian: $(lintian --pedantic "$deb" 2>&1)"
  else
    echo "lintian is not installed: not run"
  fi
  echo "package contents as expected"
}

install_test() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing a package into a copy of this system needs root"
    exit 77
  fi
  if [ -z "${VELON_PACKAGE_TEST_NS:-}" ]; then
    if ! unshare --mount --propagation private true 2>/dev/null; then
      echo "SKIP: no mount namespace to make a copy of this system in"
      exit 77
    fi
    exec unshare --mount --propagation private -- env VELON_PACKAGE_TEST_NS=1 "$0" "$@"
  fi

  # Everything lives on a tmpfs of this namespace: when the namespace goes, so does the copy.
  # Globals: the exit trap still needs them once this function has returned.
  work=$(mktemp -d)
  root=$work/root
  mount -t tmpfs tmpfs "$work"
  trap 'umount -R "$root" 2>/dev/null; umount "$work" 2>/dev/null; rmdir "$work" 2>/dev/null || true' EXIT
  mkdir "$work/upper" "$work/work" "$work/root"
  if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root" 2>/dev/null; then
    echo "SKIP: no overlay file system here"
    exit 77
  fi
  # /run stays empty: the scripts see no running systemd and leave the machine's alone.
  mount -t tmpfs tmpfs "$root/run"
  mount -t tmpfs tmpfs "$root/tmp"
  touch "$root/dev/null"
  mount --bind /dev/null "$root/dev/null"
  cp "$deb" "$root/tmp/velon-relay.deb"
  inside() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
  local out
  [ -z "$(inside getent passwd velon-relay)" ] || fail "the copy already has the user velon-relay"

  echo "== install"
  out=$(inside dpkg -i /tmp/velon-relay.deb 2>&1) || fail "dpkg -i: $out"
  expect "install" "$out" 'velon-relay is installed but not started: .*--cert and --key'
  expect "install" "$out" 'Fill in /etc/velon-relay/options'
  [ -x "$root/usr/bin/velon-relay" ] || fail "no /usr/bin/velon-relay"
  local user
  user=$(inside getent passwd velon-relay) || fail "no user velon-relay"
  expect "user" "$user" '^velon-relay:x:[0-9]+:[0-9]+:.*:/nonexistent:/usr/sbin/nologin$'
  [ "$(cut -d: -f3 <<<"$user")" -lt 1000 ] || fail "velon-relay is not a system user: $user"
  inside getent group velon-relay >/dev/null || fail "no group velon-relay"
  [ -L "$root/etc/systemd/system/multi-user.target.wants/velon-relay.service" ] || fail "the unit is not enabled"

  echo "== unconfigured, the relay refuses to run and says why"
  local status=0
  out=$(inside velon-relay run --options-file /etc/velon-relay/options 2>&1) || status=$?
  [ "$status" -eq 2 ] || fail "run with the options as installed ended with $status: $out"
  expect "run" "$out" '/etc/velon-relay/options: .*--cert and --key.*fill in the file'

  echo "== the generator's limits follow the options"
  inside /lib/systemd/system-generators/velon-relay-generator /tmp/gen /tmp/gen.early /tmp/gen.late ||
    fail "the generator failed"
  expect "limits" "$(cat "$root/tmp/gen/velon-relay.service.d/limits.conf")" '^MemoryMax=[0-9]+$'
  printf -- '--hostname relay.test\n--plain\n--port 8080\n--max-clients 100\n' >"$root/etc/velon-relay/options"
  inside /lib/systemd/system-generators/velon-relay-generator /tmp/gen /tmp/gen.early /tmp/gen.late ||
    fail "the generator failed"
  # 256 MiB of queues, 100 clients of 64 KiB, 64 MiB for the program.
  expect "limits" "$(cat "$root/tmp/gen/velon-relay.service.d/limits.conf")" "^MemoryMax=$((268435456 + 100 * 65536 + 67108864))$"
  expect "limits" "$(cat "$root/tmp/gen/velon-relay.service.d/limits.conf")" '^TasksMax=[0-9]+$'
  # The budget and threads the file names: 64 MiB of queues; a login and a forwarding thread for
  # each of 3, and 16.
  printf -- '--memory-budget-bytes 67108864\n--threads 3\n' >>"$root/etc/velon-relay/options"
  inside /lib/systemd/system-generators/velon-relay-generator /tmp/gen /tmp/gen.early /tmp/gen.late ||
    fail "the generator failed"
  expect "limits" "$(cat "$root/tmp/gen/velon-relay.service.d/limits.conf")" "^MemoryMax=$((67108864 + 100 * 65536 + 67108864))$"
  expect "limits" "$(cat "$root/tmp/gen/velon-relay.service.d/limits.conf")" '^TasksMax=22$'
  out=$(inside velon-relay service check -- --options-file /etc/velon-relay/options 2>&1) || fail "service check: $out"

  echo "== reinstall keeps the edited options and the one user"
  out=$(inside dpkg -i /tmp/velon-relay.deb 2>&1) || fail "dpkg -i again: $out"
  expect "options" "$(cat "$root/etc/velon-relay/options")" '^--hostname relay.test$'
  [ "$(grep -c '^velon-relay:' "$root/etc/passwd")" -eq 1 ] || fail "velon-relay twice in /etc/passwd"

  echo "== remove keeps the options and the user"
  out=$(inside dpkg -r velon-relay 2>&1) || fail "dpkg -r: $out"
  for gone in /usr/bin/velon-relay /lib/systemd/system/velon-relay.service /lib/systemd/system-generators/velon-relay-generator; do
    [ ! -e "$root$gone" ] || fail "$gone is still there after the removal"
  done
  [ -f "$root/etc/velon-relay/options" ] || fail "the options file went with the removal"
  inside getent passwd velon-relay >/dev/null || fail "the user went with the removal"

  echo "== purge removes the options, keeps the user"
  out=$(inside dpkg -P velon-relay 2>&1) || fail "dpkg -P: $out"
  [ ! -e "$root/etc/velon-relay" ] || fail "/etc/velon-relay is still there after the purge"
  [ ! -e "$root/etc/systemd/system/multi-user.target.wants/velon-relay.service" ] || fail "still enabled after the purge"
  [ ! -L "$root/etc/systemd/system/velon-relay.service" ] || fail "still masked after the purge"
  inside getent passwd velon-relay >/dev/null || fail "the user went with the purge"
  [ -z "$(inside dpkg-query -W -f='${Status}' velon-relay 2>/dev/null)" ] || fail "dpkg still knows the package"
  echo "install, reinstall, remove and purge as expected"
}

case "$mode" in
  contents) contents ;;
  install) install_test "$@" ;;
  *) fail "unknown mode $mode" ;;
esac
