#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent. AGENT_JWT_SECRET must be set.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec ./build/zavrik-agent
