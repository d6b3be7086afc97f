#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [--sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
extra=()
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  extra=(-DZAVRIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
else
  extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi

cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
