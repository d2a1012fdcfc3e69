#!/usr/bin/env bash
# A dialog procedure or an interrupt handler without its linkage macro must
# not compile in the Win16 build: compiles tests/win16/unmarked_procedures.cpp
# three times with the driver's compiler flags and expects the marked one to
# compile and each unmarked one to fail.  Needs $WATCOM.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export PATH=$WATCOM/binl64:$PATH INCLUDE=$WATCOM/h:$WATCOM/h/win
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
compile() {
  wpp -q -bt=windows -ml -zW -bd -zu -s -za0x -wcd=726 "-i=$root" "-i=$root/platform/win16/sdk" \
      "$@" "-fo=$tmp/x.obj" "$root/tests/win16/unmarked_procedures.cpp" > "$tmp/log" 2>&1
}
status=0
if ! compile; then
  echo "FAIL: the marked procedures do not compile:"; cat "$tmp/log"; status=1
fi
for which in UNMARKED_DIALOG UNMARKED_ISR; do
  if compile "-d$which"; then
    echo "FAIL: $which compiled; a procedure without its macro must be refused"; status=1
  else
    echo "ok: $which refused: $(grep -m1 'Error!' "$tmp/log")"
  fi
done
exit $status
