#!/usr/bin/env bash
# Benchmarks mpegidx cut (not run in CI): cutting a ~1 GB recording in the
# page cache, whole and as two joined ranges (also of an open-GOP stream
# whose join rewrites slice headers), against `cat IN > OUT` writing the
# same bytes (GNU cat copies inside the kernel with copy_file_range), as
# ratios of the same run (target: at most 2), and the peak RSS of the cut
# (GNU time; it must not grow with the input).
#   cut_bench.sh MPEGIDX [WORKDIR]
set -euo pipefail

mpegidx=$(realpath "${1:?usage: cut_bench.sh MPEGIDX [WORKDIR]}")
work=${2:-/tmp/mpegidx-bench}
mkdir -p "$work"
cd "$work"

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
# Wall seconds of the fastest of N runs of a shell command; before each run
# (not timed) its output is removed and dirty pages are written back, so
# that every run writes a new file on a quiet page cache.
best_of() {
  local runs=$1
  shift
  python3 - "$runs" "$@" <<'PY'
import subprocess, sys, time
runs, command, output = int(sys.argv[1]), sys.argv[2], sys.argv[3]
best = None
for _ in range(runs):
    subprocess.run(f"rm -f {output}; sync", shell=True, check=True)
    start = time.perf_counter()
    subprocess.run(command, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(f"{best:.4f}")
PY
}
ratio() { awk "BEGIN{printf \"%.2f\", $1 / ($2 > 0 ? $2 : 0.001)}"; }
rss_mb() { /usr/bin/time -f %M sh -c "$1" 2>&1 >/dev/null | tail -1 | awk '{printf "%d", $1 / 1024}'; }

# The same stream as tool_bench.sh: a noisy 720p picture, about 1 GB.
big=big.ts
if [ ! -s "$big" ]; then
  echo "making $big ..."
  ff -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=45,noise=alls=30:allf=t" \
    -f lavfi -i "sine=duration=45" -c:v libx264 -preset ultrafast -crf 8 -g 50 -c:a aac "$big"
fi
# The same picture with B pictures in open GOPs: a join at its recovery
# points rewrites the slice headers of the range after it.
open=big-open.ts
if [ ! -s "$open" ]; then
  echo "making $open ..."
  ff -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=45,noise=alls=30:allf=t" \
    -f lavfi -i "sine=duration=45" -c:v libx264 -preset ultrafast -crf 8 -g 50 -bf 3 \
    -x264-params open-gop=1 -c:a aac "$open"
fi
# A smaller one shows whether memory grows with the input.
small=small.ts
if [ ! -s "$small" ]; then
  head -c $(( $(stat -c %s "$big") / 8 / 188 * 188 )) "$big" > "$small"
fi
"$mpegidx" index "$big" --quiet
"$mpegidx" index "$small" --quiet
"$mpegidx" index "$open" --quiet
cat "$big" "$small" "$open" >/dev/null  # into the page cache

whole="$mpegidx cut $big --from 0 -o whole-cut.ts --quiet"
joined="$mpegidx cut $big --from 0:00:02 --to 0:00:20 --from 0:00:25 -o joined-cut.ts --quiet"
cut_whole_s=$(best_of 5 "$whole" whole-cut.ts)
cat_whole_s=$(best_of 5 "cat $big > cat-whole.ts" cat-whole.ts)
cut_joined_s=$(best_of 5 "$joined" joined-cut.ts)
joined_bytes=$(stat -c %s joined-cut.ts)
cp joined-cut.ts joined-copy.ts  # the same bytes, for cat to write
cat joined-copy.ts >/dev/null
cat_joined_s=$(best_of 5 "cat joined-copy.ts > cat-joined.ts" cat-joined.ts)
open_joined="$mpegidx cut $open --from 0:00:02 --to 0:00:20 --from 0:00:25 -o open-cut.ts --quiet"
cut_open_s=$(best_of 5 "$open_joined" open-cut.ts)
open_bytes=$(stat -c %s open-cut.ts)
cp open-cut.ts open-copy.ts
cat open-copy.ts >/dev/null
cat_open_s=$(best_of 5 "cat open-copy.ts > cat-open.ts" cat-open.ts)
rss_big=$(rss_mb "$whole")
rss_small=$(rss_mb "$mpegidx cut $small --from 0 -o small-cut.ts --quiet")

echo
echo "stream: $big, $(($(stat -c %s "$big") / 1048576)) MiB"
echo "cat IN > OUT                     ${cat_whole_s} s"
echo "mpegidx cut --from 0 (whole)     ${cut_whole_s} s   ($(ratio "$cut_whole_s" "$cat_whole_s") x cat; target <= 2)"
echo "cat of the $((joined_bytes / 1048576)) MiB cut          ${cat_joined_s} s"
echo "mpegidx cut, two joined ranges   ${cut_joined_s} s   ($(ratio "$cut_joined_s" "$cat_joined_s") x cat; target <= 2)"
echo "cat of the $((open_bytes / 1048576)) MiB open-GOP cut ${cat_open_s} s"
echo "mpegidx cut, joined open GOPs    ${cut_open_s} s   ($(ratio "$cut_open_s" "$cat_open_s") x cat; target <= 2)"
echo "peak RSS of mpegidx cut          ${rss_big} MiB on $(($(stat -c %s "$big") / 1048576)) MiB, ${rss_small} MiB on $(($(stat -c %s "$small") / 1048576)) MiB"
rm -f whole-cut.ts whole-cut.idx joined-cut.ts joined-cut.idx joined-copy.ts small-cut.ts small-cut.idx \
  cat-whole.ts cat-joined.ts open-cut.ts open-cut.idx open-copy.ts cat-open.ts
