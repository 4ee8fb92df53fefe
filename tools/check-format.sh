#!/bin/sh
# Checks that every tracked C++ file reads as clang-format 14 formats it with
# the tree's .clang-format. Prints the difference for each file that does not
# and exits 1; changes nothing. `clang-format-14 -i FILE` fixes a file.
#
#   tools/check-format.sh
set -eu
cd "$(dirname "$0")/.."

format="$(command -v clang-format-14 || true)"
if [ -z "$format" ]; then
    echo "check-format: clang-format-14 is missing (tools/install-deps.sh format)" >&2
    exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc' '*.cxx' >"$work/list"

checked=0
differing=0
while IFS= read -r file; do
    [ -f "$file" ] || continue
    checked=$((checked + 1))
    if ! "$format" --style=file "$file" >"$work/formatted"; then
        echo "check-format: clang-format failed on $file" >&2
        exit 2
    fi
    if ! diff -u --label "$file" --label "$file (formatted)" "$file" "$work/formatted"; then
        differing=$((differing + 1))
    fi
done <"$work/list"

if [ "$differing" -ne 0 ]; then
    echo "check-format: $differing of $checked files differ from clang-format 14 (diffs above)"
    exit 1
fi
echo "check-format: all $checked files formatted"
