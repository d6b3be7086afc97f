#!/usr/bin/env bash
# Builds what the benchmarks need and runs them in network and process namespaces of their own,
# so port 58211 is free whatever else runs here. Prints one table and writes
# bench/results/LATEST.md. Usage: scripts/bench.sh [--rounds N] [--idle-seconds S] [--phones 1,10,50]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(bash scripts/cpus.sh)" --target zavrik-agent beast_echo ws_bench standin_tool micro_bench
exec unshare -rnpf --mount-proc /bin/sh -c 'ip link set lo up && exec /usr/bin/python3 bench/bench.py --build-dir build "$@"' bench "$@"
