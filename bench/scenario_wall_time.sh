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

# Best wall time of $runs runs of one test program, in seconds; empty when it
# failed (its last lines go to stderr).
best() {
  local prog=$1 filter=$2 env=$3 best="" t0 t1 t out
  for _ in $(seq "$runs"); do
    t0=$(date +%s.%N)
    if ! out=$(env $env "$prog" --gtest_filter="$filter" --gtest_brief=1 2>&1); then
      echo "$out" | tail -5 >&2
      return 0
    fi
    t1=$(date +%s.%N)
    t=$(calc "$t1 - $t0")
    if [ -z "$best" ] || [ "$(calc "$t < $best")" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

binary_ok=1
why=""
if [ ! -f "$drv" ]; then
  binary_ok=0; why="$drv not built (make win16)"
elif [ ! -f "$build/generated/x86_engine" ]; then
  binary_ok=0; why="this build has no x86 engine"
fi

printf '%-14s %10s %12s %8s\n' "program" "host s" "kelmid.drv s" "ratio"
host_total=0; bin_total=0
for l in "${lines[@]}"; do
  dir=${l%% *}; filter=${l#* }
  prog=$build/tests/test_$dir
  [ -x "$prog" ] || { echo "scenario_wall_time: $prog is not built" >&2; exit 1; }
  h=$(best "$prog" "$filter" "KELMID_DRIVER=")
  [ -n "$h" ] || { echo "scenario_wall_time: test_$dir failed on the host build" >&2; exit 1; }
  host_total=$(calc "$host_total + $h")
  if [ $binary_ok = 1 ]; then
    b=$(best "$prog" "$filter" "KELMID_DRIVER=$drv")
    if [ -z "$b" ]; then
      printf '%-14s %10.3f %12s\n' "test_$dir" "$h" "failed"
      binary_ok=2
      continue
    fi
    bin_total=$(calc "$bin_total + $b")
    printf '%-14s %10.3f %12.3f %8.1f\n' "test_$dir" "$h" "$b" "$(calc "$b / $h")"
  else
    printf '%-14s %10.3f %12s\n' "test_$dir" "$h" "-"
  fi
done
if [ $binary_ok = 1 ]; then
  printf '%-14s %10.3f %12.3f %8.1f\n' "total" "$host_total" "$bin_total" "$(calc "$bin_total / $host_total")"
else
  printf '%-14s %10.3f %12s\n' "total" "$host_total" "-"
  [ $binary_ok = 0 ] && echo "kelmid.drv: not run: $why"
  [ $binary_ok = 2 ] && { echo "kelmid.drv: some test program failed on the binary" >&2; exit 1; }
fi
exit 0
