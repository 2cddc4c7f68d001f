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
data="$here/../data/minify"
mkdir -p "$data/packs" "$data/src"
# The large libraries, one folder each, as the jsshrink checks fetched them.
for lib in "$here"/../data/jsshrink/src/*; do
  dest="$data/src/large_$(basename "$lib")"
  [[ -d "$dest" ]] || cp -r "$lib" "$dest"
done
while read -r package patterns; do
  [[ -z "$package" || "$package" == \#* ]] && continue
  name="${package%@*}"
  dest="$data/src/${name//\//_}"
  [[ -d "$dest" ]] && continue
  echo "fetching $package" >&2
  tgz="$(cd "$data/packs" && npm pack --silent "$package" | tail -n 1)"
  unpack="$(mktemp -d "$data/packs/unpack.XXXXXX")"
  tar -xzf "$data/packs/$tgz" -C "$unpack"
  rm -rf "$dest.part"
  mkdir -p "$dest.part"
  (
    cd "$unpack/package"
    for pattern in $patterns; do
      for f in $pattern; do
        [[ -f "$f" && "$f" != *.min.* ]] || continue
        mkdir -p "$dest.part/$(dirname "$f")"
        cp "$f" "$dest.part/$f"
      done
    done
  )
  rm -rf "$unpack"
  mv "$dest.part" "$dest"
done <"$here/packages.txt"
echo "$(find "$data/src" -type f | wc -l) files in $data/src" >&2
