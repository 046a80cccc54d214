#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when some are missing.
# Usage: scripts/bootstrap.sh [--peers] [extra-package ...]
#   --peers  also the programs bench/compare-peers.sh measures the runner against (Pure Data,
#            SoundTouch's soundstretch, Rubber Band); the build and the tests never need them.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsndfile1-dev libfftw3-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  libjack-jackd2-dev jackd2 liblo-dev liblo-tools
  sox libsamplerate0-dev libcairo2-dev
  puredata-core puredata-dev puredata-gui xvfb x11-apps imagemagick
)
if [ "${1:-}" = "--peers" ]; then
  packages+=(puredata-core soundstretch rubberband-cli)
  shift
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

install_cmd="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "bootstrap: missing packages: ${missing[*]}" >&2
  echo "bootstrap: run as root:  apt-get update && $install_cmd" >&2
  exit 1
fi

echo "bootstrap: installing ${missing[*]}" >&2
# jackd2 asks whether to allow real-time priority; the tests run a dummy server and need no answer.
echo "jackd2 jackd/tweak_rt_limits boolean false" | debconf-set-selections
apt-get update -qq
DEBIAN_FRONTEND=noninteractive $install_cmd
