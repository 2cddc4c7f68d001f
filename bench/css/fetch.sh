#!/usr/bin/env bash
# Fetches the stylesheets of packages.txt into bench/data/css/src/<package>/<path>. Packages come
# from the npm registry with npm pack, so no install script runs. Nothing fetched is committed:
# bench/data/ is ignored by git. Safe to run again: a package already present is skipped.
set -euo pipefail
shopt -s globstar nullglob
here="$(cd "$(dirname "$0")" && pwd)"
data="$here/../data/css"
mkdir -p "$data/packs" "$data/src"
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
        [[ -f "$f" ]] || continue
        mkdir -p "$dest.part/$(dirname "$f")"
        cp "$f" "$dest.part/$f"
      done
    done
  )
  rm -rf "$unpack"
  mv "$dest.part" "$dest"
done <"$here/packages.txt"
echo "$(find "$data/src" -type f | wc -l) files, $(du -sh "$data/src" | cut -f1) in $data/src" >&2
