#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Usage: scripts/test.sh [--sanitize | --tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh "$@"

dir=build
case "${1:-}" in
  --sanitize)
    dir=build-asan
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" ;;
  --tsan)
    dir=build-tsan
    # A report fails the test that made it; nothing of ours is suppressed.
    export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1" ;;
esac
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 600
