#!/usr/bin/env bash
# Wall time of the scenario suite that runs on both drivers: the suites
# tests/CMakeLists.txt registers on the binary (kelmid_test_on_binary), run
# once on the host build and once on the built kelmid.drv under the x86
# engine, one test program after the other (no parallel jobs), best of
# RUNS runs each.
#
#   bench/scenario_wall_time.sh [BUILD] [RUNS]     (default: build 3)
#
# KELMID_DRV names another binary (default BUILD/win16/kelmid.drv).  Prints
# one line per test program and the totals; the binary's column says why it
# did not run when it could not.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-3}
drv=${KELMID_DRV:-$build/win16/kelmid.drv}

mapfile -t lines < <(sed -n 's/^kelmid_test_on_binary(\([a-z0-9]*\) "\([^"]*\)")$/\1 \2/p' \
                     "$root/tests/CMakeLists.txt")
if [ ${#lines[@]} -eq 0 ]; then
  echo "scenario_wall_time: no kelmid_test_on_binary line in tests/CMakeLists.txt" >&2
  exit 1
fi

calc() { awk "BEGIN { print $1 }"; }

# Best wall time of $runs runs of one test program, in seconds, and "ok" or
# "failures" (a run with failing tests is still timed: the figure says how
# long the scenarios took to run, the column that they did not all pass).
best() {
  local prog=$1 filter=$2 env=$3 best="" status=ok t0 t1 t
  for _ in $(seq "$runs"); do
    t0=$(date +%s.%N)
    env $env "$prog" --gtest_filter="$filter" --gtest_brief=1 >/dev/null 2>&1 || status=failures
    t1=$(date +%s.%N)
    t=$(calc "$t1 - $t0")
    if [ -z "$best" ] || [ "$(calc "$t < $best")" = 1 ]; then best=$t; fi
  done
  echo "$best $status"
}

binary_ok=1
why=""
if [ ! -f "$drv" ]; then
  binary_ok=0; why="$drv not built (make win16)"
elif [ ! -f "$build/generated/x86_engine" ]; then
  binary_ok=0; why="this build has no x86 engine"
fi

printf '%-14s %10s %12s %8s\n' "program" "host s" "kelmid.drv s" "ratio"
host_total=0; bin_total=0; failing=""
for l in "${lines[@]}"; do
  dir=${l%% *}; filter=${l#* }
  prog=$build/tests/test_$dir
  [ -x "$prog" ] || { echo "scenario_wall_time: $prog is not built" >&2; exit 1; }
  read -r h hs < <(best "$prog" "$filter" "KELMID_DRIVER=")
  [ "$hs" = ok ] || { echo "scenario_wall_time: test_$dir fails on the host build" >&2; exit 1; }
  host_total=$(calc "$host_total + $h")
  if [ $binary_ok = 1 ]; then
    read -r b bs < <(best "$prog" "$filter" "KELMID_DRIVER=$drv")
    bin_total=$(calc "$bin_total + $b")
    [ "$bs" = ok ] || failing="$failing test_$dir"
    printf '%-14s %10.3f %12.3f %8.1f %s\n' "test_$dir" "$h" "$b" "$(calc "$b / $h")" \
      "$([ "$bs" = ok ] || echo "(some tests fail on the binary)")"
  else
    printf '%-14s %10.3f %12s\n' "test_$dir" "$h" "-"
  fi
done
if [ $binary_ok = 1 ]; then
  printf '%-14s %10.3f %12.3f %8.1f\n' "total" "$host_total" "$bin_total" "$(calc "$bin_total / $host_total")"
  [ -z "$failing" ] || echo "kelmid.drv: failing tests in:$failing"
else
  printf '%-14s %10.3f %12s\n' "total" "$host_total" "-"
  echo "kelmid.drv: not run: $why"
fi
exit 0
