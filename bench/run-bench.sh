#!/usr/bin/env bash
# Whole-run benchmark. Makes a 64 MiB file of run-together script code,
# then, several times each: rewrites it with blentwick; copies the finished
# output with cp and syncs it (the floor for a crash-safe rewrite); rewrites
# it with the byte-at-a-time yardstick. Prints the medians and their ratios,
# then the time per file for 2,000 files of 8 KiB.
# Usage: bench/run-bench.sh [BUILD_DIR] [RUNS]   (BUILD_DIR built with
# -DBLENTWICK_BENCHMARKS=ON; default build/bench)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/bench}" && pwd)
runs=${2:-5}
tool=$build/blentwick
bytewise=$build/blentwick_bytewise
work=$(mktemp -d "${TMPDIR:-/var/tmp}/blentwick-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# yes ends on a broken pipe, by design.
(set +o pipefail
 yes 'check(value){total=total+value;count=count+1;average=total/count;};' |
   tr -d '\n' | head -c $((64 << 20)) >"$work/input")

TIMEFORMAT='%R %U %S'
# Prints "wall cpu" for the command.
measure() { { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{print $1, $2 + $3}'; }
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

mkdir "$work/run" "$work/copy" "$work/byte"
: >"$work/tool.txt"; : >"$work/cp.txt"; : >"$work/byte.txt"
for ((i = 0; i < runs; i++)); do
  cp "$work/input" "$work/run/a.hc"; sync
  (cd "$work/run" && measure sh -c "echo | '$tool'") >>"$work/tool.txt"
  rm -f "$work/copy/a.hc"; sync
  measure sh -c "cp '$work/run/a.hc' '$work/copy/a.hc' && sync '$work/copy/a.hc'" >>"$work/cp.txt"
  cp "$work/input" "$work/byte/a.hc"; sync
  (cd "$work/byte" && measure "$bytewise" a.hc) >>"$work/byte.txt"
  cmp -s "$work/run/a.hc" "$work/byte/a.hc" || { echo "outputs differ" >&2; exit 1; }
done

tool_wall=$(cut -d' ' -f1 "$work/tool.txt" | median)
tool_cpu=$(cut -d' ' -f2 "$work/tool.txt" | median)
cp_wall=$(cut -d' ' -f1 "$work/cp.txt" | median)
byte_cpu=$(cut -d' ' -f2 "$work/byte.txt" | median)
echo "64 MiB file, median of $runs runs:"
echo "  blentwick      wall ${tool_wall}s  cpu ${tool_cpu}s"
echo "  cp + sync      wall ${cp_wall}s"
echo "  byte at a time cpu  ${byte_cpu}s"
awk -v a="$tool_wall" -v b="$cp_wall" 'BEGIN {printf "  wall / (cp + sync) = %.2f (target <= 1.3)\n", a / b}'
awk -v a="$tool_cpu" -v b="$byte_cpu" 'BEGIN {printf "  cpu / byte at a time = %.3f (target <= 0.2)\n", a / b}'

mkdir "$work/small"
head -c 8192 "$work/input" >"$work/small-file"
for ((i = 0; i < 2000; i++)); do cp "$work/small-file" "$work/small/f$i.hc"; done
sync
wall=$(cd "$work/small" && measure sh -c "echo | '$tool'" | cut -d' ' -f1)
awk -v w="$wall" 'BEGIN {printf "2000 files of 8 KiB: %.2fs, %.3f ms per file\n", w, w * 1000 / 2000}'
