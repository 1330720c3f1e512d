#!/usr/bin/env bash
# Installs every Debian package that building and testing need. Quick when all are present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ccache
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  libgcrypt20-dev libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  libboost-dev nlohmann-json3-dev libssl-dev
  googletest libbenchmark-dev
  wine wine64
  iproute2 iputils-ping util-linux procps openssl ca-certificates
  wireguard-go wireguard-tools
  librsvg2-bin icoutils xvfb zbar-tools
  libqrencode-dev libzbar-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
