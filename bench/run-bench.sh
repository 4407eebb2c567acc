#!/usr/bin/env bash
# Whole-run benchmark: blentwick against a durable copy of the same output,
# in paired, interleaved runs. Each input is put back by a hard link and the
# old output freed (and the disk synced) outside the timing; only the
# command itself is timed. Prints, for each pair of commands, the median
# and the min-max of each one's wall time and of the ratio of the two.
#
#   code     64 MiB of run-together script code, a brace every ~25 bytes:
#            blentwick, cp + fsync of its output, the byte-at-a-time build
#   closing  64 MiB of nothing but "}": blentwick, cp + fsync of its output
#   deep     16 MiB of blocks nested 60 deep, whose new text is 20 times as
#            large: blentwick, cp + fsync of its output
#   small    5,000 files of 8 KiB: blentwick; the floor, a copy of each
#            output over its file made durable by one sync of the file
#            system; and per file a durable copy (write, fsync, rename over
#            the file); with the disk's cache flushes per file that each one
#            costs, and, where strace is, blentwick's system calls per file
#   options  the filter, blentwick -, on the 64 MiB of code, beside the
#            rewrite of the same file; and blentwick --diff over 3,000
#            files of 8 KiB of code, beside a run over the same files
#
# With a BASELINE, another build of blentwick, each case also pairs
# blentwick with it, on the same inputs, and checks that both write the
# same bytes.
#
# Usage: bench/run-bench.sh [BUILD_DIR] [RUNS] [BASELINE]   (BUILD_DIR built
# with -DBLENTWICK_BENCHMARKS=ON; default build/bench; RUNS default 7).
# CASES, in the environment, names the cases to run (default: all five).

