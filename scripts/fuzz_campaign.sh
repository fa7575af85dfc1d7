#!/usr/bin/env bash
# A long fuzzing run: builds the libFuzzer targets (clang, -DVZ_FUZZ=ON), runs
# each target on all cores at once, starting from its checked-in corpus, then
# merges what the workers found into fuzz/corpus/<name>: only inputs that add
# coverage are added (-merge=1), and the files already there (seeds and
# regression inputs) stay. Prints per target the executions, executions per
# second, coverage and any crash found.
#
#   scripts/fuzz_campaign.sh [--runs N | --seconds S] [--jobs J] [--into DIR] [TARGET...]
#
#   --runs N     executions per target, shared among the workers (default 10000000)
#   --seconds S  instead: wall time per target
#   --jobs J     parallel workers (default: all cores, nproc)
#   --into DIR   merge into DIR/<name> instead of fuzz/corpus/<name> (a trial
#                run that must not touch the checked-in corpus)
#   TARGET       index_fuzz, ts_fuzz, cut_fuzz (default all three)
#
# Exits 1 when a target crashed, leaked, timed out or ran out of memory; the
# inputs that did are kept under build/fuzz-campaign/work/<target>/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

runs=10000000
seconds=""
jobs=$(nproc)
into="$root/fuzz/corpus"
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --into) into=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    -h | --help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz_campaign: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ "${#targets[@]}" -gt 0 ] || targets=(index_fuzz ts_fuzz cut_fuzz)

# The same limits as the bounded run of scripts/test.sh.
max_len=65536
build="$root/build/fuzz-campaign"

echo "== building ${targets[*]} (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_FUZZ=ON \
  -DVZ_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >/dev/null

# stat NAME LOG...: the values of libFuzzer's final "stat::NAME" lines.
stat_values() {
  local name=$1
  shift
  sed -n "s/^stat::$name: *//p" "$@"
}
sum() { awk '{ s += $1 } END { print s + 0 }'; }

# coverage BINARY DIR ARTIFACTS: "cov ft" of the corpus in DIR, from a pass
# without mutation ("? ?" when an input of it crashes).
coverage() {
  local counts
  counts=$("$1" -runs=0 -max_len="$max_len" -artifact_prefix="$3/" "$2" 2>&1 |
    sed -n 's/.*INITED cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p' | tail -n 1)
  echo "${counts:-? ?}"
}

failed=0
summary=()
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  binary="$build/fuzz/$target"
  [ -x "$binary" ] || { echo "fuzz_campaign: no fuzz target $target" >&2; exit 2; }
  work="$build/work/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  # A trial directory starts as the checked-in corpus, so that it ends as the
  # real run would leave fuzz/corpus/<name>.
  [ -d "$into/$name" ] || cp -r "$root/fuzz/corpus/$name" "$into/$name"
  cp -r "$root/fuzz/corpus/$name/." "$work/corpus/"
  read -r cov_before ft_before <<<"$(coverage "$binary" "$work/corpus" "$work/artifacts")"

  limit=(-runs=$(((runs + jobs - 1) / jobs)))
  what="$runs executions"
  if [ -n "$seconds" ]; then
    limit=(-max_total_time="$seconds")
    what="${seconds}s"
  fi
  echo "== $target: $what on $jobs workers, from $(ls "$work/corpus" | wc -l) inputs"
  started=$SECONDS
  # Each worker logs to fuzz-N.log in the directory it runs in; all share
  # the corpus directory and pick up each other's finds.
  (cd "$work" && "$binary" -jobs="$jobs" -workers="$jobs" "${limit[@]}" -max_len="$max_len" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/corpus" >"$work/driver.log" 2>&1) || true
  elapsed=$((SECONDS - started))
  logs=("$work"/fuzz-*.log)
  executions=$(stat_values number_of_executed_units "${logs[@]}" | sum)
  rate=$((executions / (elapsed > 0 ? elapsed : 1)))

  before=$(ls "$into/$name" | wc -l)
  "$binary" -merge=1 -max_len="$max_len" -artifact_prefix="$work/artifacts/" "$into/$name" \
    "$work/corpus" >"$work/merge.log" 2>&1 || true
  added=$(($(ls "$into/$name" | wc -l) - before))
  read -r cov_after ft_after <<<"$(coverage "$binary" "$into/$name" "$work/artifacts")"

  artifacts=$(find "$work/artifacts" -type f | wc -l)
  echo "   executions $executions in ${elapsed}s: $rate exec/s ($jobs workers)"
  echo "   coverage: cov $cov_before -> $cov_after, features $ft_before -> $ft_after;" \
    "$added inputs merged into $into/$name"
  result=clean
  if [ "$artifacts" -gt 0 ]; then
    failed=1
    result="$artifacts FINDINGS in $work/artifacts"
    find "$work/artifacts" -type f | sed 's/^/   found: /'
    grep -h -m 3 -E "^==[0-9]+==ERROR|invariant broken|SUMMARY" "${logs[@]}" | sed 's/^/   /' || true
  fi
  summary+=("$(printf '%-10s %12s execs %8s exec/s  cov %5s  ft %6s  %s' "$target" \
    "$executions" "$rate" "$cov_after" "$ft_after" "$result")")
done

echo
echo "== fuzz campaign"
printf '  %s\n' "${summary[@]}"
exit "$failed"
