#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what the repository's
# .clang-format makes of it, naming each such file.
#   scripts/check-format.sh            every tracked .cpp/.h/.c
#   CLANG_FORMAT=clang-format-14 ...   another binary
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
command -v "$CLANG_FORMAT" >/dev/null || { echo "check-format: $CLANG_FORMAT not found (scripts/install-deps.sh test)" >&2; exit 2; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# --dry-run --Werror goes through every file given and reports each
# difference as an error naming the file; batches run in parallel.
status=0
git ls-files -z -- '*.cpp' '*.h' '*.c' |
  xargs -0 -r -n 32 -P "$(nproc)" "$CLANG_FORMAT" --dry-run --Werror 2>"$out" >/dev/null || status=$?

if [ "$status" -ne 0 ]; then
  mapfile -t bad < <(grep -- '-Wclang-format-violations' "$out" | cut -d: -f1 | sort -u)
  if [ ${#bad[@]} -eq 0 ]; then
    cat "$out" >&2
    echo "check-format: $CLANG_FORMAT failed (see above)" >&2
    exit 2
  fi
  echo "check-format: ${#bad[@]} file(s) not formatted with .clang-format:"
  printf '  %s\n' "${bad[@]}"
  echo "fix: clang-format -i FILE (every file you touch, before committing)"
  exit 1
fi
echo "check-format: $(git ls-files -- '*.cpp' '*.h' '*.c' | wc -l) files formatted"
