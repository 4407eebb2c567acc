#!/bin/sh
# Writes the fuzz target's seed inputs into DIR, so that a short run starts
# from texts that reach every path of the filter: the samples, the same code
# with CR LF line ends, 4 KiB of blocks nested 40 deep, and runs of closing
# braces around the depths where they take ways of their own. Each input
# begins with the three bytes that the target reads first: the output
# buffer (200: one that the chunk paths take), the starting depth (signed,
# times 9) and the seed of the cut points. Usage: fuzz/make-seeds.sh DIR
set -eu
dir=$1
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$dir"
# seed NAME DEPTH_BYTE (octal) COMMAND...: the command's output, behind the
# three bytes.
seed() {
  name=$1 depth=$2
  shift 2
  { printf "\\310\\$depth\\007"; "$@"; } >"$dir/$name"
}
# The samples, again and again, to some 6 KiB.
code() { for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25; do cat "$here"/samples/*.hc; done; }
repeat() { head -c "$2" /dev/zero | tr '\0' "$1"; }
closing_runs() { printf x; repeat '}' 130; printf 'y{'; repeat '}' 130; }
seed samples 000 code
crlf_code() { code | sed 's/$/\r/'; }
seed samples-crlf 000 crlf_code
nests() { for _ in $(seq 51); do repeat '{' 40; repeat '}' 40; done; }
seed nests-4k 000 nests
seed closing-shallow 000 closing_runs
seed closing-at-400 055 closing_runs   # 45 * 9 = 405 units deep
seed closing-below-zero 377 closing_runs  # -9
