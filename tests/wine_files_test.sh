#!/usr/bin/env bash
# The Windows build under Wine, on what only the Linux side of its files
# can set up or show: Unix modes and umasks, a default ACL, another user's
# files, an immutable file, an append-only folder, a read-only mount, a
# name on a terminal whose locale is not UTF-8, and the flushes that reach
# a disk.
#
# Usage: wine_files_test.sh CASE WINE BLENTWICK_EXE, WINE being the way the
# build's tests start Wine (wine-for-tests).
# CASE: modes, groups, umasks, default-acl, other-user, immutable, append-only,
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

# A file's rights are kept exactly, or the file is left as it is. Wine
# shows a Windows program the owner's read and write bits and the others'
# (for Everyone), no group, execute, set-id or sticky bits: it gives a new
# text the owner's and the others' bits, and the others' to its group. A
# file whose mode is not of that kind is left alone, as Linux shows it.
modes() {
  local -a rows=(
    # mode  kept
    "600 yes"
    "644 yes"
    "666 yes"
    "640 no"
    "664 no"
    "700 no"
    "755 no"
    "604 no"
    "2644 no"
    "4600 no"
  )
  for row in "${rows[@]}"; do
    read -r mode kept <<<"$row"
    local dir="$work/m$mode"
    mkdir "$dir"
    printf 'a{b}' >"$dir/a.hc"
    chmod "$mode" "$dir/a.hc"
    run_in "$dir" $'\n'
    if [ "$kept" = yes ]; then
      [ "$status" = 0 ] || fail "$mode: status $status: $err"
      expect_laid_out "$dir/a.hc" "$mode"
    else
      [ "$status" = 2 ] || fail "$mode: status $status"
      expect_left_alone "$dir/a.hc" 'a{b}' "$mode"
      expect_reported a.hc "its rights cannot be kept here: left as it is"
    fi
    [ "$(ls -A "$dir")" = a.hc ] || fail "$mode: left $(ls -A "$dir")"
  done
}

