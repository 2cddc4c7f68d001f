# shellcheck shell=bash
# Sourced by the benchmarks' fetch and check scripts (bash): fetching a corpus of files from npm
# packages, and minifying each file of it with pxd minify.

# fetch_packages LIST DATA COPY: for each line "PACKAGE@VERSION WORDS" of LIST (blank lines and
# '#' lines aside), npm packs the package into DATA/packs (so no install script runs) and calls
# COPY DEST WORDS in the unpacked package folder, DEST being where the files it chooses go. They
# land in DATA/src/<package> (a '/' in the name as '_') only when COPY is done, so a package
# already there is whole and is skipped.
fetch_packages() {
  local list="$1" data="$2" copy="$3" package words name dest tgz unpack
  mkdir -p "$data/packs" "$data/src"
  while read -r package words; do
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
    (cd "$unpack/package" && "$copy" "$dest.part" "$words")
    rm -rf "$unpack"
    mv "$dest.part" "$dest"
  done <"$list"
}

# copy_globs DEST PATTERNS [SKIP]: copies the regular files that the bash globs PATTERNS
# (globstar on) name, but for those matching SKIP, to the same paths below DEST.
copy_globs() {
  local dest="$1" patterns="$2" skip="${3:-}" pattern f
  shopt -s globstar nullglob
  for pattern in $patterns; do
    for f in $pattern; do
      [[ -f "$f" ]] || continue
      # SKIP is a pattern, so it stays unquoted.
      # shellcheck disable=SC2053
      [[ -n "$skip" && "$f" == $skip ]] && continue
      mkdir -p "$dest/$(dirname "$f")"
      cp "$f" "$dest/$f"
    done
  done
}

# minify_each PXD DATA FIND_TESTS...: minifies every file below DATA/src that the find(1) tests
# select into the same path below DATA/min (made afresh), printing a FAIL line for each run of
# pxd minify that fails. Sets pairs, the file of "SOURCE<tab>MINIFIED" lines of the runs that
# succeeded, and runs_failed, the count of those that did not.
minify_each() {
  local pxd="$1" data="$2" out="$2/min" src rel min err
  shift 2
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
  done < <(find "$data/src" -type f "$@" -print0 | sort -z)
}
