#!/usr/bin/env bash
# The Windows build under Wine, on what only the Linux side of its files
# can set up or show: Unix modes, another user's files, an immutable file,
# a read-only mount, and the flushes that reach a disk.
#
# Usage: wine_files_test.sh CASE WINE BLENTWICK_EXE, WINE being the way the
# build's tests start Wine (wine-for-tests).
# CASE: modes, other-user, immutable, read-only-mount, flushes. Exits 77,
# which ctest counts as skipped, with the reason, where the case cannot run.
set -uo pipefail

case_name=$1
wine=$2
exe=$3
export WINEDEBUG=-all
# The files made here, as WINE makes the program's new files.
umask 022

work=$(mktemp -d)
mounted=()
loop=
cleanup() {
  for point in "${mounted[@]}"; do umount "$point" 2>/dev/null; done
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
  chattr -R -i "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
skip() {
  echo "skipped: $*"
  exit 77
}
need_root() { [ "$(id -u)" = 0 ] || skip "needs root to $1"; }

# Runs the program in directory $1 with $2 as standard input, as the user
# the rest of the arguments name (setpriv's), and sets status, out and err.
run_in() {
  local dir=$1 input=$2
  shift 2
  printf '%s' "$input" >"$work/in"
  chmod 644 "$work/in"
  (cd "$dir" && "$@" "$wine" "$exe" <"$work/in" >"$work/out" 2>"$work/err")
  status=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}

mode_of() { stat -c %a "$1"; }
owner_of() { stat -c %u:%g "$1"; }

# The file $1 as it was: text $2, mode $3.
expect_left_alone() {
  [ "$(cat "$1")" = "$2" ] || fail "$1 was changed: $(cat "$1")"
  [ "$(mode_of "$1")" = "$3" ] || fail "$1: mode $(mode_of "$1"), was $3"
}

# The file $1 laid out, with mode $2.
expect_laid_out() {
  [ "$(cat "$1")" = $'a\n{b\n}' ] || fail "$1 was not laid out: $(cat "$1")"
  [ "$(mode_of "$1")" = "$2" ] || fail "$1: mode $(mode_of "$1"), expected $2"
}

expect_reported() {
  grep -qxF "blentwick: $1: $2" <<<"$err" || fail "$1: expected '$2' on standard error: $err"
}

# A file's rights are kept exactly, as far as Wine shows them, or the file
# is left alone; they never widen. Wine shows a Windows program the owner's
# write bit and the others' read and write bits; a new file (0644 under
# umask 022, which WINE sets) carries those of a 0644 file alone. It shows
# no group or execute bits: those of 0664 and 0755 are a new file's
# afterwards.
modes() {
  local -a rows=(
    # mode  outcome       mode after
    "600 left-alone 600"
    "640 left-alone 640"
    "700 left-alone 700"
    "644 laid-out 644"
    "664 laid-out 644"
    "755 laid-out 644"
  )
  for row in "${rows[@]}"; do
    read -r mode outcome after <<<"$row"
    local dir="$work/m$mode"
    mkdir "$dir"
    printf 'a{b}' >"$dir/a.hc"
    chmod "$mode" "$dir/a.hc"
    run_in "$dir" $'\n'
    if [ "$outcome" = left-alone ]; then
      [ "$status" = 2 ] || fail "$mode: status $status"
      expect_left_alone "$dir/a.hc" 'a{b}' "$mode"
      expect_reported a.hc "its rights cannot be kept here: left as it is"
    else
      [ "$status" = 0 ] || fail "$mode: status $status: $err"
      expect_laid_out "$dir/a.hc" "$after"
    fi
    local widened=$((8#$(mode_of "$dir/a.hc") & ~8#$mode))
    [ "$widened" = 0 ] || fail "$mode became $(mode_of "$dir/a.hc")"
    [ "$(ls "$dir")" = a.hc ] || fail "$mode: left $(ls "$dir")"
  done

  # Under umask 002 a new file's group may write, and Wine shows no group
  # bits: a 0644 file, which looks like a new file, is left alone too. The
  # umask of a Wine process is that of its prefix's first, so a prefix of
  # its own is started under it.
  (
    export BLENTWICK_TEST_UMASK=002 BLENTWICK_TEST_WINEPREFIX="$work/prefix-umask-002"
    "$wine" wineboot --init </dev/null >/dev/null 2>&1
    for mode in 644 664; do
      dir="$work/u$mode"
      mkdir "$dir"
      printf 'a{b}' >"$dir/a.hc"
      chmod "$mode" "$dir/a.hc"
      run_in "$dir" $'\n'
      [ "$status" = 2 ] || fail "umask 002, $mode: status $status"
      expect_left_alone "$dir/a.hc" 'a{b}' "$mode"
      expect_reported a.hc "its rights cannot be kept here: left as it is"
      [ "$(ls "$dir")" = a.hc ] || fail "umask 002, $mode: left $(ls "$dir")"
    done
    WINEPREFIX=$BLENTWICK_TEST_WINEPREFIX wineserver -k 2>/dev/null
    exit $((failures > 0))
  ) || failures=$((failures + 1))
}

# Another Unix user, with a Wine prefix of its own, in a folder of its own:
# root's files that it may not write, or whose owner a new file cannot
# have, are left as they are; one with no brace needs no change at all.
other_user() {
  need_root "act as another user"
  local user=4001
  local home="$work/home"
  mkdir -p "$home" "$work/theirs"
  chown "$user:$user" "$home" "$work/theirs"
  chmod 755 "$work"
  local as=(env HOME="$home" BLENTWICK_TEST_WINEPREFIX="$home/.wine" setpriv --reuid=$user
    --regid=$user --clear-groups)
  # Copies of the program and of the way Wine is started that the user may
  # reach: the build's own directory may be closed to it.
  cp "$exe" "$work/blentwick.exe"
  cp "$wine" "$work/wine"
  chmod 755 "$work/blentwick.exe" "$work/wine"
  exe=$work/blentwick.exe
  wine=$work/wine
  "${as[@]}" "$wine" wineboot --init </dev/null >/dev/null 2>&1
  local dir="$work/theirs"
  printf 'a{b}' >"$dir/mine.hc"
  chown "$user:$user" "$dir/mine.hc"
  printf 'a{b}' >"$dir/root-0644.hc"
  printf 'a{b}' >"$dir/root-0666.hc"
  printf 'a b' >"$dir/root-plain.hc"
  chmod 644 "$dir/root-0644.hc" "$dir/root-plain.hc"
  chmod 666 "$dir/root-0666.hc"
  run_in "$dir" $'\n' "${as[@]}"
  [ "$status" = 2 ] || fail "status $status: $err"
  expect_laid_out "$dir/mine.hc" 644
  [ "$(owner_of "$dir/mine.hc")" = "$user:$user" ] || fail "mine.hc: owner $(owner_of "$dir/mine.hc")"
  expect_left_alone "$dir/root-0644.hc" 'a{b}' 644
  expect_reported root-0644.hc "no permission to write it: left as it is"
  expect_left_alone "$dir/root-0666.hc" 'a{b}' 666
  expect_reported root-0666.hc "its rights cannot be kept here: left as it is"
  expect_left_alone "$dir/root-plain.hc" 'a b' 644
  for name in root-0644.hc root-0666.hc root-plain.hc; do
    [ "$(owner_of "$dir/$name")" = 0:0 ] || fail "$name: owner $(owner_of "$dir/$name")"
  done
  [ "$(wc -l <<<"$err")" = 2 ] || fail "expected two problems: $err"
  grep -q "2 files left unchanged" <<<"$out" || fail "summary: $out"
}

# An immutable file, which not even root may write: Wine shows nothing of
# it until the rename, which it refuses. The file stays as it was.
immutable() {
  need_root "make a file immutable"
  local dir="$work/d"
  mkdir "$dir"
  printf 'a{b}' >"$dir/fixed.hc"
  printf 'a{b}' >"$dir/free.hc"
  chattr +i "$dir/fixed.hc" 2>/dev/null || skip "this file system keeps no immutable flag"
  run_in "$dir" $'\n'
  [ "$status" = 2 ] || fail "status $status: $err"
  expect_left_alone "$dir/fixed.hc" 'a{b}' 644
  grep -q "^blentwick: fixed.hc: " <<<"$err" || fail "fixed.hc not reported: $err"
  expect_laid_out "$dir/free.hc" 644
  [ "$(ls "$dir" | tr '\n' ' ')" = "fixed.hc free.hc " ] || fail "left $(ls "$dir")"
}

# A folder on a read-only mount is refused before the banner, and no key
# is read: the byte on standard input is still there afterwards.
read_only_mount() {
  need_root "mount a file system"
  local dir="$work/ro"
  mkdir "$dir"
  mount -t tmpfs -o size=1m tmpfs "$dir" || skip "cannot mount a tmpfs here"
  mounted+=("$dir")
  printf 'a{b}' >"$dir/a.hc"
  mount -o remount,ro "$dir" || skip "cannot make a tmpfs read-only here"
  printf 'k' >"$work/key"
  (cd "$dir" && {
    "$wine" "$exe" >"$work/out" 2>"$work/err"
    echo $? >"$work/status"
    head -c 1 >"$work/left"
  } <"$work/key")
  [ "$(cat "$work/status")" = 2 ] || fail "status $(cat "$work/status")"
  [ ! -s "$work/out" ] || fail "standard output: $(cat "$work/out")"
  grep -q "^blentwick: ro: cannot create files in the directory: " "$work/err" ||
    fail "standard error: $(cat "$work/err")"
  [ "$(cat "$work/left")" = k ] || fail "the key was read"
  [ "$(cat "$dir/a.hc")" = 'a{b}' ] || fail "a.hc was changed"
}

# Each new text is flushed to the disk before its rename: the disk under
# the folder (ext4 on a loop device, with no commit of its own for five
# minutes and no flush at a rename) sees at least one flush a file.
flushes() {
  need_root "make a loop device"
  truncate -s 64M "$work/disk.img"
  mkfs.ext4 -q -F "$work/disk.img" || skip "cannot make an ext4 file system here"
  loop=$(losetup -f --show "$work/disk.img") || skip "cannot make a loop device here"
  mkdir "$work/disk"
  mount -o noauto_da_alloc,commit=300 "$loop" "$work/disk" || skip "cannot mount ext4 here"
  mounted+=("$work/disk")
  local count=5
  for i in $(seq $count); do printf 'a{b}' >"$work/disk/s$i.hc"; done
  sync
  local stat=/sys/block/$(basename "$loop")/stat
  local before
  before=$(awk '{print $16}' "$stat")
  run_in "$work/disk" $'\n'
  local after
  after=$(awk '{print $16}' "$stat")
  [ "$status" = 0 ] || fail "status $status: $err"
  for i in $(seq $count); do expect_laid_out "$work/disk/s$i.hc" 644; done
  [ $((after - before)) -ge $count ] || fail "$((after - before)) flushes for $count files"
}

case $case_name in
  modes) modes ;;
  other-user) other_user ;;
  immutable) immutable ;;
  read-only-mount) read_only_mount ;;
  flushes) flushes ;;
  *)
    echo "no case $case_name"
    exit 2
    ;;
esac
[ "$failures" = 0 ]
