#!/usr/bin/env bash
# Signs one Windows program in place with the certificate of the build (Authenticode, SHA-256).
# Usage: sign.sh FILE, with VELON_SIGN_CERT (PKCS#12 file) and VELON_SIGN_PASSWORD set.
# The password goes to osslsigncode through a file only this user can read, never on a command
# line, where other users of the machine could see it.
set -euo pipefail
file=$1
: "${VELON_SIGN_CERT:?no signing certificate}" "${VELON_SIGN_PASSWORD:?no signing password}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(umask 077 && printf '%s' "$VELON_SIGN_PASSWORD" >"$work/password")
osslsigncode sign -pkcs12 "$VELON_SIGN_CERT" -readpass "$work/password" -h sha256 \
  -n "Velon Companion" -in "$file" -out "$work/signed" >/dev/null
mv "$work/signed" "$file"
