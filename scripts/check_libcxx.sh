#!/usr/bin/env bash
# Compiles every source under src/ against LLVM's libc++ instead of libstdc++, as Apple clang
# builds them on a Mac, to catch what libc++ lacks or rejects. Syntax only: nothing is linked or
# written. Each file takes its include folders and definitions from the normal build's
# compile_commands.json. Usage: scripts/check_libcxx.sh [BUILD_DIR]   (default build/)
# The code under `#if defined(__APPLE__)` (the keychain's Security framework calls, for one) is
# not compiled here: this checks the standard library, not Apple's own headers.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "check_libcxx: $db not found: run scripts/build.sh first" >&2
  exit 2
fi
cxx=${CXX:-clang++}
cpus=$(bash scripts/cpus.sh)
# Half the cores by default, as the fuzzers take: CI shares its machine.
jobs=${LIBCXX_JOBS:-$(( cpus / 2 > 0 ? cpus / 2 : 1 ))}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# One line per source: the file, then its compile arguments less the output and the compiler.
/usr/bin/env python3 - "$db" "$PWD/src/" >"$out/commands" <<'PY'
import json, shlex, sys
db, src = sys.argv[1], sys.argv[2]
seen = set()
for entry in json.load(open(db)):
    f = entry["file"]
    if not f.startswith(src) or not f.endswith(".cpp") or f in seen:
        continue
    seen.add(f)
    args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    keep, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a in ("-c", "-MD", "-MMD", f) or a.startswith("-fsanitize"):
            pass
        else:
            keep.append(a)
    print(f + "\t" + " ".join(shlex.quote(a) for a in keep))
PY

missing=$(comm -23 <(find "$PWD/src" -name '*.cpp' | sort) <(cut -f1 "$out/commands" | sort))
if [ -n "$missing" ]; then
  echo "check_libcxx: not in $db, so not checked:" >&2
  echo "$missing" >&2
  exit 1
fi

check_one() {
  local file=$1 args=$2 log
  log=$(mktemp -p "$out")
  # shellcheck disable=SC2086
  if eval "\"$cxx\" $args -stdlib=libc++ -fsyntax-only \"$file\"" >"$log" 2>&1; then
    rm -f "$log"
  else
    echo "check_libcxx: ${file#"$PWD/"} FAILED:" >"$log.failed"
    cat "$log" >>"$log.failed"
    rm -f "$log"
  fi
}
export -f check_one
export cxx out
tr '\t' '\n' <"$out/commands" | xargs -d '\n' -n 2 -P "$jobs" bash -c 'check_one "$1" "$2"' _

count=$(wc -l <"$out/commands")
if compgen -G "$out/*.failed" >/dev/null; then
  cat "$out"/*.failed >&2
  echo "check_libcxx: $(ls "$out"/*.failed | wc -l) of $count sources fail against libc++" >&2
  exit 1
fi
echo "check_libcxx: all $count sources under src/ compile against libc++"
