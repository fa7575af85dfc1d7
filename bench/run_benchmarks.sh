#!/usr/bin/env bash
# Builds the benchmarks in Release (or uses the build directory given), runs
# them and repeats the summaries of the first two at the end. Arguments after the build
# directory go to both programs, e.g. --benchmark_filter=seek.
#   bench/run_benchmarks.sh [build-dir] [benchmark options...]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
if [ "$#" -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build="$1"
  shift
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVZ_BUILD_BENCH=ON \
    -DVZ_BUILD_TOOLS=OFF -DBUILD_TESTING=OFF >/dev/null
fi
type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
if [ "$type" != "Release" ]; then
  echo "warning: $build is a '${type:-default}' build; timings are meant for Release" >&2
fi
cmake --build "$build" --target writer_bench reader_bench host_bench_naive host_bench_posix bulk_bench \
  -j"${JOBS:-6}" >/dev/null

results="$build/bench-results"
mkdir -p "$results"
status=0
for program in writer_bench reader_bench; do
  if ! "$build/bench/$program" "$@" | tee "$results/$program.txt"; then
    status=1
  fi
done

# Reader costs per operation on a naive host platform and on libvzplatform.
for program in host_bench_naive host_bench_posix; do
  if ! "$build/bench/$program" | tee "$results/$program.txt"; then
    status=1
  fi
done

# Batches against stepping, in C and from Python (one and four threads).
if ! "$build/bench/bulk_bench" | tee "$results/bulk_bench.txt"; then
  status=1
fi
if ! VZMPEGINDEX_LIBRARY="$build/src" PYTHONPATH="$root/python" PYTHONDONTWRITEBYTECODE=1 \
    python3 "$root/bench/python_bench.py" | tee "$results/python_bench.txt"; then
  status=1
fi

echo
for program in writer_bench reader_bench bulk_bench python_bench; do
  sed -n '/^=== .* summary/,$p' "$results/$program.txt"
done
echo "full output: $results/"
exit "$status"
