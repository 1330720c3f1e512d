#!/usr/bin/env bash
# Installs the Debian packages the build needs. Quick when all are present.
# Usage: scripts/install-deps.sh [programs|trial|all]
#   programs  what the Linux programs need to build (scripts/run.sh)
#   trial     that and what scripts/trial.sh needs to run them
#   all       also what the tests, the Windows build and its tests, the fuzz flavour and the
#             soak runs need (the default)
set -euo pipefail

programs=(
  cmake ninja-build g++ pkg-config ccache
  libgcrypt20-dev libboost-dev nlohmann-json3-dev libssl-dev ca-certificates
  dpkg-dev
)
# What scripts/trial.sh needs besides: namespaces, links and the test host's listener.
trial=(iproute2 util-linux procps perl)
tests=(
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  googletest
  wine wine64
  iproute2 iputils-ping util-linux procps openssl jq bc nftables
  wireguard-go wireguard-tools
  librsvg2-bin icoutils xvfb zbar-tools fonts-wine
  libqrencode-dev libzbar-dev
  nsis osslsigncode python3-pefile
  clang-16 libclang-rt-16-dev stress-ng
  lintian systemd adduser
)

case "${1:-all}" in
  programs) packages=("${programs[@]}") ;;
  trial) packages=("${programs[@]}" "${trial[@]}") ;;
  all) packages=("${programs[@]}" "${trial[@]}" "${tests[@]}") ;;
  *) echo "usage: $0 [programs|trial|all]" >&2; exit 2 ;;
esac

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
