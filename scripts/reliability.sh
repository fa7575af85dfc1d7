#!/usr/bin/env bash
# The reliability tests with large counts, and a summary of their figures:
# the fault sweep over every short byte count, the fault fixtures, hundreds
# of writers killed at random moments, and eight readers following a
# million-entry writer. Not part of CI (which runs the same tests with
# smaller counts under the "reliability" label).
#
#   BUILD_DIR       build tree (build/reliability)
#   SANITIZE=1      build with the address and undefined-behaviour sanitizers
#   CRASH_TRIALS    killed writers (1000)
#   CRASH_SEED      seed of the first trial (1000)
#   FOLLOW_ENTRIES  entries the followed writer appends (1000000)
#   JOBS            build jobs (6)
# Exits non-zero when any part fails; the logs stay in the printed directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/reliability}
jobs=${JOBS:-6}
trials=${CRASH_TRIALS:-1000}
seed=${CRASH_SEED:-1000}
entries=${FOLLOW_ENTRIES:-1000000}
sanitize=OFF
if [ "${SANITIZE:-0}" = 1 ]; then
  sanitize=ON
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_SANITIZE="$sanitize" \
  -DVZ_BUILD_TOOLS=OFF -DVZ_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target fault_sweep_test fault_cases_test crash_test \
  followers_test >/dev/null
bin="$build/tests/reliability"
logs=$(mktemp -d "${TMPDIR:-/tmp}/vz-reliability-logs-XXXXXX")
failed=0
results=()

# run NAME COMMAND...: runs a part, keeps its log, notes how it ended.
run() {
  local name=$1
  shift
  printf '==== %s\n' "$name"
  local start end verdict
  start=$(date +%s)
  if "$@" >"$logs/$name.log" 2>&1; then verdict=passed; else verdict=FAILED; failed=1; fi
  end=$(date +%s)
  grep -E '^\[  FAILED  \]|Failure$' "$logs/$name.log" | sort -u | head -20 || true
  results+=("$(printf '%-9s %s in %ss' "$name" "$verdict" "$((end - start))")")
}

run sweep env VZ_SWEEP_ALL_COUNTS=1 "$bin/fault_sweep_test"
run fixtures "$bin/fault_cases_test"
run crash env VZ_CRASH_TRIALS="$trials" VZ_CRASH_SEED="$seed" "$bin/crash_test"
run follow env VZ_FOLLOW_ENTRIES="$entries" VZ_FOLLOW_TIMEOUT_S=1200 "$bin/followers_test"

printf '\n==== summary (sanitizers %s; logs in %s)\n' "$sanitize" "$logs"
printf '%s\n' "${results[@]}"
awk '/^\[ figures  \] fault sweep [A-Za-z0-9]+:/ {
       runs += $7; if ($9 != 0) { bad += $9; names = names " " $6 } }
     END { printf "sweep: %d runs, %d with a violation%s\n", runs, bad,
           bad ? " (in" names ")" : "" }' "$logs/sweep.log"
grep -h '^\[ figures  \] crash:' "$logs/crash.log" | sed 's/^\[ figures  \] //'
grep -h '^\[ figures  \] followers:' "$logs/follow.log" | sed 's/^\[ figures  \] //'
exit "$failed"
