#!/usr/bin/env bash
# Builds the Debian package of velon-relay from the built program.
# Usage: build_deb.sh PROGRAM UNIT-TOOL LICENSE VERSION MAINTAINER STAGE OUTPUT
set -euo pipefail
program=$1 unit_tool=$2 license=$3 version=$4 maintainer=$5 stage=$6 output=$7
here=$(cd "$(dirname "$0")" && pwd)
arch=$(dpkg --print-architecture)

rm -rf "$stage"
root="$stage/root"
install -d -m 755 "$root/DEBIAN" "$root/usr/bin" "$root/lib/systemd/system" "$root/lib/systemd/system-generators" \
  "$root/etc/velon-relay" "$root/usr/share/doc/velon-relay" "$root/usr/share/man/man1"

# The program without its symbols, as Debian ships programs.
install -m 755 "$program" "$root/usr/bin/velon-relay"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root/usr/bin/velon-relay"
"$unit_tool" >"$root/lib/systemd/system/velon-relay.service"
chmod 644 "$root/lib/systemd/system/velon-relay.service"
install -m 755 "$here/velon-relay-generator" "$root/lib/systemd/system-generators/velon-relay-generator"
install -m 644 "$here/options" "$root/etc/velon-relay/options"
gzip -9n <"$here/velon-relay.1" >"$root/usr/share/man/man1/velon-relay.1.gz"
chmod 644 "$root/usr/share/man/man1/velon-relay.1.gz"

# The build's time: the commit's, so that the same sources give the same package.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || date +%s)}
{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: velon-relay"
  echo
  echo "Files: *"
  echo "Copyright: $(date -u -d "@$epoch" +%Y) Velon"
  echo "License: proprietary"
  sed -e 's/^$/./' -e 's/^/ /' "$license"
} >"$root/usr/share/doc/velon-relay/copyright"
chmod 644 "$root/usr/share/doc/velon-relay/copyright"
# A native package's changelog: one entry for the version built.
date=$(date -R -u -d "@$epoch")
printf 'velon-relay (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$version" "$version" "$maintainer" "$date" | gzip -9n >"$root/usr/share/doc/velon-relay/changelog.gz"
chmod 644 "$root/usr/share/doc/velon-relay/changelog.gz"

for script in postinst prerm postrm; do install -m 755 "$here/$script" "$root/DEBIAN/$script"; done
echo /etc/velon-relay/options >"$root/DEBIAN/conffiles"

# The libraries' packages, as dpkg-shlibdeps finds them (it wants a source package's layout).
mkdir -p "$stage/shlibs/debian"
printf 'Source: velon-relay\n\nPackage: velon-relay\nArchitecture: any\n' >"$stage/shlibs/debian/control"
shlibs=$(cd "$stage/shlibs" && dpkg-shlibdeps -O "$root/usr/bin/velon-relay" | sed -n 's/^shlibs:Depends=//p')

size=$(du -k -s --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: velon-relay
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $shlibs, adduser
Section: net
Priority: optional
Description: relay where Velon phones meet their Velon Companion bridge
 velon-relay is the relay that Velon phones and the Velon Companion bridge
 meet at when the phone is away from home: it passes the end-to-end
 encrypted tunnel packets between them, and sees no content.
 .
 It runs as a hardened systemd service under a user of its own, with its
 options in /etc/velon-relay/options.
CONTROL
(cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"

dpkg-deb --root-owner-group -Zxz --build "$root" "$output" >/dev/null
