#!/usr/bin/env bash
# Makes the signed programs the Windows signature test reads: test certificates of two
# publishers made here (and a third with the first one's name but a key of its own), and
# copies of a small program signed with each, unsigned, and changed after signing.
# Usage: signed_samples.sh OUT_DIR SAMPLE_EXE
set -euo pipefail
out=$1 sample=$2
rm -rf "$out"
mkdir -p "$out"
cert() {  # NAME SUBJECT
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/$1.key" -out "$out/$1.crt" -days 30 \
    -subj "$2" -addext "extendedKeyUsage=codeSigning" >/dev/null 2>&1
}
sign() {  # CERT IN OUT
  osslsigncode sign -certs "$out/$1.crt" -key "$out/$1.key" -h sha256 -n "Velon Companion" \
    -in "$2" -out "$3" >/dev/null
}
cert velon "/CN=Velon/O=Velon"
cert mallory "/CN=Mallory/O=Mallory"
cert lookalike "/CN=Velon/O=Velon"
cp "$sample" "$out/unsigned.exe"
# Two different programs of the same publisher: the running one and its update.
sign velon "$sample" "$out/velon-running.exe"
printf 'next release' >>"$out/unsigned-next.exe.part"
cat "$sample" "$out/unsigned-next.exe.part" >"$out/unsigned-next.exe"
sign velon "$out/unsigned-next.exe" "$out/velon-update.exe"
sign mallory "$out/unsigned-next.exe" "$out/mallory-update.exe"
sign lookalike "$out/unsigned-next.exe" "$out/lookalike-update.exe"
# One byte changed inside the signed part.
cp "$out/velon-update.exe" "$out/tampered-update.exe"
printf 'X' | dd of="$out/tampered-update.exe" bs=1 seek=1024 conv=notrunc status=none
rm -f "$out"/*.key "$out/unsigned-next.exe.part"
touch "$out/ready"
