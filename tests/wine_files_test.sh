#!/usr/bin/env bash
# The Windows build under Wine, on what only the Linux side of its files
# can set up or show: Unix modes and umasks, a default ACL, another user's
# files, an immutable file, an append-only folder, a read-only mount, a
# name on a terminal whose locale is not UTF-8, and the flushes that reach
# a disk.
#
# Usage: wine_files_test.sh CASE WINE BLENTWICK_EXE, WINE being the way the
# build's tests start Wine (wine-for-tests).
# CASE: modes, umasks, default-acl, other-user, immutable, append-only,
# read-only-mount, names, flushes. Exits 77,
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

# A file's rights are kept as far as Wine shows them, and never widen but
# where Wine cannot see it. Wine shows a Windows program the owner's read
# and write bits and the others' (for Everyone), no group or execute bits:
# the new text gets the owner's and the others' bits exactly, and the
# others' for its group. So 0644 and 0600 stay as they are, 0664 and 0755
# become 0644, 0640 and 0700 become 0600; a file that others may read and
# its group may not, 0604, becomes 0644, which Wine cannot tell from a
# 0644 file.
modes() {
  local -a rows=(
    # mode  after
    "600 600"
    "640 600"
    "644 644"
    "664 644"
    "666 666"
    "700 600"
    "755 644"
    "604 644"
  )
  for row in "${rows[@]}"; do
    read -r mode after <<<"$row"
    local dir="$work/m$mode"
    mkdir "$dir"
    printf 'a{b}' >"$dir/a.hc"
    chmod "$mode" "$dir/a.hc"
    run_in "$dir" $'\n'
    [ "$status" = 0 ] || fail "$mode: status $status: $err"
    expect_laid_out "$dir/a.hc" "$after"
    local widened=$((8#$(mode_of "$dir/a.hc") & ~8#$mode))
    [ "$widened" = 0 ] || [ "$mode" = 604 ] || fail "$mode became $(mode_of "$dir/a.hc")"
    [ "$(ls -A "$dir")" = a.hc ] || fail "$mode: left $(ls -A "$dir")"
  done
}

# Wine's processes make new files by the umask of its server, the first
# of them in a prefix, and give write rights by their own: neither moves
# the rights of a rewritten file. A fresh prefix made under umask 002, and
# a server under one umask with a run under the other.
umasks() {
  export BLENTWICK_TEST_WINEPREFIX="$work/prefix-umask-002"
  BLENTWICK_TEST_UMASK=002 "$wine" wineboot --init </dev/null >/dev/null 2>&1
  local -a rows=(
    # server run
    "002 002"
    "022 002"
    "002 022"
  )
  for row in "${rows[@]}"; do
    read -r server run <<<"$row"
    WINEPREFIX=$BLENTWICK_TEST_WINEPREFIX wineserver -k 2>/dev/null
    (umask "$server" && WINEPREFIX=$BLENTWICK_TEST_WINEPREFIX wineserver -p 30)
    for mode in 644 600; do
      local dir="$work/s$server-r$run-$mode"
      mkdir "$dir"
      printf 'a{b}' >"$dir/a.hc"
      chmod "$mode" "$dir/a.hc"
      BLENTWICK_TEST_UMASK=$run run_in "$dir" $'\n'
      [ "$status" = 0 ] || fail "server $server, run $run, $mode: status $status: $err"
      expect_laid_out "$dir/a.hc" "$mode"
    done
  done
  WINEPREFIX=$BLENTWICK_TEST_WINEPREFIX wineserver -k 2>/dev/null
  unset BLENTWICK_TEST_WINEPREFIX
}

# A folder whose default ACL gives another user every right: the new text
# gives that user no more than the file gave everyone.
default_acl() {
  need_root "act as another user"
  local dir="$work/acl"
  mkdir "$dir"
  chmod 755 "$work"
  setfacl -d -m u:4001:rwx "$dir" 2>/dev/null || skip "no ACLs on this file system"
  printf 'a{b}' >"$dir/shared.hc"
  printf 'a{b}' >"$dir/private.hc"
  chmod 644 "$dir/shared.hc"
  chmod 600 "$dir/private.hc"
  run_in "$dir" $'\n'
  [ "$status" = 0 ] || fail "status $status: $err"
  expect_laid_out "$dir/shared.hc" 644
  expect_laid_out "$dir/private.hc" 600
  local as=(setpriv --reuid=4001 --regid=4001 --clear-groups)
  "${as[@]}" sh -c "printf x >>'$dir/shared.hc'" 2>/dev/null && fail "user 4001 could write shared.hc"
  "${as[@]}" cat "$dir/private.hc" >/dev/null 2>&1 && fail "user 4001 could read private.hc"
  "${as[@]}" cat "$dir/shared.hc" >/dev/null 2>&1 || fail "user 4001 could no longer read shared.hc"

  # While a new text is written, it is open to no one else: watched on a
  # file large enough to be seen at work, under a umask that lets the group
  # write.
  rm "$dir"/*.hc
  yes 'a{b};' | head -c 64M >"$dir/big.hc"
  chmod 600 "$dir/big.hc"
  (while [ ! -e "$work/done" ]; do stat -c %a "$dir/temp.fil" 2>/dev/null; done >"$work/seen") &
  local watcher=$!
  BLENTWICK_TEST_UMASK=002 run_in "$dir" $'\n'
  touch "$work/done"
  wait "$watcher"
  [ "$status" = 0 ] || fail "big.hc: status $status: $err"
  [ -s "$work/seen" ] || fail "temp.fil was never seen at work"
  local seen
  seen=$(sort -u "$work/seen" | tr '\n' ' ')
  # 0200 while it is written; the file's own mode once it is whole.
  [ "$seen" = "200 600 " ] || [ "$seen" = "200 " ] || fail "temp.fil had modes $seen"
}

# A folder that takes new files but lets none be removed (chattr +a) is
# refused before the banner, as on Linux. No Windows call shows that
# flag: the hidden file made to find out stays, and is used again by the
# next run, which is refused the same way; nothing else is left.
append_only() {
  need_root "make a folder append-only"
  local dir="$work/ao"
  mkdir "$dir"
  printf 'a{b}' >"$dir/a.hc"
  chattr +a "$dir" 2>/dev/null || skip "this file system keeps no append-only flag"
  for attempt in first second; do
    run_in "$dir" k
    [ "$status" = 2 ] || fail "$attempt run: status $status"
    [ -z "$out" ] || fail "$attempt run: standard output: $out"
    [ "$err" = "blentwick: ao: cannot replace files in the directory: it is append-only" ] ||
      fail "$attempt run: standard error: $err"
    [ "$(cat "$dir/a.hc")" = 'a{b}' ] || fail "$attempt run: a.hc was changed"
    [ "$(ls -A "$dir" | tr '\n' ' ')" = ".blentwick-probe a.hc " ] ||
      fail "$attempt run: left $(ls -A "$dir")"
  done
  chattr -a "$dir"
}

# A name outside ASCII on a terminal (a pty, as script makes it) whose
# locale is not UTF-8: Wine would strip or replace what it cannot show, so
# it is shown escaped; in a UTF-8 locale, as it is.
names() {
  command -v script >/dev/null || skip "no script(1) to give it a terminal"
  local dir="$work/names"
  mkdir "$dir"
  for locale in "" C.UTF-8; do
    printf 'a{b}' >"$dir/café.hc"
    (cd "$dir" && env -u LC_ALL -u LC_CTYPE -u LANG ${locale:+LANG=$locale} \
      script -qc "printf '\n' | '$wine' '$exe'" /dev/null >"$work/shown" 2>&1)
    local expected='Patching caf\u{e9}.hc.....'
    [ -n "$locale" ] && expected='Patching café.hc.....'
    grep -aqF "$expected" "$work/shown" || fail "locale '$locale': $(grep -a Patching "$work/shown")"
    [ "$(cat "$dir/café.hc")" = $'a\n{b\n}' ] || fail "locale '$locale': café.hc was not laid out"
  done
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
  expect_reported root-0666.hc "could not keep its owner and group"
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
  umasks) umasks ;;
  default-acl) default_acl ;;
  append-only) append_only ;;
  names) names ;;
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
