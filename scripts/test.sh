#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, the sanitizer
# build (address + undefined behaviour), the fuzzers for a bounded time, and
# the install/package checks. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}

bash scripts/install-deps.sh

step() { printf '\n==== %s\n' "$*"; }

step "build and test (RelWithDebInfo)"
cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/ci -j"$jobs"
ctest --test-dir build/ci -j"$jobs" --output-on-failure --timeout 600

step "build and test under address and undefined-behaviour sanitizers"
cmake -S . -B build/ci-asan -DCMAKE_BUILD_TYPE=Debug -DVZ_SANITIZE=ON -DVZ_BUILD_BENCH=OFF >/dev/null
cmake --build build/ci-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/ci-asan -j"$jobs" --output-on-failure --timeout 900

step "fuzz for ${fuzz_seconds}s per target"
CC=clang CXX=clang++ cmake -S . -B build/ci-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZ_FUZZ=ON \
  -DVZ_BUILD_BENCH=OFF >/dev/null
fuzzers=(index_fuzz ts_fuzz cut_fuzz)
cmake --build build/ci-fuzz -j"$jobs" --target "${fuzzers[@]}"
for target in "${fuzzers[@]}"; do
  corpus_name=${target%_fuzz}
  work=$(mktemp -d)
  cp -r "fuzz/corpus/${corpus_name}/." "$work/"
  binary=$(find build/ci-fuzz -type f -name "$target" -perm -u+x | head -n 1)
  echo "fuzzing $target from $(ls "$work" | wc -l) seeds"
  "$binary" -max_total_time="$fuzz_seconds" -max_len=65536 -print_final_stats=1 "$work" \
    2>&1 | tail -n 12
  rm -rf "$work"
done

if [ -x scripts/check_install.sh ]; then
  step "install, pkg-config, CMake package and .deb"
  bash scripts/check_install.sh
fi

step "all tests passed"
