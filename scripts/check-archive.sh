#!/bin/sh
# Checks what the Linux .tar.gz holds: the README and the licence on top,
# the program and its documents, and nothing that only the .deb wants.
# Usage: sh scripts/check-archive.sh ARCHIVE
set -eu
listing=$(tar tzf "$1")
top=$(printf '%s\n' "$listing" | head -n 1 | cut -d/ -f1)
status=0
for file in README.md LICENSE bin/blentwick share/man/man1/blentwick.1.gz \
  share/doc/blentwick/README.md share/doc/blentwick/internals.md \
  share/doc/blentwick/copyright share/doc/blentwick/changelog.gz; do
  if ! printf '%s\n' "$listing" | grep -qxF "$top/$file"; then
    echo "$1: no $top/$file" >&2
    status=1
  fi
done
if printf '%s\n' "$listing" | grep -q lintian; then
  echo "$1: holds lintian's overrides, which only the .deb wants" >&2
  status=1
fi
exit $status
