#!/usr/bin/env bash
# Fetches the corpus for the pxd minify checks into bench/data/minify/src/<package>/<path>: the
# large libraries of ../jsshrink/libraries.txt (through ../jsshrink/fetch.sh) and the source files
# named by the globs of packages.txt. Packages come from the npm registry with npm pack, so no
# install script runs. Nothing fetched is committed: bench/data/ is ignored by git. Safe to run
# again: a package already present is skipped.
set -euo pipefail
shopt -s globstar nullglob
here="$(cd "$(dirname "$0")" && pwd)"
"$here/../jsshrink/fetch.sh"
# shellcheck source=SCRIPTDIR/../corpus.sh
source "$here/../corpus.sh"
data="$here/../data/minify"
mkdir -p "$data/src"
# The large libraries, one folder each, as the jsshrink checks fetched them.
for lib in "$here"/../data/jsshrink/src/*; do
  dest="$data/src/large_$(basename "$lib")"
  [[ -d "$dest" ]] || cp -r "$lib" "$dest"
done
# Minified copies are never taken.
copy_sources() { copy_globs "$1" "$2" '*.min.*'; }
fetch_packages "$here/packages.txt" "$data" copy_sources
echo "$(find "$data/src" -type f | wc -l) files in $data/src" >&2
