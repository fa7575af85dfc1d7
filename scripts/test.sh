#!/usr/bin/env bash
# Builds everything and runs every test, each build with warnings as errors:
#   default     RelWithDebInfo with the system compiler, the whole suite
#   release     Release with gcc, the whole suite
#   clang       RelWithDebInfo with clang, the whole suite
#   sanitize    Debug under address and undefined-behaviour sanitizers
#   fuzz        every fuzz target for FUZZ_SECONDS each (clang, libFuzzer)
#   install     the install, pkg-config, CMake package and .deb checks
# Exits non-zero when anything fails; prints each step's time at the end.
#
# Environment: JOBS (parallel jobs, default nproc), FUZZ_SECONDS (default 60),
# STEPS (the steps to run, in order; default all of the above).
#
# A new step is a function step_NAME plus its name in all_steps.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}
all_steps=(default release clang sanitize fuzz install)
read -r -a steps <<<"${STEPS:-${all_steps[*]}}"

bash scripts/install-deps.sh
bash scripts/install-browser-deps.sh  # Chromium and npm packages for the serve browser test
bash scripts/fetch-hlsjs.sh          # the player of mpegidx serve, which the build takes

# configure DIR CMAKE_ARGS...: a build directory with warnings as errors.
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DVZ_WERROR=ON "$@" >/dev/null
}

# build_and_test DIR TIMEOUT CMAKE_ARGS...: configures, builds everything and
# runs the whole suite.
build_and_test() {
  local dir=$1 timeout=$2
  shift 2
  configure "$dir" "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout "$timeout"
}

step_default() {
  build_and_test build/ci 600 -DCMAKE_BUILD_TYPE=RelWithDebInfo
}

step_release() {
  CC=gcc CXX=g++ build_and_test build/ci-release 600 -DCMAKE_BUILD_TYPE=Release
}

step_clang() {
  CC=clang CXX=clang++ build_and_test build/ci-clang 600 -DCMAKE_BUILD_TYPE=RelWithDebInfo
}

step_sanitize() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build_and_test build/ci-asan 900 -DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=ON -DVZ_BUILD_BENCH=OFF
}

step_fuzz() {
  local fuzzers=(index_fuzz ts_fuzz cut_fuzz h264_slices_fuzz)
  CC=clang CXX=clang++ configure build/ci-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_FUZZ=ON \
    -DVZ_BUILD_BENCH=OFF
  cmake --build build/ci-fuzz -j"$jobs" --target "${fuzzers[@]}"
  local target corpus_name work binary
  for target in "${fuzzers[@]}"; do
    corpus_name=${target%_fuzz}
    work=$(mktemp -d)
    cp -r "fuzz/corpus/${corpus_name}/." "$work/"
    binary=$(find build/ci-fuzz -type f -name "$target" -perm -u+x | head -n 1)
    echo "fuzzing $target for ${fuzz_seconds}s from $(ls "$work" | wc -l) seeds"
    "$binary" -max_total_time="$fuzz_seconds" -max_len=65536 -print_final_stats=1 "$work" \
      2>&1 | tail -n 12
    rm -rf "$work"
  done
}

step_install() {
  bash scripts/check_install.sh
}

timings=()
for name in "${steps[@]}"; do
  if ! declare -F "step_$name" >/dev/null; then
    echo "test.sh: no step '$name' (steps: ${all_steps[*]})" >&2
    exit 2
  fi
  printf '\n==== %s\n' "$name"
  started=$SECONDS
  "step_$name"
  timings+=("$(printf '%-10s %4ds' "$name" $((SECONDS - started)))")
done

printf '\n==== all tests passed\n'
printf '  %s\n' "${timings[@]}"
