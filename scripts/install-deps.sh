#!/usr/bin/env bash
# Installs the Debian packages the server, its tests and its tools need.
# Does nothing when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libavformat-dev libavcodec-dev libavfilter-dev libswresample-dev libavutil-dev
  libcurl4-openssl-dev libinih-dev libboost-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format
  iproute2 procps python3 time
  ffmpeg icecast2
  chromium nodejs npm librsvg2-bin
)

# A node.js from elsewhere (one that brings its own npm) stands in for
# Debian's nodejs and npm, which would conflict with it.
own_node=0
command -v node >/dev/null && command -v npm >/dev/null && own_node=1

missing=()
for p in "${packages[@]}"; do
  if [ "$own_node" -eq 1 ] && { [ "$p" = nodejs ] || [ "$p" = npm ]; }; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
