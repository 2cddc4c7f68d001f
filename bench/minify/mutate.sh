#!/usr/bin/env bash
# The long run of the mutation fuzzer (fuzz/jsmin_mutate.js) over the corpus of fetch.sh and
# the pass programs of test262-parser-tests (fetched here with npm pack into
# bench/data/minify/t262/, no install scripts run): every file as it is and VARIANTS variants of
# each (of those up to 200 KB) must keep their syntax trees through pxd minify. Runs JOBS shards side by side, each
# from its own seed; failing variants are saved in bench/data/minify/mutants/.
# Usage: mutate.sh [pxd [VARIANTS [JOBS [SEED]]]]   (default: build/bin/pxd, 4, 6, 1)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
pxd="$(realpath "${1:-$here/../../build/bin/pxd}")"
variants="${2:-4}"
jobs="${3:-6}"
seed="${4:-1}"
data="$here/../data/minify"
[[ -d "$data/src" ]] || "$here/fetch.sh"
t262="$data/t262"
if [[ ! -d "$t262/package/pass" ]]; then
  mkdir -p "$t262"
  tgz="$(cd "$t262" && npm pack --silent test262-parser-tests@0.0.5 | tail -n 1)"
  tar -xzf "$t262/$tgz" -C "$t262"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
{
  find "$data/src" -type f \( -name '*.js' -o -name '*.mjs' -o -name '*.cjs' \)
  find "$t262/package/pass" -type f -name '*.js'
} | sort | awk -v n="$jobs" -v dir="$work" '{ print > (dir "/shard." (NR % n)) }'
rm -rf "$data/mutants"
status=0
pids=()
for shard in "$work"/shard.*; do
  s=$((seed + ${shard##*.}))
  node "$here/../../fuzz/jsmin_mutate.js" "$pxd" "$s" "$variants" "$data/mutants" <"$shard" >"$shard.out" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
grep -h '^FAIL' "$work"/shard.*.out
# The totals of all shards in one line.
grep -hv '^FAIL' "$work"/shard.*.out | sed -E 's/[^0-9]+/ /g' | awk '
  { files += $1; variants += $2; rejected += $3; skipped += $4; failed += $5 }
  END { printf "%d files and %d variants checked (%d variants changed the tree and were not " \
               "used, %d files skipped), %d failed\n", files, variants, rejected, skipped, failed }'
exit $status