set -euo pipefail
# Each run takes its key from standard input, as with no terminal: in a
# session of its own, which has none, it never asks one.
[ -n "${BLENTWICK_BENCH_SESSION:-}" ] || BLENTWICK_BENCH_SESSION=1 exec setsid -w bash "$0" "$@"
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/bench}" && pwd)
runs=${2:-7}
baseline=${3:-}
tool=$build/blentwick
bytewise=$build/blentwick_bytewise
copier=$build/blentwick_durable_copy
work=$(mktemp -d "${TMPDIR:-/var/tmp}/blentwick-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# yes ends on a broken pipe, by design.
(set +o pipefail
 yes 'check(value){total=total+value;count=count+1;};' | tr -d '\n' | head -c $((64 << 20)) >"$work/code"
 yes '}' | tr -d '\n' | head -c $((64 << 20)) >"$work/closing"
 nest=$(printf '%60s' '' | tr ' ' '{')x$(printf '%60s' '' | tr ' ' '}')
 yes "$nest" | tr -d '\n' | head -c $((16 << 20)) >"$work/deep")

# The cache flushes that the disk holding the work directory has done so
# far (field 16 of its statistics; a partition's are counted on its disk).
dev=/sys/dev/block/$(stat -c '%Hd:%Ld' "$work")
[ -f "$dev/partition" ] && dev=$dev/..
flushes() { if [ -r "$dev/stat" ]; then awk '{print $16}' "$dev/stat"; else echo 0; fi; }

TIMEFORMAT='%R %U %S'
# Runs the command in the directory; prints "wall cpu flushes".
timed() {
  local dir=$1 before
  shift
  before=$(flushes)
  (cd "$dir" && { time "$@" </dev/null >/dev/null 2>&1; } 2>&1) | awk '{printf "%s %s", $1, $2 + $3}'
  echo " $(($(flushes) - before))"
}
# Puts the pristine input back under NAME in DIR, frees what was there.
restore() {
  ln -f "$1" "$2/$3"
  sync
}
# min median max of the numbers on standard input.
spread() { sort -g | awk '{v[NR] = $1} END {printf "%.4g %.4g %.4g", v[1], v[int((NR + 1) / 2)], v[NR]}'; }
ratio_line() {
  local label=$1 a=$2 b=$3
  paste -d' ' <(cut -d' ' -f"$4" "$a") <(cut -d' ' -f"$4" "$b") | awk '{print $1 / $2}' | spread |
    awk -v l="$label" '{printf "  %-34s median %.3f  (min %.3f, max %.3f)\n", l, $2, $1, $3}'
}
figure_line() {
  cut -d' ' -f"$3" "$2" | spread |
    awk -v l="$1" '{printf "  %-34s median %.4fs  (min %.4fs, max %.4fs)\n", l, $2, $1, $3}'
}

# One big file: blentwick against cp + fsync of its output.
big_file() {
  local name=$1
  mkdir -p "$work/$name.run" "$work/$name.copy" "$work/$name.byte" "$work/$name.base"
  # The output, once, for the copy to copy.
  restore "$work/$name" "$work/$name.run" a.hc
  (cd "$work/$name.run" && echo | "$tool" >/dev/null 2>&1)
  cp "$work/$name.run/a.hc" "$work/$name.out"
  : >"$work/$name.tool.txt"; : >"$work/$name.cp.txt"; : >"$work/$name.byte.txt"; : >"$work/$name.base.txt"
  for ((i = 0; i < runs; i++)); do
    restore "$work/$name" "$work/$name.run" a.hc
    timed "$work/$name.run" sh -c "echo | exec '$tool'" >>"$work/$name.tool.txt"
    cmp -s "$work/$name.run/a.hc" "$work/$name.out" || { echo "wrong output" >&2; exit 1; }
    rm -f "$work/$name.copy/a.hc"; sync
    timed "$work/$name.copy" sh -c "cp '$work/$name.out' a.hc && sync a.hc" >>"$work/$name.cp.txt"
    if [ "$name" = code ]; then
      restore "$work/$name" "$work/$name.byte" a.hc
      timed "$work/$name.byte" "$bytewise" a.hc >>"$work/$name.byte.txt"
    fi
    if [ -n "$baseline" ]; then
      restore "$work/$name" "$work/$name.base" a.hc
      timed "$work/$name.base" sh -c "echo | exec '$baseline'" >>"$work/$name.base.txt"
      cmp -s "$work/$name.base/a.hc" "$work/$name.out" || { echo "baseline differs" >&2; exit 1; }
    fi
  done
  echo "$name: $(($(stat -c %s "$work/$name") >> 20)) MiB, $runs interleaved runs"
  figure_line "blentwick, wall" "$work/$name.tool.txt" 1
  figure_line "cp + fsync of its output, wall" "$work/$name.cp.txt" 1
  ratio_line "wall / (cp + fsync)" "$work/$name.tool.txt" "$work/$name.cp.txt" 1
  ratio_line "cpu / (cp + fsync)" "$work/$name.tool.txt" "$work/$name.cp.txt" 2
  if [ "$name" = code ]; then
    ratio_line "cpu / byte-at-a-time build" "$work/$name.tool.txt" "$work/$name.byte.txt" 2
  fi
  if [ -n "$baseline" ]; then
    ratio_line "wall / baseline" "$work/$name.tool.txt" "$work/$name.base.txt" 1
    ratio_line "cpu / baseline" "$work/$name.tool.txt" "$work/$name.base.txt" 2
  fi
}

# The options: the filter through standard input beside the rewrite of the
# same file, and the preview of many files beside their run.
options() {
  local files=3000
  mkdir -p "$work/opt.run" "$work/opt.many" "$work/opt.preview"
  : >"$work/opt.filter.txt"; : >"$work/opt.rewrite.txt"; : >"$work/opt.diff.txt"; : >"$work/opt.runs.txt"
  head -c 8192 "$work/code" >"$work/opt.one"
  for ((f = 0; f < files; f++)); do cp "$work/opt.one" "$work/opt.preview/f$f.hc"; done
  for ((i = 0; i < runs; i++)); do
    timed "$work/opt.run" sh -c "exec '$tool' - <'$work/code'" >>"$work/opt.filter.txt"
    restore "$work/code" "$work/opt.run" a.hc
    timed "$work/opt.run" sh -c "echo | exec '$tool'" >>"$work/opt.rewrite.txt"
    # Status 1: there are changes to show.
    timed "$work/opt.preview" sh -c "'$tool' --diff; test \$? = 1" >>"$work/opt.diff.txt"
    rm -rf "$work/opt.many"; mkdir "$work/opt.many"
    for ((f = 0; f < files; f++)); do cp "$work/opt.one" "$work/opt.many/f$f.hc"; done
    sync
    timed "$work/opt.many" sh -c "echo | exec '$tool'" >>"$work/opt.runs.txt"
  done
  echo "options: $runs interleaved runs"
  figure_line "blentwick -, 64 MiB of code, wall" "$work/opt.filter.txt" 1
  cut -d' ' -f1 "$work/opt.filter.txt" | awk '{print 64 * 1.048576 / $1}' | spread |
    awk '{printf "  %-34s median %.0f MB/s  (min %.0f, max %.0f)\n", "blentwick -, throughput", $2, $1, $3}'
  figure_line "the rewrite of the same, wall" "$work/opt.rewrite.txt" 1
  ratio_line "wall / the rewrite's" "$work/opt.filter.txt" "$work/opt.rewrite.txt" 1
  figure_line "--diff, $files files of 8 KiB, wall" "$work/opt.diff.txt" 1
  figure_line "a run over the same, wall" "$work/opt.runs.txt" 1
  ratio_line "wall / a run's" "$work/opt.diff.txt" "$work/opt.runs.txt" 1
}

cases=${CASES:-code closing deep small options}
for name in code closing deep; do
  [[ " $cases " == *" $name "* ]] && big_file "$name"
done
[[ " $cases " == *" options "* ]] && options
[[ " $cases " == *" small "* ]] || exit 0

# Many small files: blentwick against the floor, a copy of each output
# written over each of the same files and made durable by one sync, and
# against a durable copy of each, as blentwick replaces them.
small=5000
small_dir() {
  rm -rf "$work/$1"; mkdir "$work/$1"
  for ((f = 0; f < small; f++)); do cp "$work/small.one" "$work/$1/f$f.hc"; done
  sync
}
head -c 8192 "$work/code" >"$work/small.one"
: >"$work/small.tool.txt"; : >"$work/small.floor.txt"; : >"$work/small.cp.txt"; : >"$work/small.base.txt"
for ((i = 0; i < runs; i++)); do
  small_dir small.run
  timed "$work/small.run" sh -c "echo | exec '$tool'" >>"$work/small.tool.txt"
  small_dir small.floor
  timed "$work/small.floor" "$copier" "$work/small.run/f0.hc" "$small" --one-sync >>"$work/small.floor.txt"
  small_dir small.copy
  timed "$work/small.copy" "$copier" "$work/small.run/f0.hc" "$small" >>"$work/small.cp.txt"
  if [ -n "$baseline" ]; then
    small_dir small.base
    timed "$work/small.base" sh -c "echo | exec '$baseline'" >>"$work/small.base.txt"
    diff -rq "$work/small.run" "$work/small.base" >/dev/null || { echo "baseline differs" >&2; exit 1; }
  fi
done
# The system calls of one run, every thread's, counted apart from the timed runs.
calls_per_file() {
  small_dir small.calls
  (cd "$work/small.calls" && echo | strace -f -c -o "$work/calls.txt" "$1" >/dev/null 2>&1)
  awk '$NF == "total" {print $(NF - 2) / n}' n="$small" "$work/calls.txt"
}
echo "small: $small files of 8 KiB, $runs interleaved runs"
figure_line "blentwick, wall" "$work/small.tool.txt" 1
figure_line "floor (copies, one sync), wall" "$work/small.floor.txt" 1
figure_line "durable copy over each, wall" "$work/small.cp.txt" 1
ratio_line "wall / floor" "$work/small.tool.txt" "$work/small.floor.txt" 1
ratio_line "wall / durable copies" "$work/small.tool.txt" "$work/small.cp.txt" 1
cut -d' ' -f3 "$work/small.tool.txt" | awk -v n="$small" '{print $1 / n}' | spread |
  awk '{printf "  %-34s median %.4f  (min %.4f, max %.4f)\n", "blentwick, disk flushes per file", $2, $1, $3}'
if command -v strace >/dev/null; then
  printf '  %-34s %.1f\n' "blentwick, system calls per file" "$(calls_per_file "$tool")"
fi
if [ -n "$baseline" ]; then
  ratio_line "wall / baseline" "$work/small.tool.txt" "$work/small.base.txt" 1
  cut -d' ' -f3 "$work/small.base.txt" | awk -v n="$small" '{print $1 / n}' | spread |
    awk '{printf "  %-34s median %.4f  (min %.4f, max %.4f)\n", "baseline, disk flushes per file", $2, $1, $3}'
  if command -v strace >/dev/null; then
    printf '  %-34s %.1f\n' "baseline, system calls per file" "$(calls_per_file "$baseline")"
  fi
fi
