#!/usr/bin/env bash
# Minifies every file that fetch.sh fetched (and the joined corpus of bench.py, when it has been
# built) with two pxd programs, and checks that both write the same bytes, the same messages and
# the same exit status: for comparing a change with the program it replaces.
# Usage: same_output.sh OLD_PXD NEW_PXD
set -uo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 OLD_PXD NEW_PXD" >&2
  exit 2
fi
old="$1"
new="$2"
here="$(cd "$(dirname "$0")" && pwd)"
data="$here/../data/minify"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One file: both outputs, messages and statuses side by side; prints DIFF and the name on a
# difference.
compare() {
  local src="$1" a="$work/a.$BASHPID" b="$work/b.$BASHPID"
  "$old" minify "$src" "$a.js" 2>"$a.err"
  local sa=$?
  "$new" minify "$src" "$b.js" 2>"$b.err"
  local sb=$?
  if [[ $sa -ne $sb ]] || ! cmp -s "$a.err" "$b.err" ||
    { [[ $sa -eq 0 ]] && ! cmp -s "$a.js" "$b.js"; }; then
    echo "DIFF $src (status $sa / $sb)"
  fi
  rm -f "$a.js" "$b.js" "$a.err" "$b.err"
}
export -f compare
export old new work

files=$(find "$data/src" -type f \( -name '*.js' -o -name '*.mjs' -o -name '*.cjs' \) | wc -l)
{
  find "$data/src" -type f \( -name '*.js' -o -name '*.mjs' -o -name '*.cjs' \) -print0
  for extra in "$data"/corpus*.js; do
    [[ -f "$extra" ]] && printf '%s\0' "$extra"
  done
} | xargs -0 -P "${JOBS:-4}" -I{} bash -c 'compare "$1"' _ {} >"$work/diffs"
echo "$files files (and the joined corpora present): $(wc -l <"$work/diffs") differ"
cat "$work/diffs"
[[ ! -s "$work/diffs" ]]
