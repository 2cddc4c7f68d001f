#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs every target for SECONDS seconds, JOBS targets at a time (default 6).
# Each target starts from its committed seeds in fuzz/corpus/NAME and grows its working corpus
# in fuzz/corpus-work/NAME, which git ignores; crashes, leaks and time-outs are written there as
# crash-*, leak-* and timeout-* files, and each target's log as NAME.log.
# With FUZZ_SEED set, every target draws its mutations from that seed: a clean clone then tries
# the same inputs on every run (on a slower machine, the first of them), so that what a gate
# finds can be found again; runs without it find what is new.
# Usage: fuzz/run.sh SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
jobs=${JOBS:-6}
build=${BUILD_DIR:-$root/build-fuzz}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPXD_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzz.cc; do targets+=("$(basename "$f" _fuzz.cc)"); done
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/%/_fuzz}" >/dev/null

# Targets change their working directory, so every path handed to libFuzzer is absolute. The
# leaks of linked libraries that fuzz/lsan.supp names are not the targets' findings.
run_one() {
  local name=$1 work="$root/fuzz/corpus-work/$1" rc=0
  mkdir -p "$work"
  # The time-out is for hangs: an input whose includes fan out to a page's whole budget of
  # 10,000 includes takes up to some 20 s under the sanitizers, and is no hang.
  LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
    "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
    ${FUZZ_SEED:+-seed="$FUZZ_SEED"} \
    -print_final_stats=1 -artifact_prefix="$work/" "$work" "$root/fuzz/corpus/$name" \
    >"$work/../$name.log" 2>&1 || rc=$?
  echo "$rc" >"$work/../$name.status"
}

status=0
names=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  rm -f "$root/fuzz/corpus-work/$name.status"
  run_one "$name" &
  names+=("$name")
done
# The statuses come from files: bash may reap a finished job while the loop above counts the
# running ones, and wait then no longer knows its pid.
wait
for name in "${names[@]}"; do
  if [ "$(cat "$root/fuzz/corpus-work/$name.status" 2>/dev/null)" = 0 ]; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  # libFuzzer's last status line: executions, coverage (cov) and features (ft).
  last=$(grep -E '^#[0-9]+' "$root/fuzz/corpus-work/$name.log" | tail -1 || true)
  rate=$(grep -E '^stat::average_exec_per_sec' "$root/fuzz/corpus-work/$name.log" | awk '{print $2}' || true)
  echo "$name: $result; $rate exec/s; $last"
done
exit $status
