#!/usr/bin/env bash
# Benchmarks mpegidx (not run in CI):
#   1. indexing a ~1 GB stream in the page cache, against `cat >/dev/null`
#      and against ffprobe listing the packets, as ratios of the same run;
#      then, against cat only, the same picture coded with CABAC, and a
#      broadcast-like stream (4 Mbit/s 720p High profile, x264's default
#      preset, AAC);
#   2. peak RSS of the indexing (GNU time);
#   3. seeking in the index of a 6-hour recording, against ffprobe
#      -read_intervals on the stream.
#   tool_bench.sh MPEGIDX [WORKDIR]
set -euo pipefail

mpegidx=$(realpath "${1:?usage: tool_bench.sh MPEGIDX [WORKDIR]}")
work=${2:-/tmp/mpegidx-bench}
mkdir -p "$work"
cd "$work"

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
# Wall seconds of the fastest of N runs, output discarded.
best_of() {
  local runs=$1
  shift
  python3 - "$runs" "$@" <<'PY'
import subprocess, sys, time
runs, command = int(sys.argv[1]), sys.argv[2:]
best = None
for _ in range(runs):
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(f"{best:.4f}")
PY
}
ratio() { awk "BEGIN{printf \"%.2f\", $1 / ($2 > 0 ? $2 : 0.001)}"; }
# "CAT_S INDEX_S": the median of N runs each of `cat STREAM` and of
# indexing it, taken in turns so that both see the same load (on a shared
# machine the median moves less than the fastest run).
versus_cat() {
  python3 - "$1" "$mpegidx" "$2" <<'PY'
import statistics, subprocess, sys, time
runs, mpegidx, stream = int(sys.argv[1]), sys.argv[2], sys.argv[3]
commands = [["cat", stream], [mpegidx, "index", stream, "-o", stream + ".idx", "--quiet"]]
times = [[], []]
for _ in range(runs):
    for i, command in enumerate(commands):
        start = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        times[i].append(time.perf_counter() - start)
print(f"{statistics.median(times[0]):.4f} {statistics.median(times[1]):.4f}")
PY
}

# A noisy 720p picture keeps x264 near 190 Mbit/s: about 45 s make 1 GB.
big=big.ts
if [ ! -s "$big" ]; then
  echo "making $big ..."
  ff -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=45,noise=alls=30:allf=t" \
    -f lavfi -i "sine=duration=45" -c:v libx264 -preset ultrafast -crf 8 -g 50 -c:a aac "$big"
fi
size=$(stat -c %s "$big")
cat "$big" >/dev/null  # into the page cache

read -r cat_s index_s <<<"$(versus_cat 11 "$big")"
probe_s=$(best_of 1 ffprobe -v error -select_streams v:0 -show_packets \
  -show_entries packet=pts,pos,flags -of csv "$big")
rss_kb=$(/usr/bin/time -f %M "$mpegidx" index "$big" -o big.ts.idx --quiet 2>&1 >/dev/null | tail -1)
entries=$("$mpegidx" info big.ts.idx --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["entries"])')

echo
echo "stream: $big, $((size / 1048576)) MiB, $entries entries"
echo "cat >/dev/null        ${cat_s} s"
echo "mpegidx index         ${index_s} s   ($(ratio "$index_s" "$cat_s") x cat; target <= 1.3)"
echo "ffprobe -show_packets ${probe_s} s   (mpegidx is $(ratio "$probe_s" "$index_s") x faster)"
echo "peak RSS of mpegidx   $((rss_kb / 1024)) MiB   (target < 32)"

# The same picture coded as broadcasters do (CABAC): its slice data holds
# far fewer zero bytes than the stream above, which is the harder case.
cabac=cabac.ts
if [ ! -s "$cabac" ]; then
  echo "making $cabac ..."
  ff -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=45,noise=alls=30:allf=t" \
    -f lavfi -i "sine=duration=45" -c:v libx264 -preset veryfast -crf 8 -g 50 -c:a aac "$cabac"
fi
cat "$cabac" >/dev/null
read -r cabac_cat_s cabac_index_s <<<"$(versus_cat 11 "$cabac")"
echo "CABAC stream, $(($(stat -c %s "$cabac") / 1048576)) MiB: cat ${cabac_cat_s} s, mpegidx index ${cabac_index_s} s ($(ratio "$cabac_index_s" "$cabac_cat_s") x cat)"

# As broadcasters send HD: 4 Mbit/s, x264's default preset (High profile,
# CABAC, B-frames), AAC. Per byte, far more pictures, PES packets, audio and
# table packets than above. Four minutes are coded and looped without
# re-coding (timestamps carried on) to about 1 GB.
broadcast=broadcast.ts
if [ ! -s "$broadcast" ]; then
  echo "making $broadcast ..."
  ff -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=240,noise=alls=30:allf=t" \
    -f lavfi -i "sine=duration=240" -c:v libx264 -b:v 4M -maxrate 4M -bufsize 8M -g 50 \
    -c:a aac -b:a 128k broadcast_part.ts
  ff -stream_loop 7 -i broadcast_part.ts -map 0 -c copy "$broadcast"
  rm -f broadcast_part.ts
fi
cat "$broadcast" >/dev/null
read -r broadcast_cat_s broadcast_index_s <<<"$(versus_cat 11 "$broadcast")"
echo "4 Mbit/s broadcast-like stream, $(($(stat -c %s "$broadcast") / 1048576)) MiB: cat ${broadcast_cat_s} s, mpegidx index ${broadcast_index_s} s ($(ratio "$broadcast_index_s" "$broadcast_cat_s") x cat; target <= 1.3)"

# Six hours at 2 fps in a tiny picture: a real recording's entry count
# (a keyframe every 2 s) in a small file.
long=six_hours.ts
if [ ! -s "$long" ]; then
  echo "making $long ..."
  ff -f lavfi -i "testsrc=size=64x48:rate=2:duration=21600" -c:v libx264 -preset ultrafast \
    -g 4 -an "$long"
fi
"$mpegidx" index "$long" -o six_hours.idx --quiet
targets=(0:00:10 1:00:00 2:30:00 4:00:00 5:59:00)
seek_total=0
probe_total=0
for t in "${targets[@]}"; do
  s=$(best_of 5 "$mpegidx" seek six_hours.idx --time "$t")
  p=$(best_of 3 ffprobe -v error -read_intervals "${t}%+#1" -select_streams v:0 -show_packets \
    -show_entries packet=pts,pos -of csv "$long")
  seek_total=$(awk "BEGIN{print $seek_total + $s}")
  probe_total=$(awk "BEGIN{print $probe_total + $p}")
  echo "seek $t: mpegidx ${s} s, ffprobe -read_intervals ${p} s"
done
echo "6-hour index ($(stat -c %s six_hours.idx) bytes): mpegidx seek is $(ratio "$probe_total" "$seek_total") x faster than ffprobe -read_intervals"
