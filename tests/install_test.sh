#!/usr/bin/env bash
# An install and its uninstall under prefixes whose names hold spaces: the
# uninstall removes every file the install put down and every folder that
# this left empty, and nothing of another program's.
#
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -uo pipefail

cmake=$1
build=$2
source=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Installs into $1, uninstalls, and compares what is left with the list
# of paths given after it, relative to $1, one per line.
install_and_uninstall() {
  local prefix=$1 expected=$2
  if ! "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    fail "$prefix: the install failed: $(cat "$work/install.log")"
    return
  fi
  [ -x "$prefix/bin/blentwick" ] || fail "$prefix: no bin/blentwick after the install"
  if ! sh "$source/scripts/uninstall.sh" "$build" >"$work/uninstall.log" 2>&1; then
    fail "$prefix: the uninstall failed: $(cat "$work/uninstall.log")"
  fi
  local left=""
  [ -e "$prefix" ] && left=$(cd "$prefix" && find . -mindepth 1 | sort)
  [ "$left" = "$expected" ] || fail "$prefix: left after the uninstall:
$left
expected:
$expected"
}

# A prefix of its own: nothing at all is left, the prefix neither.
install_and_uninstall "$work/my tools/blentwick 1" ""
[ -e "$work/my tools/blentwick 1" ] && fail "the prefix of its own is left behind"

# A prefix shared with another program, which keeps its files and folders,
# an empty one among them.
shared="$work/shared prefix"
mkdir -p "$shared/bin" "$shared/share/man/man1" "$shared/share/empty folder"
touch "$shared/bin/other" "$shared/share/man/man1/other.1.gz"
install_and_uninstall "$shared" "./bin
./bin/other
./share
./share/empty folder
./share/man
./share/man/man1
./share/man/man1/other.1.gz"

# Without a manifest there is nothing to remove, and it says so.
if sh "$source/scripts/uninstall.sh" "$work/never built" >/dev/null 2>"$work/err"; then
  fail "an uninstall without a manifest succeeded"
fi
grep -q "install_manifest.txt: not found" "$work/err" || fail "no manifest, said: $(cat "$work/err")"

exit $((failures > 0))
