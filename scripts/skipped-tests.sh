#!/bin/sh
# Prints each test that the last ctest run in BUILD_DIR skipped, and the
# reason it gave: GoogleTest's skip message, or a script's "skipped: ..."
# line.
# Usage: sh scripts/skipped-tests.sh BUILD_DIR
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $3; next }
  reason_follows { print "skipped " name ": " $0; reason_follows = 0; next }
  /: Skipped$/ { reason_follows = 1; next }
  /^skipped: / { print "skipped " name ": " substr($0, 10) }
' "$log"
