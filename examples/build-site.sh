#!/bin/sh
# Builds a site laid out like site/ here into the folder OUT, with the kit's programs on PATH:
#   - every template of SRC (.pxd, .plexidon) becomes a page of OUT: sitebatch runs inside SRC,
#     so that the include path entry "_inc/" finds the site's includes;
#   - the scripts of the bundle folder SRC/site.js/ are bundled in the byte order of their names
#     (jsconcat), then minified (jsshrink) into OUT/site.js, as pxd build --minify makes it;
#   - every other file of SRC (the stylesheet) is copied into OUT.
# Names that begin with '_' or '.' hold the site's sources and are not copied. Like sitebatch, it
# does not descend into subfolders. It fails when a page reports any problem: sitebatch itself
# exits 0 whatever became of its pages.
# Usage: build-site.sh SRC OUT
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 SRC OUT" >&2
  exit 2
fi
mkdir -p "$2"
out=$(cd "$2" && pwd)
cd "$1"

log=$(sitebatch ./ "$out/" 2>&1)
printf '%s\n' "$log" >&2
if printf '%s\n' "$log" | grep -qvE '^\[sitebatch\] .+ SUCCESS!$'; then
  echo "$0: a page reported a problem" >&2
  exit 1
fi

if [ -d site.js ]; then
  bundle=$(mktemp)
  trap 'rm -f "$bundle"' EXIT
  jsconcat "$bundle" site.js/ .js
  jsshrink "$bundle" "$out/site.js"
fi

for f in *; do
  case $f in
    _* | *.pxd | *.plexidon) ;;
    *) if [ -f "$f" ]; then cp "$f" "$out/"; fi ;;
  esac
done
