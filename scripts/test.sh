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
if [ "$(uname -s)" = Darwin ]; then
  # The suite needs Linux (namespaces, /proc, Debian's Python peers); a Mac builds the agent only.
  echo "test: the agent is built; its test suite runs on Linux only"
  exit 0
fi
ctest --test-dir "$dir" --output-on-failure -j "$(bash scripts/cpus.sh)" --timeout 600
