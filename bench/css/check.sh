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
# shellcheck source=SCRIPTDIR/../corpus.sh
source "$here/../corpus.sh"
minify_each "$pxd" "$data" -name '*.css'
node "$here/same_tree.js" <"$pairs"
status=$?
echo "pxd minify runs that failed: $runs_failed"
[[ $status -eq 0 && $runs_failed -eq 0 ]]
