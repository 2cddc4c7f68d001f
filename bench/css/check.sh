#!/usr/bin/env bash
# Real-world check of pxd minify on stylesheets: minifies every file that fetch.sh fetched and
# checks with same_tree.js that css-tree (the tests' referee, Debian's node-css-tree) parses each
# source and its minified copy to the same tree, positions aside, and that every /*! comment
# survives. Runs of pxd minify that fail are failures too.
# Usage: check.sh [path/to/pxd]   (default: build/bin/pxd of the repository)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
pxd="${1:-$here/../../build/bin/pxd}"
data="$here/../data/css"
[[ -d "$data/src" ]] || "$here/fetch.sh"
out="$data/min"
rm -rf "$out"
mkdir -p "$out"
runs_failed=0
pairs="$out/pairs.tsv"
: >"$pairs"
while IFS= read -r -d '' src; do
  rel="${src#"$data"/src/}"
  min="$out/$rel"
  mkdir -p "$(dirname "$min")"
  if ! err="$("$pxd" minify "$src" "$min" 2>&1)"; then
    echo "FAIL $rel: pxd minify: $err"
    runs_failed=$((runs_failed + 1))
    continue
  fi
  printf '%s\t%s\n' "$src" "$min" >>"$pairs"
done < <(find "$data/src" -type f -name '*.css' -print0 | sort -z)
node "$here/same_tree.js" <"$pairs"
status=$?
echo "pxd minify runs that failed: $runs_failed"
[[ $status -eq 0 && $runs_failed -eq 0 ]]
