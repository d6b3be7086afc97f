#!/bin/sh
# Runs one fuzz target once over its regressions, committed seeds and generated seeds.
# Usage: replay.sh BINARY NAME GENERATED_SEEDS_DIR
set -eu
bin=$1 name=$2 seeds=$3
here=$(cd "$(dirname "$0")" && pwd)
set --
# Folders that git does not hold (nothing committed there yet) are simply left out.
for d in "$here/regressions/$name" "$here/corpus/$name" "$seeds"; do
  [ -d "$d" ] && set -- "$@" "$d"
done
exec "$bin" -runs=0 "$@"
