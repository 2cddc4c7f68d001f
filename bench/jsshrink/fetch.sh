#!/usr/bin/env bash
# Fetches the libraries named in libraries.txt from the npm registry (npm pack, no install
# scripts run) and copies the chosen files to bench/data/jsshrink/src/<package>/.
# Nothing fetched is committed: bench/data/ is ignored by git. Safe to run again.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
data="$here/../data/jsshrink"
mkdir -p "$data/packs" "$data/src"
while read -r package files; do
  [[ -z "$package" || "$package" == \#* ]] && continue
  name="${package%@*}"
  dest="$data/src/${name//\//_}"
  if [[ -d "$dest" ]]; then continue; fi
  echo "fetching $package" >&2
  tgz="$(cd "$data/packs" && npm pack --silent "$package" | tail -n 1)"
  unpack="$(mktemp -d "$data/packs/unpack.XXXXXX")"
  tar -xzf "$data/packs/$tgz" -C "$unpack"
  mkdir -p "$dest.part"
  for f in $files; do cp "$unpack/package/$f" "$dest.part/"; done
  rm -rf "$unpack"
  mv "$dest.part" "$dest"
done <"$here/libraries.txt"
