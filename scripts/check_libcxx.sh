#!/usr/bin/env bash
# Builds the agent and its unit tests against LLVM's libc++ instead of libstdc++, as Apple clang
# builds them on a Mac, and runs the unit tests and the fuzz targets' replays there: what libc++
# lacks, rejects or does differently (a clock's unit, an unspecified order) shows here. Debian's
# GoogleTest, spdlog and fmt are built for libstdc++, so GoogleTest is compiled from its sources
# in /usr/src/googletest and spdlog and fmt are taken from their headers alone. The e2e, fixture
# and script tests are left to the normal build: they drive the agent from Python, not the
# library. Usage: scripts/check_libcxx.sh [BUILD_DIR]   (default build-libcxx/)
# The code under `#if defined(__APPLE__)` (the keychain's Security framework calls, for one) is
# not compiled here: this checks the standard library, not Apple's own headers.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-libcxx}
cpus=$(bash scripts/cpus.sh)
jobs=${LIBCXX_JOBS:-$cpus}

# Assertions on and no debug information: a check, not a build anyone debugs.
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DZAVRIK_LIBCXX=ON -DZAVRIK_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1" >/dev/null
cmake --build "$dir" -j "$jobs"

# Every source under src/ was compiled, so none escaped the check.
db="$dir/compile_commands.json"
missing=$(comm -23 <(find "$PWD/src" -name '*.cpp' | sort) \
  <(/usr/bin/env python3 -c 'import json, sys; print("\n".join(sorted({e["file"] for e in json.load(open(sys.argv[1]))})))' "$db"))
if [ -n "$missing" ]; then
  echo "check_libcxx: not in $db, so not checked:" >&2
  echo "$missing" >&2
  exit 1
fi

ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 -E '^(e2e|fixtures|scripts)\.'
echo "check_libcxx: every source under src/ compiles against libc++, and the unit tests pass there"