# No Windows call shows a Linux group: a new text gets the process's, or
# the folder's where that has the set-group-ID bit, and a file of another
# group is left as it is.
groups() {
  need_root "give files another group"
  local dir="$work/g"
  mkdir "$dir"
  printf 'a{b}' >"$dir/own.hc"
  printf 'a{b}' >"$dir/shared.hc"
  chgrp 100 "$dir/shared.hc"
  run_in "$dir" $'\n'
  [ "$status" = 2 ] || fail "status $status: $err"
  expect_laid_out "$dir/own.hc" 644
  expect_left_alone "$dir/shared.hc" 'a{b}' 644
  expect_reported shared.hc "could not keep its owner and group"
  [ "$(owner_of "$dir/shared.hc")" = 0:100 ] || fail "shared.hc: owner $(owner_of "$dir/shared.hc")"

  local sgid="$work/sgid"
  mkdir "$sgid"
  chgrp 100 "$sgid"
  chmod 2755 "$sgid"
  printf 'a{b}' >"$sgid/folders.hc"
  printf 'a{b}' >"$sgid/roots.hc"
  chgrp 0 "$sgid/roots.hc"
  run_in "$sgid" $'\n'
  [ "$status" = 2 ] || fail "set-group-ID folder: status $status: $err"
  expect_laid_out "$sgid/folders.hc" 644
  [ "$(owner_of "$sgid/folders.hc")" = 0:100 ] || fail "folders.hc: owner $(owner_of "$sgid/folders.hc")"
  expect_left_alone "$sgid/roots.hc" 'a{b}' 644
  expect_reported roots.hc "could not keep its owner and group"
  [ "$(owner_of "$sgid/roots.hc")" = 0:0 ] || fail "roots.hc: owner $(owner_of "$sgid/roots.hc")"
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

# A folder whose default ACL gives another user every right: Wine can
# give a new text no ACL entry, nor take away what the default gives it,
# so a file with an ACL of its own, and one without that the folder's
# would give entries, are left as they are.
default_acl() {
  need_root "act as another user"
  command -v setfacl >/dev/null || skip "no setfacl (the acl package)"
  local dir="$work/acl"
  mkdir "$dir"
  chmod 755 "$work"
  setfacl -d -m u:4001:rwx "$dir" 2>/dev/null || skip "no ACLs on this file system"
  printf 'a{b}' >"$dir/inherited.hc"
  printf 'a{b}' >"$dir/plain.hc"
  setfacl -b "$dir/plain.hc"
  chmod 644 "$dir/inherited.hc" "$dir/plain.hc"
  local acl_before
  acl_before=$(getfacl -c "$dir/inherited.hc")
  run_in "$dir" $'\n'
  [ "$status" = 2 ] || fail "status $status: $err"
  for name in inherited.hc plain.hc; do
    expect_left_alone "$dir/$name" 'a{b}' 644
    expect_reported "$name" "its rights cannot be kept here: left as it is"
  done
  [ "$(getfacl -c "$dir/inherited.hc")" = "$acl_before" ] || fail "inherited.hc: its ACL changed"
  [ -z "$(getfacl -cs "$dir/plain.hc")" ] || fail "plain.hc: it was given an ACL"
  [ "$(ls -A "$dir" | tr '\n' ' ')" = "inherited.hc plain.hc " ] || fail "left $(ls -A "$dir")"

  # While a new text is written, it is open to no one else: watched on a
  # file large enough to be seen at work, under a umask that lets the group
  # write.
  local big="$work/big"
  mkdir "$big"
  yes 'a{b};' | head -c 64M >"$big/big.hc"
  chmod 600 "$big/big.hc"
  (while [ ! -e "$work/done" ]; do stat -c %a "$big/temp.fil" 2>/dev/null; done >"$work/seen") &
  local watcher=$!
  BLENTWICK_TEST_UMASK=002 run_in "$big" $'\n'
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
# it is shown escaped; in a UTF-8 locale, as it is. Names that such a
# locale cannot give a Windows program at all, and names that Windows
# takes for a device or a stream, are left as they are, each reported by
# its Linux name.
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

  local hidden="$work/hidden"
  mkdir "$hidden"
  local -a unseen=($'x\u202ey.hc' $'z\u200bw.hc' $'\U0001F600.hc' $'cafe\u0301.hc')
  local -a misread=(a:b.hc aux.hc COM1.hc nul.txt.hc)
  for name in plain.hc "${unseen[@]}" "${misread[@]}"; do printf 'a{b}' >"$hidden/$name"; done
  for locale in C C.UTF-8; do
    LANG=$locale LC_ALL=$locale run_in "$hidden" $'\n'
    [ "$status" = 2 ] || fail "$locale: status $status: $err"
    expect_laid_out "$hidden/plain.hc" 644
    printf 'a{b}' >"$hidden/plain.hc"
    for name in "${misread[@]}"; do
      expect_left_alone "$hidden/$name" 'a{b}' 644
      expect_reported "$name" "Windows takes its name for a device's, or a stream's (after ':'): left as it is"
    done
    if [ "$locale" = C ]; then
      local shown=('x\u{202e}y.hc' 'z\u{200b}w.hc' $'\U0001F600.hc' $'cafe\u0301.hc')
      for i in "${!unseen[@]}"; do
        expect_left_alone "$hidden/${unseen[$i]}" 'a{b}' 644
        expect_reported "${shown[$i]}" "under Wine, in this locale, its name cannot be given to a Windows program: left as it is"
      done
    else
      for name in "${unseen[@]}"; do
        expect_laid_out "$hidden/$name" 644
        printf 'a{b}' >"$hidden/$name"
      done
    fi
    local count=$((${#unseen[@]} + ${#misread[@]} + 1))
    grep -q "^$count total files" <<<"$out" || fail "$locale: summary: $out"
    [ "$(ls -A "$hidden" | wc -l)" = "$count" ] || fail "$locale: left $(ls -A "$hidden")"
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
  groups) groups ;;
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
