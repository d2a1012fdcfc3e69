#!/usr/bin/env bash
# After ctest: one line per skipped test with the reason the test gave
# (the first line of GTEST_SKIP's message), from ctest's log of the last run.
set -euo pipefail
log="${1:-build}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); want = 0; next }
  /: Skipped$/ { want = 1; next }
  /^\[  SKIPPED \]/ { want = 0; next }
  want && NF { sub(/^[ \t]+/, ""); reason[name] = $0; want = 0; next }
  END { for (n in reason) print "skipped: " n ": " reason[n] }
' "$log" | sort
