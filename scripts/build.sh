#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [--sanitize | --tsan]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
extra=()
case "${1:-}" in
  --sanitize)
    dir=build-asan
    extra=(-DZAVRIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  --tsan)
    # Optimised a little: TSan's own slowdown is enough, and -O1 keeps the stacks readable.
    # Children are awaited through the SIGCHLD reaper here, as on macOS, which has no pidfd:
    # that code is all threads and signals, which is what this pass watches.
    dir=build-tsan
    extra=(-DZAVRIK_TSAN=ON -DZAVRIK_PIDFD=OFF -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1") ;;
  *)
    extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
esac

cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(bash scripts/cpus.sh)"
