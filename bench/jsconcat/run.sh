#!/usr/bin/env bash
# Times jsconcat on a directory of 5,000 small .js files among 5,000 other files against its
# floor: one cat process that reads the same .js files in the same order into one file.
# Both run warm (the files were just written), several times each in turn; medians are reported.
#
#   bench/jsconcat/run.sh path/to/jsconcat [runs]
#
# Build jsconcat as a Release build first. Generated data goes to bench/data/jsconcat/.
set -euo pipefail
export LC_ALL=C  # glob and sort in byte order, the order jsconcat bundles in

if [[ $# -lt 1 ]]; then
  echo "usage: $0 path/to/jsconcat [runs]" >&2
  exit 2
fi
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
runs=${2:-11}
root=$(cd "$(dirname "$0")/../.." && pwd)
data=$root/bench/data/jsconcat
src=$data/src

js_files=5000
other_files=5000

# Small modules of varied size (about 150 to 1,900 bytes) under names that mix digits, case and
# dots, so the sort does real work; the other files carry extensions that must not match.
generate() {
  rm -rf "$data"
  mkdir -p "$src"
  local i n body line
  line='  total = (total * 31 + values[i]) | 0; // keep it in 32 bits'
  for ((i = 0; i < js_files; i++)); do
    case $((i % 4)) in
      0) n="mod$i.js" ;;
      1) n="Widget_$((i * 7919 % js_files)).js" ;;
      2) n="lib.part$i.min.js" ;;
      *) n="z-$((js_files - i))-util.js" ;;
    esac
    body="/* module $i */"$'\n'"export function f$i(values) {"$'\n'"  let total = $i;"$'\n'
    for ((k = 0; k < i % 30; k++)); do body+="$line"$'\n'; done
    body+="  return total;"$'\n'"}"$'\n'
    printf '%s' "$body" >"$src/$n"
  done
  for ((i = 0; i < other_files; i++)); do
    case $((i % 5)) in
      0) n="style$i.css" ;;
      1) n="mod$i.js.map" ;;
      2) n="README$i.txt" ;;
      3) n="Legacy$i.JS" ;;
      *) n="data$i.json" ;;
    esac
    printf 'not bundled %d\n' "$i" >"$src/$n"
  done
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

generate
js=("$src"/*.js)
if [[ ${#js[@]} -ne $js_files ]]; then
  echo "expected $js_files .js files, found ${#js[@]}" >&2
  exit 1
fi

# Check once that the bundle holds the same files in the same order, and nothing else.
"$bin" "$data/bundle.js" "$src/" .js 2>"$data/progress.txt"
expected_names=$(printf '[jsbundle] bundling file %s\n' "${js[@]##*/}")
if [[ "$(cat "$data/progress.txt")" != "$expected_names" ]]; then
  echo "jsconcat bundled other files, or in another order, than cat" >&2
  exit 1
fi
cat "${js[@]}" >"$data/floor.js"
separators=0
for f in "${js[@]}"; do separators=$((separators + ${#f} + 8)); done  # "\n/* " path " */\n"
bundle_size=$(stat -c %s "$data/bundle.js")
floor_size=$(stat -c %s "$data/floor.js")
if [[ $bundle_size -ne $((floor_size + separators)) ]]; then
  echo "bundle is $bundle_size bytes, expected $((floor_size + separators))" >&2
  exit 1
fi

cat_times=()
jsconcat_times=()
for ((r = 0; r < runs; r++)); do
  # EPOCHREALTIME is read without a subshell, so no fork falls inside a timed span.
  t0=${EPOCHREALTIME/./}
  cat "${js[@]}" >"$data/floor.js"
  t1=${EPOCHREALTIME/./}
  "$bin" "$data/bundle.js" "$src/" .js 2>/dev/null
  t2=${EPOCHREALTIME/./}
  cat_times+=($((t1 - t0)))
  jsconcat_times+=($((t2 - t1)))
done

cat_median=$(printf '%s\n' "${cat_times[@]}" | median)
jsconcat_median=$(printf '%s\n' "${jsconcat_times[@]}" | median)
awk -v c="$cat_median" -v j="$jsconcat_median" -v n="$runs" -v files="$js_files" \
  -v others="$other_files" -v bytes="$floor_size" 'BEGIN {
  printf "jsconcat: %d .js files (%d bytes) among %d other files, %d runs each\n", files, bytes, others, n
  printf "  cat floor  median %8.2f ms\n", c / 1000
  printf "  jsconcat   median %8.2f ms\n", j / 1000
  printf "  ratio      %.2fx (goal: within 2x)\n", j / c
}'
echo "  all runs (us): cat ${cat_times[*]}"
echo "                 jsconcat ${jsconcat_times[*]}"
