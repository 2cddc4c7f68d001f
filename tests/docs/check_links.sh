#!/bin/sh
# check_links.sh SITE: follows every href="..." and src="..." of the HTML pages of the folder SITE
# (and its subfolders) and fails when one names no file of the site. Links with a scheme
# (https:, mailto:) or to another host (//...) are not followed; a fragment or query is dropped
# before the look-up, and a link to a folder counts when the folder holds index.html. Prints one
# line per broken link, PAGE: LINK, and how many pages and links it followed.
set -eu
# Links are split at line ends only, and never taken for file name patterns.
set -f
IFS='
'
[ $# -eq 1 ] || { echo "usage: $0 SITE" >&2; exit 2; }
site=$1
pages=0 links=0 broken=0
list=$(mktemp)
trap 'rm -f "$list"' EXIT
find "$site" -type f -name '*.html' | LC_ALL=C sort >"$list"
while IFS= read -r page; do
  pages=$((pages + 1))
  dir=$(dirname "$page")
  for link in $(grep -oE '(href|src)="[^"]*"' "$page" | sed -E 's/^(href|src)="(.*)"$/\2/'); do
    case $link in
      [a-zA-Z]*:* | //* | '#'*) continue ;;
    esac
    links=$((links + 1))
    target=${link%%#*}
    target=${target%%\?*}
    case $target in
      /*) target=$site$target ;;
      *) target=$dir/$target ;;
    esac
    [ -d "$target" ] && target=$target/index.html
    if [ ! -f "$target" ]; then
      echo "$page: $link"
      broken=$((broken + 1))
    fi
  done
done <"$list"
echo "$pages pages, $links links followed, $broken broken"
[ "$pages" -gt 0 ] && [ "$broken" -eq 0 ]
