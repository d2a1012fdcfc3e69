#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each one on
# its seed corpus (fuzz/corpus/<target>/) for a bounded time.  New inputs go
# to a scratch corpus, so the committed seeds stay as they are; a crash
# leaves its input in build-fuzz/artifacts/ and fails the script.
#
#   scripts/fuzz-ci.sh                  60 s per target (CI)
#   FUZZ_SECONDS=3600 scripts/fuzz-ci.sh profile   one target, one hour
#   FUZZ_JOBS=4 FUZZ_SECONDS=28800 scripts/fuzz-ci.sh  four workers each, overnight
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${FUZZ_JOBS:-1}
BUILD=${FUZZ_BUILD:-build-fuzz}
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for f in fuzz/*.cpp; do TARGETS+=("$(basename "$f" .cpp)"); done
fi

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMID_FUZZ=ON -DKELMID_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target "${TARGETS[@]/#/fuzz_}"

mkdir -p "$BUILD/artifacts"
status=0
for t in "${TARGETS[@]}"; do
  scratch="$BUILD/corpus/$t"
  mkdir -p "$scratch" "fuzz/corpus/$t"
  log="$BUILD/fuzz-$t.log"
  echo "== fuzz_$t: ${SECONDS_EACH} s x ${JOBS} job(s)"
  args=(-max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$BUILD/artifacts/$t-")
  if [ "$JOBS" -gt 1 ]; then
    args+=(-jobs="$JOBS" -workers="$JOBS")
  fi
  if "$BUILD/fuzz/fuzz_$t" "${args[@]}" "$scratch" "fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E "^stat::number_of_executed_units|^Done" "$log" | tail -n 2 || true
  else
    echo "fuzz_$t FAILED; see $log and $BUILD/artifacts/"
    grep -E "invariant broken|ERROR|SUMMARY" "$log" | head -n 5 || true
    status=1
  fi
done
exit $status
