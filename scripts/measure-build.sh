#!/usr/bin/env bash
# Times a clean `make test` the way a small CI machine runs it: pinned to a
# few cores (default 2), ccache off, fresh build directories. Prints wall and
# CPU time per phase (CPU time depends less on what else runs on the machine)
# and the slowest compile and link steps from ninja's logs.
#
#   scripts/measure-build.sh [-c CPULIST] [-d DIR] [-n TOP] [-p PHASES] [-k]
#     -c CPULIST  cores to pin to, as for taskset (default 0,1)
#     -d DIR      where the build directories go (default build-measure)
#     -n TOP      how many of the slowest steps to list (default 15)
#     -p PHASES   only these phases, comma-separated (default: test, the
#                 whole make test, whose phases overlap: scripts/test.sh
#                 prints when each starts; timed-build, timed-tests,
#                 asan-build, asan-tests, tsan-build and tsan-tests time
#                 them one after the other; build and tests the normal
#                 build and make check)
#     -k          keep going after a failing phase
#
# The summary is printed and also written to DIR/summary.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

# Everything runs from main, so bash has read the whole file before the first
# build starts: editing or checking out this script during a run is harmless.
main() {

cpus=0,1
root=build-measure
top=15
keep_going=0
phases=test
while getopts "c:d:n:p:k" opt; do
  case $opt in
    c) cpus=$OPTARG ;;
    d) root=$OPTARG ;;
    n) top=$OPTARG ;;
    p) phases=$OPTARG ;;
    k) keep_going=1 ;;
    *) sed -n '2,19p' "$0" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh
jobs=$(taskset -c "$cpus" nproc)
export CCACHE_DISABLE=1
rm -rf "$root"
mkdir -p "$root"
root=$(cd "$root" && pwd)
dirs=(BUILD_DIR="$root/normal" ASAN_DIR="$root/asan" TSAN_DIR="$root/tsan" JOBS="$jobs"
      CMAKE_ARGS=-DZV_LOG_STEPS=ON)
timings=$root/phases.tsv
: >"$timings"

# run_phase NAME MAKE-TARGET: runs the target pinned to the cores and records
# wall seconds, CPU seconds of everything it started, and the peak memory of
# the largest single process.
failed=0
run_phase() {
  local name=$1 target=$2
  echo "=== $name (make $target, $jobs jobs on cores $cpus)"
  if ! /usr/bin/python3 - "$name" "$timings" taskset -c "$cpus" \
      make --no-print-directory "$target" "${dirs[@]}" <<'PY'
import resource, subprocess, sys, time
name, out, cmd = sys.argv[1], sys.argv[2], sys.argv[3:]
t0 = time.monotonic()
rc = subprocess.call(cmd)
wall = time.monotonic() - t0
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(out, "a") as f:
    f.write(f"{name}\t{wall:.1f}\t{ru.ru_utime + ru.ru_stime:.1f}\t{ru.ru_maxrss // 1024}\t{rc}\n")
sys.exit(rc)
PY
  then
    failed=1
    echo "=== $name FAILED" >&2
    [ "$keep_going" = 1 ] || report
  fi
}

report() {
  /usr/bin/python3 - "$root" "$timings" "$top" "$cpus" <<'PY' | tee "$root/summary.txt"
import os, subprocess, sys
root, timings, top, cpus = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
rev = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], capture_output=True, text=True).stdout.strip()
print(f"\nclean make test at {rev}{' (+ uncommitted changes)' if dirty else ''}, cores {cpus}, ccache off")
print(f"{'phase':<12}{'wall':>10}{'cpu':>10}{'peak MB':>10}  status")
tw = tc = 0.0
for line in open(timings):
    name, wall, cpu, rss, rc = line.rstrip("\n").split("\t")
    tw += float(wall); tc += float(cpu)
    print(f"{name:<12}{float(wall)/60:>9.1f}m{float(cpu)/60:>9.1f}m{rss:>10}  {'ok' if rc == '0' else 'FAILED rc=' + rc}")
print(f"{'total':<12}{tw/60:>9.1f}m{tc/60:>9.1f}m")

# steps.log (scripts/timed-step.sh): CPU seconds of every compile and link;
# .ninja_log: wall time of every step (the last entry per output wins).
def kind(out):
    if out.endswith((".gch", ".pch")):
        return "pch"
    if out.endswith(".o"):
        return "compile"
    return "link"

def short(out):
    out = out.replace("CMakeFiles/", "")
    for p in ("src/", "bench/", "tests/", "cmake_pch"):
        i = out.find(p)
        if i > 0:
            return out[i:]
    return out

steps = []
print("\nCPU minutes per step kind (sum over steps; wall from ninja's log in brackets):")
for d in ("normal", "asan", "tsan"):
    base = os.path.join(root, d)
    wall = {}
    if os.path.exists(os.path.join(base, ".ninja_log")):
        for line in open(os.path.join(base, ".ninja_log")):
            f = line.rstrip("\n").split("\t")
            if len(f) >= 4 and not line.startswith("#"):
                wall[os.path.normpath(os.path.join(base, f[3]))] = (int(f[1]) - int(f[0])) / 1000.0
    cpu = {}
    if os.path.exists(os.path.join(base, "steps.log")):
        for line in open(os.path.join(base, "steps.log")):
            f = line.split()
            if len(f) == 4 and not line.startswith("Command"):
                key = os.path.normpath(os.path.join(base, f[3]))
                c0, m0 = cpu.get(key, (0.0, 0))
                cpu[key] = (c0 + float(f[0]) + float(f[1]), max(m0, int(f[2]) // 1024))
    if not cpu:
        continue
    sums = {"compile": [0.0, 0.0, 0], "pch": [0.0, 0.0, 0], "link": [0.0, 0.0, 0]}
    for out, (c, mb) in cpu.items():
        k = sums[kind(out)]
        k[0] += c; k[1] += wall.get(out, 0.0); k[2] += 1
        steps.append((c, wall.get(out, 0.0), mb, d, short(out)))
    print(f"  {d:<7}" + "".join(f"  {k} {v[0]/60:.1f}m [{v[1]/60:.1f}m] ({v[2]} steps)" for k, v in sums.items()))

print(f"\nslowest {top} steps by CPU (cpu s, wall s, peak MB, build dir, output):")
for c, w, mb, d, out in sorted(steps, reverse=True)[:top]:
    print(f"{c:>7.1f} {w:>7.1f} {mb:>6}  {d:<7} {out}")
PY
  exit "$failed"
}

# phase name and the make target it runs; `make test` is test, or the last
# six one after the other.
local -A targets=([build]=build [tests]=check [test]=test [timed-build]=timed-build [timed-tests]=timed
                  [asan-build]=asan-build [asan-tests]=asan [tsan-build]=tsan-build [tsan-tests]=tsan)
local p
for p in build tests test timed-build timed-tests asan-build asan-tests tsan-build tsan-tests; do
  [[ ",$phases," == *",$p,"* ]] && run_phase "$p" "${targets[$p]}"
done
report
}

main "$@"
exit
