#!/usr/bin/env bash
# How long a program that opens scripts for writing waits while blentwick
# works on a slow disk: ext4 on a loop device over a FUSE file whose every
# write and flush waits DELAY_MS. Prints the longest wait of any open, and
# how many opens there were. Needs root, FUSE, libfuse3-dev and python3.
#
#   bench/slow-disk/writer-wait.sh BLENTWICK [DELAY_MS] [FILES] [KIB] [GAP_MS]
#
# The writer opens each script once, the last first, GAP_MS apart.
set -euo pipefail
# The run takes its key from standard input, as with no terminal: in a
# session of its own, which has none, it never asks one.
[ -n "${BLENTWICK_BENCH_SESSION:-}" ] || BLENTWICK_BENCH_SESSION=1 exec setsid -w bash "$0" "$@"
program=$(realpath "$1")
delay=${2:-50}
files=${3:-64}
kib=${4:-64}
gap=${5:-100}
here=$(dirname "$(realpath "$0")")

work=$(mktemp -d)
loop=
cleanup() {
  set +e
  cd /
  mountpoint -q "$work/disk" && umount "$work/disk"
  [ -n "$loop" ] && losetup -d "$loop"
  mountpoint -q "$work/fuse" && fusermount3 -u "$work/fuse"
  wait
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -o "$work/slow_file" "$here/slow_file.c" $(pkg-config --cflags --libs fuse3)
truncate -s 256M "$work/backing"
mkdir "$work/fuse" "$work/disk"
echo 0 >"$work/delay"
"$work/slow_file" "$work/backing" "$work/delay" "$work/fuse" -f &
for _ in $(seq 100); do mountpoint -q "$work/fuse" && break; sleep 0.05; done
loop=$(losetup -f --show "$work/fuse/disk")
mkfs.ext4 -q "$loop"
mount "$loop" "$work/disk"
for i in $(seq 1000 $((1000 + files - 1))); do
  head -c $((kib * 1024)) /dev/zero | tr '\0' 'x' | sed 's/xxxxxxxx/f(){a;}/g' >"$work/disk/s$i.hc"
done
sync
# Slow from here: the run's writes and syncs wait, the scripts are in place.
echo "$delay" >"$work/delay"

cd "$work/disk"
echo | "$program" >/dev/null 2>"$work/err" &
run=$!
python3 - "$run" "$gap" <<'PY'
import os, sys, time, glob
run = int(sys.argv[1])
gap = int(sys.argv[2]) / 1000

def running():
    try:
        return open(f"/proc/{run}/stat").read().split()[2] != "Z"
    except FileNotFoundError:
        return False

# The last files first, each once, spread over the run: most are opened
# while the run writes or syncs the files before them.
names = sorted(glob.glob("*.hc"), reverse=True)
longest, opens, i = 0.0, 0, 0
began = time.monotonic()
while i < len(names) and running():
    name = names[i]
    i += 1
    start = time.monotonic()
    try:
        fd = os.open(name, os.O_WRONLY | os.O_APPEND)
    except OSError:
        continue
    longest = max(longest, time.monotonic() - start)
    os.close(fd)
    opens += 1
    time.sleep(gap)
while running():
    time.sleep(0.01)
print(f"longest wait of {opens} opens: {longest * 1000:.1f} ms, "
      f"during a run of {time.monotonic() - began:.1f} s")
PY
echo "files left unchanged as in use: $(grep -c 'in use' "$work/err" || true)"
