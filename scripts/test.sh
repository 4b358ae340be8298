#!/usr/bin/env bash
# make test: every phase, ordered so that a small machine is kept busy
# without the builds crowding the tests that time the program.
#
#   1. the program alone in the normal build (make timed-build), while the
#      sanitizer build (make asan-build) starts beside it at the idle
#      scheduling class: it takes only CPU time nothing else wants;
#   2. the end-to-end tests marked timed against the normal build (make
#      timed): they mostly wait on the program, and the idle build fills
#      the cores meanwhile without delaying their answers;
#   3. once the sanitizer build is done, the unit and end-to-end tests under
#      it (make asan): the timed ones once more, without the time bounds
#      that would measure the sanitizers' CPU (those that hold in both
#      builds are asserted there too: README, "Build, run, test"),
#      all but those of the console's attack files, which have no entry
#      there (a brief mix of their attacks runs instead), and the lane
#      flood's, which run against the normal build only; the
#      ThreadSanitizer build beside them at the idle class;
#   4. the concurrency tests under ThreadSanitizer (make tsan).
#
# Called by make with JOBS and TEST_LOAD in the environment (and make's own
# variables in MAKEFLAGS, which the make calls below inherit). A build at
# the idle class still counts in the machine's load: while one runs, ctest's
# load limit is raised by its jobs. Prints the wall time of each phase.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:?}
load=${TEST_LOAD:?}
logs=$(mktemp -d /tmp/zv-make-test.XXXXXX)
started=$(date +%s)
background=""

elapsed() { echo "$(( $(date +%s) - started ))s"; }
say() { echo "make test [$(elapsed)]: $*"; }

# Job control: each background build in a process group of its own, so that
# it can be stopped whole, yet in this session (a session of its own would
# be a scheduling group of its own, given half the CPU whatever its class).
set -m

# A build at the idle class, its output to a log.
start_idle() {
  local target=$1
  chrt --idle 0 make --no-print-directory "$target" >"$logs/$target.log" 2>&1 &
  background=$!
  say "$target started at the idle class (log $logs/$target.log)"
}

# Waits for the idle build; on failure shows the end of its log.
wait_idle() {
  local target=$1 rc=0
  [ -n "$background" ] || return 0  # waited for already
  wait "$background" || rc=$?
  background=""
  if [ "$rc" -ne 0 ]; then
    tail -n 60 "$logs/$target.log" >&2
    say "$target FAILED (rc=$rc; whole log: $logs/$target.log)" >&2
    exit "$rc"
  fi
  say "$target done"
}

# Ends make test at once when the idle build has failed already.
check_idle() {
  local target=$1
  if [ -n "$background" ] && ! kill -0 "$background" 2>/dev/null; then wait_idle "$target"; fi
}

stop_idle() {
  if [ -n "$background" ]; then
    kill -- "-$background" 2>/dev/null || true
    wait "$background" 2>/dev/null || true
  fi
}
trap stop_idle EXIT

phase() {
  say "$1"
  shift
  make --no-print-directory "$@"
}

make --no-print-directory setup
start_idle asan-build
phase "timed-build: the program and console_attack in the normal build" timed-build
check_idle asan-build
phase "timed: the end-to-end tests that time the program" timed TEST_LOAD=$((load + jobs))
wait_idle asan-build
start_idle tsan-build
phase "asan: unit and end-to-end tests under ASan+UBSan, the timed ones unbounded" asan TEST_LOAD=$((load + jobs))
wait_idle tsan-build
phase "tsan: the concurrency tests under ThreadSanitizer" tsan
say "all passed"
rm -rf "$logs"
