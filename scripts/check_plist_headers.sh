#!/usr/bin/env bash
# Compiles every source that includes libplist's headers against another copy of them (a newer
# release's include/ folder, as Homebrew ships), so a call that this machine's 2.2 still takes
# but 2.3 and later removed or changed fails here. Nothing is built or written.
# Usage: scripts/check_plist_headers.sh INCLUDE_DIR   (the folder that holds plist/plist.h)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:?usage: scripts/check_plist_headers.sh INCLUDE_DIR}
if [ ! -f "$dir/plist/plist.h" ]; then
  echo "check_plist_headers: $dir/plist/plist.h not found" >&2
  exit 2
fi
cxx=${CXX:-clang++}

mapfile -t sources < <(grep -rlE '#include <plist/' src --include='*.cpp' --include='*.hpp' | sort)
if [ "${#sources[@]}" -eq 0 ]; then
  echo "check_plist_headers: no source includes libplist" >&2
  exit 2
fi
failed=0
for f in "${sources[@]}"; do
  # The given headers come first; the rest of the includes are the system's, as in the build.
  if "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Wno-unused-parameter -Werror=deprecated-declarations \
       -DZAVRIK_LIBPLIST_23=1 -isystem "$dir" -Isrc -x c++ "$f"; then
    echo "check_plist_headers: $f: ok"
  else
    echo "check_plist_headers: $f: FAILED" >&2
    failed=1
  fi
done
exit "$failed"
