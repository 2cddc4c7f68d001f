#!/usr/bin/env bash
# Real-world check of pxd minify: minifies every file that fetch.sh fetched and, for each source
# that acorn accepts, checks that the output parses to the same syntax tree (positions and raw
# texts aside), so no token, automatic semicolon or regular expression changed meaning. Runs of
# pxd minify that fail are failures too. acorn is Debian's (node-acorn) where it is installed, else
# it comes from npm into bench/data/node/.
# Usage: check.sh [path/to/pxd]   (default: build/bin/pxd of the repository)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
pxd="${1:-$here/../../build/bin/pxd}"
data="$here/../data/minify"
node_dir="$here/../data/node"
acorn="$node_dir/node_modules/acorn"
if [[ -d /usr/share/nodejs/acorn ]]; then
  acorn=/usr/share/nodejs/acorn
elif [[ ! -d "$acorn" ]]; then
  mkdir -p "$node_dir"
  npm install --silent --no-audit --no-fund --prefix "$node_dir" acorn@8.14.0 >&2
fi
# shellcheck source=SCRIPTDIR/../corpus.sh
source "$here/../corpus.sh"
minify_each "$pxd" "$data" \( -name '*.js' -o -name '*.mjs' -o -name '*.cjs' \)
ACORN="$acorn" node "$here/same_tree.js" <"$pairs"
status=$?
echo "pxd minify runs that failed: $runs_failed"
[[ $status -eq 0 && $runs_failed -eq 0 ]]
