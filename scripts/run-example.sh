#!/usr/bin/env bash
# Builds the runner and the modules, then runs the bundled example patch.
#   scripts/run-example.sh [patch file] [patchrun options ...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
mkdir -p build
if ! cmake --build build -j "$(nproc)" >build/build.log 2>&1; then
  cat build/build.log >&2
  exit 1
fi
patch=${1:-examples/messages.patch}
shift || true
exec build/bin/patchrun "$patch" "$@"
