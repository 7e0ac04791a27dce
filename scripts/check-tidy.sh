#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over every translation
# unit of src/ and tools/ in a compilation database, in parallel, and fails on
# any finding (a clang-tidy check or a compiler warning: the flags carry
# -Werror). Needs only a configured build tree, no build:
#   cmake --preset tidy && scripts/check-tidy.sh            (build/tidy)
#   scripts/check-tidy.sh BUILD-DIR                         another tree
# TIDY_JOBS sets the parallel runs (default: the number of cores).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD=${1:-$ROOT/build/tidy}
DB="$BUILD/compile_commands.json"
if [ ! -f "$DB" ]; then
  echo "check-tidy: no $DB; configure first (cmake --preset tidy)" >&2
  exit 2
fi
for t in run-clang-tidy clang-tidy; do
  command -v "$t" >/dev/null || { echo "check-tidy: $t not found (scripts/install-deps.sh test)" >&2; exit 2; }
done

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Files are picked by a regular expression on their path: our sources only,
# not the generated ones in the build tree.
pattern="^$(printf '%s' "$ROOT" | sed 's/[][\.*^$+?(){}|]/\\&/g')/(src|tools)/"
status=0
run-clang-tidy -quiet -j "${TIDY_JOBS:-$(nproc)}" -p "$BUILD" "$pattern" >"$log" 2>&1 || status=$?
# run-clang-tidy always asks for colours.
sed -i 's/\x1b\[[0-9;]*m//g' "$log"

# A finding in a header shows once per translation unit that includes it.
findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): .*\[[^]]+\]$' "$log" | sed "s|^$ROOT/||" | sort -u || true)
if [ -n "$findings" ]; then
  printf '%s\n' "$findings"
  echo "check-tidy: $(printf '%s\n' "$findings" | wc -l) finding(s). Fix the code; when a check is wrong for this"
  echo "code base, remove it from .clang-tidy with a one-line comment why. One file: clang-tidy -p $BUILD FILE"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  cat "$log"
  echo "check-tidy: run-clang-tidy failed (exit $status)" >&2
  exit 2
fi
echo "check-tidy: $(grep -cE "\"file\": \"$ROOT/(src|tools)/" "$DB") translation units clean"
