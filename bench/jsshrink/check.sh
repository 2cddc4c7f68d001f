#!/usr/bin/env bash
# Real-world check: minifies every fetched library file with jsshrink and asks node whether the
# output still parses (node --check). Run fetch.sh first.
# Usage: check.sh [path/to/jsshrink]   (default: build/bin/jsshrink of the repository)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
jsshrink="${1:-$here/../../build/bin/jsshrink}"
data="$here/../data/jsshrink"
out="$data/min"
rm -rf "$out"
mkdir -p "$out"
passed=0
failed=0
for src in "$data"/src/*/*; do
  rel="${src#"$data"/src/}"
  ext="${src##*.}"
  min="$out/${rel%.*}.min.$ext"
  "$jsshrink" "$src" "$min" 2>"$out/stderr"
  status=$?
  if [[ $status -ne 0 ]]; then
    echo "FAIL $rel: jsshrink exit status $status: $(head -n 1 "$out/stderr")"
    failed=$((failed + 1))
    continue
  fi
  if ! node --check "$src" 2>/dev/null; then
    echo "SKIP $rel: node rejects the source itself"
    continue
  fi
  if msg="$(node --check "$min" 2>&1)"; then
    printf 'ok   %-45s %10d -> %10d bytes\n' "$rel" "$(stat -c %s "$src")" "$(stat -c %s "$min")"
    passed=$((passed + 1))
  else
    echo "FAIL $rel: node --check rejects the output:"
    echo "$msg" | grep -m 1 'SyntaxError' | cut -c 1-160 | sed 's/^/     /'
    failed=$((failed + 1))
  fi
done
rm -f "$out/stderr"
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
