#!/usr/bin/env bash
# Fails, naming the files, when a C++ source is not in the tree's style (.clang-format);
# with --fix it rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-16
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  "$format" -i "${files[@]}"
  exit 0
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! "$format" --dry-run --Werror "${files[@]}" 2>"$report"; then
  grep -o '^[^:]*\.\(cpp\|h\):' "$report" | sort -u | sed 's/:$//; s/^/not in the tree'"'"'s style: /'
  echo "scripts/check-format.sh --fix formats them" >&2
  exit 1
fi
