#!/usr/bin/env bash
# Builds mpegidx and runs it on the sample recording that ships with the repo:
# index it, summarise the index, list its first entries, seek into it, check
# it against the stream and write an HLS playlist of byte ranges.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/fetch-hlsjs.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DVZ_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" --target mpegidx >/dev/null
mpegidx=$(find build/demo -type f -name mpegidx -perm -u+x | head -n 1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/streams/sample.ts "$work/sample.ts"

set -x
"$mpegidx" index "$work/sample.ts"
"$mpegidx" info "$work/sample.idx"
"$mpegidx" dump "$work/sample.idx" | head -n 8
"$mpegidx" seek "$work/sample.idx" --time 0:00:02.000
"$mpegidx" seek "$work/sample.idx" --ms 1000 --json
"$mpegidx" seek "$work/sample.idx" --ms 1000 --mode before
"$mpegidx" verify "$work/sample.idx" "$work/sample.ts"
"$mpegidx" hls "$work/sample.idx"
cat "$work/sample.m3u8"
