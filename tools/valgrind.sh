#!/usr/bin/env bash
# Runs every test of a build under valgrind's memcheck, each test in its own process as ctest
# runs it, with the programs that the end-to-end tests start traced as well (the system's own
# tools that some tests run, shells among them, are not, nor what they start; a test that is
# itself such a tool, a shell script, runs without memcheck and is listed). A test fails when
# it fails as usual, or when memcheck finds an error or a leak in it or in any program it ran
# (--error-exitcode makes either process exit with 99). Too slow for CI: run it by hand.
#
# Usage: tools/valgrind.sh [BUILD_DIR [CTEST_SELECTION...]]
#   BUILD_DIR        defaults to build-valgrind; configured as a Debug build without
#                    sanitizers (memcheck cannot run sanitized code) when it has no cache yet.
#   CTEST_SELECTION  ctest options choosing the tests, default "-LE slow": the tests labelled
#                    slow take minutes under memcheck. Give "-L ." to run everything.
# JOBS sets how many tests run at once (default: half the cores). Memcheck's reports go to
# BUILD_DIR/valgrind/, one log per process.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

for tool in valgrind jq cmake ctest; do
  command -v "$tool" >/dev/null || { echo "valgrind.sh: $tool is missing" >&2; exit 2; }
done

build=${1:-build-valgrind}
[ $# -gt 0 ] && shift
selection=("$@")
[ ${#selection[@]} -eq 0 ] && selection=(-LE slow)
jobs=${JOBS:-$(( ($(nproc) + 1) / 2 ))}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DPXD_SANITIZE=OFF
fi
if grep -q '^PXD_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "valgrind.sh: $build is a sanitizer build, which memcheck cannot run" >&2
  exit 2
fi
cmake --build "$build" -j"$(nproc)"
build=$(cd "$build" && pwd)

logs="$build/valgrind"
rm -rf "$logs"
mkdir -p "$logs"

# One script per test: its working directory and its command, under memcheck.
ctest --test-dir "$build" --show-only=json-v1 "${selection[@]}" >"$logs/tests.json"
jq -r '.tests[] | [.name,
                   ((.properties // []) | map(select(.name == "WORKING_DIRECTORY")) |
                    (.[0].value // "")),
                   .command[0], (.command | @sh)] | @tsv' "$logs/tests.json" >"$logs/tests.tsv"
# The system's own tools: memcheck traces none of them, and a test that is one runs without it.
system_tools=('/usr/*' '/bin/*' '/sbin/*')
is_system_tool() {
  local glob
  for glob in "${system_tools[@]}"; do
    # shellcheck disable=SC2053  # the glob is meant to match
    [[ $1 == $glob ]] && return 0
  done
  return 1
}
skip=$(IFS=,; echo "${system_tools[*]}")
count=0
unchecked=()
while IFS=$'\t' read -r name cwd program command; do
  count=$((count + 1))
  printf '%s\n' "$name" >"$logs/$count.name"
  memcheck="valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \\
  --show-leak-kinds=definite,indirect,possible \\
  --errors-for-leak-kinds=definite,indirect,possible --num-callers=30 \\
  --trace-children=yes --trace-children-skip='$skip' \\
  --log-file=$logs/$count.%p.log"
  if is_system_tool "$program"; then
    unchecked+=("$name")
    memcheck=""
  fi
  printf 'cd %s || exit 1\nexec %s %s\n' "${cwd:-$build}" "$memcheck" "$command" >"$logs/$count.sh"
done <"$logs/tests.tsv"
if [ "$count" -eq 0 ]; then
  echo "valgrind.sh: no test selected" >&2
  exit 2
fi

echo "running $count tests under memcheck, $jobs at a time"
seq 1 "$count" | xargs -P "$jobs" -I{} sh -c \
  'sh "$1/$2.sh" >"$1/$2.out" 2>&1; echo $? >"$1/$2.status"' _ "$logs" {}

failed=0
for i in $(seq 1 "$count"); do
  status=$(cat "$logs/$i.status")
  # A report in a program's log also counts when the test tolerated that program's status.
  reported=$(grep -lE 'ERROR SUMMARY: [1-9]|(definitely|indirectly|possibly) lost: [1-9]' \
    "$logs/$i".*.log 2>/dev/null || true)
  if [ "$status" != 0 ] || [ -n "$reported" ]; then
    failed=$((failed + 1))
    echo "FAILED: $(cat "$logs/$i.name") (status $status) ${reported:+memcheck: $reported}"
  fi
done
for name in "${unchecked[@]}"; do echo "run without memcheck (a system tool): $name"; done
echo "$((count - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
