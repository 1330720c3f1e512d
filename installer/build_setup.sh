#!/usr/bin/env bash
# Builds the setup program from the two programs: copies them into a staging folder, signs
# them when a certificate is configured, and runs makensis, which signs the uninstaller and the
# setup program the same way.
# Usage: build_setup.sh MAKENSIS STAGE VERSION COMPANION_EXE TRAY_EXE ICON OUTFILE WIZARD_BMP
# VELON_SETUP_COMPRESSOR chooses NSIS's compressor (default "/SOLID lzma", the smallest).
# Signing: VELON_SIGN_CERT names a PKCS#12 (PFX) file, VELON_SIGN_PASSWORD holds its password.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
makensis=$1 stage=$2 version=$3 companion=$4 tray=$5 icon=$6 outfile=$7 wizard=$8

rm -rf "$stage"
mkdir -p "$stage"
cp "$companion" "$stage/velon-companion.exe"
cp "$tray" "$stage/velon-companion-tray.exe"

defines=(
  "-DVERSION=$version"
  "-DCOMPANION_EXE=$stage/velon-companion.exe"
  "-DTRAY_EXE=$stage/velon-companion-tray.exe"
  "-DICON=$icon"
  "-DWIZARD_BITMAP=$wizard"
  "-DLICENSE_FILE=$here/LICENSE.txt"
  "-DOUTFILE=$outfile"
  "-DCOMPRESSOR=${VELON_SETUP_COMPRESSOR:-/SOLID lzma}"
)
if [ -n "${VELON_SIGN_CERT:-}" ] && [ -n "${VELON_SIGN_PASSWORD:-}" ]; then
  "$here/sign.sh" "$stage/velon-companion.exe"
  "$here/sign.sh" "$stage/velon-companion-tray.exe"
  defines+=("-DSIGN_COMMAND=\"$here/sign.sh\"")
  signed="signed with $VELON_SIGN_CERT"
else
  signed="unsigned (set VELON_SIGN_CERT and VELON_SIGN_PASSWORD to sign)"
fi

"$makensis" -V2 -INPUTCHARSET UTF8 "${defines[@]}" "$here/setup.nsi"
echo "$(basename "$outfile"): $(stat -c %s "$outfile") bytes, $signed"
