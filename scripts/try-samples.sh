#!/bin/sh
# Builds blentwick and runs it on a copy of the bundled sample scripts, so the
# first try touches none of your own files. At a terminal it asks for the
# key there; with none, standard input answers it.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
echo "== building blentwick in build/install (some seconds the first time)"
cmake --preset install >/dev/null
cmake --build --preset install --target blentwick
copy=$(mktemp -d)
cp "$here"/samples/*.hc "$copy"
echo "== before (copies in $copy)"
for f in "$copy"/*.hc; do echo "-- $(basename "$f")"; cat "$f"; done
echo "== running blentwick there: any key but ESC goes on"
(cd "$copy" && echo | "$here/build/install/blentwick") || true
echo "== after"
for f in "$copy"/*.hc; do echo "-- $(basename "$f")"; cat "$f"; done
echo "== the copies stay in $copy for a closer look; remove them with: rm -r $copy"
