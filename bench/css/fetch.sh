#!/usr/bin/env bash
# Fetches the stylesheets of packages.txt into bench/data/css/src/<package>/<path>. Packages come
# from the npm registry with npm pack, so no install script runs. Nothing fetched is committed:
# bench/data/ is ignored by git. Safe to run again: a package already present is skipped.
set -euo pipefail
shopt -s globstar nullglob
here="$(cd "$(dirname "$0")" && pwd)"
data="$here/../data/css"
# shellcheck source=SCRIPTDIR/../corpus.sh
source "$here/../corpus.sh"
fetch_packages "$here/packages.txt" "$data" copy_globs
echo "$(find "$data/src" -type f | wc -l) files, $(du -sh "$data/src" | cut -f1) in $data/src" >&2
