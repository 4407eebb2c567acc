#!/bin/sh
# Removes what `cmake --install BUILD_DIR` put down, as the manifest of that
# install lists it, then each folder that this left empty, up to the
# prefix itself. Names may hold spaces.
# Usage: sh scripts/uninstall.sh BUILD_DIR
set -eu
if [ $# -ne 1 ]; then
  echo "usage: sh scripts/uninstall.sh BUILD_DIR" >&2
  exit 2
fi
manifest=$1/install_manifest.txt
if [ ! -f "$manifest" ]; then
  echo "uninstall: $manifest: not found: nothing was installed from $1" >&2
  exit 2
fi

# The manifest's last line has no line break of its own.
prefix=
while IFS= read -r file || [ -n "$file" ]; do
  case $file in */bin/blentwick) prefix=${file%/bin/blentwick} ;; esac
  if [ -e "$file" ] || [ -L "$file" ]; then
    rm -f -- "$file"
    echo "removed $file"
  fi
done <"$manifest"

# Each file's folders, innermost first, while they are empty; never above
# the prefix, which holds bin/blentwick.
while IFS= read -r file || [ -n "$file" ]; do
  dir=$(dirname -- "$file")
  while [ -n "$prefix" ] && case $dir/ in "$prefix"/*) true ;; *) false ;; esac; do
    rmdir -- "$dir" 2>/dev/null || break
    echo "removed folder $dir"
    [ "$dir" = "$prefix" ] && break
    dir=$(dirname -- "$dir")
  done
done <"$manifest"
