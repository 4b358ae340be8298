#!/usr/bin/env bash
# Runs libFuzzer targets of the fuzz build (make fuzz-build) for a given time
# each, one after the other:
#   scripts/fuzz.sh <build dir> <seconds> [target ...]
# Without targets, every target that has a corpus directory in tests/fuzz.
# The committed corpus is read as seeds and never written; what the fuzzer
# adds goes to <build dir>/fuzz-corpus/<target>, a crashing input to
# <build dir>/fuzz-artifacts/<target>/, the output to
# <build dir>/fuzz-logs/<target>.log. Extra fuzzer flags for a target sit
# on one line in tests/fuzz/<target>.options. Exits non-zero when a target
# found something.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 2 ]; then
  echo "usage: $0 <build dir> <seconds> [target ...]" >&2
  exit 2
fi
dir=$(cd "$1" && pwd) || exit 2
seconds=$2
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$root"/tests/fuzz/*/; do targets+=("$(basename "$d")"); done
fi

failed=()
for t in "${targets[@]}"; do
  bin="$dir/fuzz/fuzz_$t"
  if [ ! -x "$bin" ]; then
    echo "fuzz: no fuzzer $bin (make fuzz-build)" >&2
    exit 2
  fi
  work="$dir/fuzz-corpus/$t"
  artifacts="$dir/fuzz-artifacts/$t/"
  log="$dir/fuzz-logs/$t.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  opts=()
  if [ -f "$root/tests/fuzz/$t.options" ]; then read -r -a opts < "$root/tests/fuzz/$t.options"; fi
  echo "fuzz: $t for ${seconds}s ${opts[*]}"
  "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts" "${opts[@]}" \
    "$work" "$root/tests/fuzz/$t" >"$log" 2>&1
  status=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  if [ $status -eq 0 ]; then
    echo "fuzz: $t: ${execs:-?} executions, no finding"
  else
    echo "fuzz: $t: FOUND a fault (exit $status), see $log and $artifacts"
    grep -m1 -E 'ERROR: |runtime error|==ERROR|deadly signal' "$log" || tail -5 "$log"
    failed+=("$t")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz: findings in ${failed[*]}"; exit 1; }
