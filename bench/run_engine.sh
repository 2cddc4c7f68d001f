#!/usr/bin/env bash
# Times pagemake on a 50 MB mostly-text template and on a 10 MB tag-heavy one, against cat of the
# same files, in one run. Usage: bench/run_engine.sh [BUILD_DIR=build] [RUNS=7]
# BASELINE=path/to/an/older/pagemake adds its rows to the same run, for a before/after figure.
# COUNT=1 also prints the instructions each pagemake runs (valgrind's callgrind): unlike wall
# time, the count does not move with the load of a shared machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-7}
data=$root/bench/data/engine
mkdir -p "$data"
cmake --build "$build" --target pagemake -j"$(nproc)" >/dev/null

[ -f "$data/plain.pxd" ] || python3 "$root/bench/gen_template.py" "$data/plain.pxd" 50
[ -f "$data/heavy/tags.pxd" ] || python3 "$root/bench/gen_tagheavy.py" "$data/heavy" 10
pm=$build/bin/pagemake
plain_mb=$(( $(stat -c %s "$data/plain.pxd") / 1048576 ))
heavy_mb=$(( $(stat -c %s "$data/heavy/tags.pxd") / 1048576 ))
echo "plain template: ${plain_mb} MiB, tag-heavy template: ${heavy_mb} MiB, $runs runs each"
baseline=()
if [ -n "${BASELINE:-}" ]; then
  baseline=("baseline-plain=$BASELINE $data/plain.pxd $data/plain.base.html"
            "baseline-heavy=$BASELINE $data/heavy/tags.pxd $data/heavy.base.html")
fi
python3 "$root/bench/timeit.py" "$runs" \
  "cat-plain=cat $data/plain.pxd > $data/plain.cat" \
  "pagemake-plain=$pm $data/plain.pxd $data/plain.html" \
  "cat-heavy=cat $data/heavy/tags.pxd > $data/heavy.cat" \
  "pagemake-heavy=$pm $data/heavy/tags.pxd $data/heavy.html" "${baseline[@]}" |
  tee "$data/result.txt"
if [ "${COUNT:-0}" = 1 ]; then
  for exe in "$pm" ${BASELINE:+"$BASELINE"}; do
    for t in plain.pxd heavy/tags.pxd; do
      # pagemake exits 1 by design, after a page composed without a problem too.
      n=$( { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$exe" "$data/$t" \
               "$data/count.html" 2>&1 || true; } | sed -n 's/.*refs: *//p')
      echo "instructions $t: $n ($exe)"
    done
  done
fi
python3 - "$data/result.txt" "$plain_mb" "$heavy_mb" <<'PY'
import re, sys
t = {m.group(1): float(m.group(2)) for m in
     (re.match(r"(\S+)\s+median\s+([\d.]+) ms", l) for l in open(sys.argv[1])) if m}
plain_mb, heavy_mb = float(sys.argv[2]), float(sys.argv[3])
print(f"pagemake / cat on the plain template: {t['pagemake-plain'] / t['cat-plain']:.2f}x")
tp = plain_mb / (t['pagemake-plain'] / 1000)
th = heavy_mb / (t['pagemake-heavy'] / 1000)
print(f"throughput: plain {tp:.0f} MiB/s, tag-heavy {th:.0f} MiB/s ({th / tp:.2f} of plain)")
PY
