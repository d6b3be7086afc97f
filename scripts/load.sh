#!/usr/bin/env bash
# Builds the agent and the load test's stand-in tool, then runs bench/load.py in network and
# process namespaces of its own, so port 58211 is free whatever else runs here and nothing the
# agent started outlives the run. Exits 1 when something grew. Usage: scripts/load.sh [load.py options]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(bash scripts/cpus.sh)" --target zavrik-agent
mkdir -p build/bench
# One file on the C++ library alone: built here rather than by every build of the project.
clang++ -std=c++20 -O2 -Wall -Wextra -Werror -o build/bench/load_tool bench/load_tool.cpp
exec unshare -rnpf --mount-proc /bin/sh -c 'ip link set lo up && exec /usr/bin/python3 bench/load.py --build-dir build "$@"' load "$@"
