#!/usr/bin/env bash
# Compiler/linker launcher for scripts/measure-build.sh: runs one build step
# and appends "user-seconds system-seconds peak-KB output" to the log named
# by the first argument. CPU seconds hardly depend on what else the machine
# runs, unlike the wall times in ninja's log.
log=$1
shift
out=""
prev=""
for a in "$@"; do
  [ "$prev" = "-o" ] && out=$a
  [ -z "$out" ] && [[ $a == *.a ]] && out=$a
  prev=$a
done
exec /usr/bin/time -a -o "$log" -f "%U %S %M $out" "$@"
