#!/usr/bin/env bash
# Makes the test streams for mpegidx with ffmpeg: a few seconds each of
# lavfi testsrc video and sine audio, small enough to build at test time.
#   make_streams.sh OUTDIR
#   make_streams.sh --sample FILE   (the small sample committed as sample.ts)
# Exits 77 (skipped) without ffmpeg.
set -euo pipefail

out=${1:?usage: make_streams.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v ffmpeg >/dev/null; then
  echo "ffmpeg not found: stream tests skipped" >&2
  exit 77
fi

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }

if [ "$out" = "--sample" ]; then
  ff -f lavfi -i "testsrc=size=320x240:rate=25:duration=6" -f lavfi -i "sine=duration=6" \
    -c:v libx264 -preset veryfast -g 50 -bf 2 -b:v 200k -c:a aac -b:a 32k "${2:?sample file}"
  exit 0
fi
mkdir -p "$out"

seconds=4
size=320x240
rate=25
video="testsrc=size=${size}:rate=${rate}:duration=${seconds}"
audio="sine=frequency=440:sample_rate=48000:duration=${seconds}"
# 2^33 ticks of 90 kHz are 95443.72 s: an offset this close wraps the PTS
# inside the stream.
wrap_offset=95441
lavfi_in() { echo -f lavfi -i "$video" -f lavfi -i "$audio"; }

# shellcheck disable=SC2046
{
  ff $(lavfi_in) -c:v libx264 -preset veryfast -g 25 -bf 0 -c:a aac -b:a 64k "$out/h264.ts"
  ff $(lavfi_in) -c:v libx264 -preset fast -g 25 -bf 3 -c:a aac -b:a 64k "$out/h264_bframes.ts"
  # Open GOPs: non-IDR I pictures marked by recovery-point SEI.
  ff $(lavfi_in) -c:v libx264 -preset fast -g 25 -bf 2 -x264-params open-gop=1 \
    -c:a aac -b:a 64k "$out/h264_open_gop.ts"
  ff $(lavfi_in) -c:v mpeg2video -g 12 -bf 2 -q:v 4 -c:a mp2 -b:a 128k "$out/mpeg2.ts"
  # Opus: several access units per PES.
  ff $(lavfi_in) -c:v libx264 -preset veryfast -g 25 -bf 0 -c:a libopus -b:a 64k "$out/h264_opus.ts"
  ff $(lavfi_in) -c:v libx265 -preset ultrafast -x265-params keyint=25:log-level=error \
    -c:a aac -b:a 64k "$out/hevc.ts"
  ff $(lavfi_in) -c:v libx264 -preset veryfast -g 25 -bf 2 -c:a aac -b:a 64k \
    -output_ts_offset "$wrap_offset" "$out/wrap.ts"
  ff $(lavfi_in) -c:v libx264 -preset veryfast -g 25 -bf 0 -c:a aac -b:a 64k \
    -mpegts_m2ts_mode 1 "$out/h264.m2ts"
  # Two programs, the first with MPEG-2 video, the second with H.264.
  ff $(lavfi_in) -f lavfi -i "testsrc2=size=${size}:rate=${rate}:duration=${seconds}" \
    -map 0:v -map 1:a -map 2:v -c:v:0 mpeg2video -g:v:0 12 -c:v:1 libx264 -preset veryfast -g:v:1 25 \
    -c:a mp2 -program title=one:st=0:st=1 -program title=two:st=2 "$out/two_programs.ts"
}

# Two recordings with unrelated timelines, joined by plain cat.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# shellcheck disable=SC2046
ff $(lavfi_in) -c:v libx264 -preset veryfast -g 25 -bf 0 -c:a aac -b:a 64k \
  -output_ts_offset 3000 "$tmp/a.ts"
# shellcheck disable=SC2046
ff $(lavfi_in) -c:v libx264 -preset veryfast -g 25 -bf 0 -c:a aac -b:a 64k "$tmp/b.ts"
cat "$tmp/a.ts" "$tmp/b.ts" >"$out/joined.ts"

# No video at all.
# shellcheck disable=SC2046
ff $(lavfi_in) -vn -c:a mp2 "$out/audio_only.ts"

# Keyframes without the random_access_indicator.
python3 "$here/strip_rai.py" "$out/h264_bframes.ts" "$out/no_rai.ts"

# Open GOPs with leading pictures: B pictures after each recovery point in
# decode order that are shown before it.
# shellcheck disable=SC2046
ff $(lavfi_in) -c:v libx264 -preset fast \
  -x264-params open-gop=1:keyint=24:min-keyint=24:scenecut=0:bframes=3 -c:a aac -b:a 64k \
  "$out/h264_leading.ts"
ff -i "$out/h264_leading.ts" -map 0 -c copy -mpegts_m2ts_mode 1 "$out/h264_leading.m2ts"
# The same with CAVLC and interlaced coding, whose slice headers differ.
# shellcheck disable=SC2046
ff $(lavfi_in) -c:v libx264 -preset fast \
  -x264-params open-gop=1:keyint=24:min-keyint=24:scenecut=0:bframes=3:cabac=0:interlaced=1 \
  -c:a aac -b:a 64k "$out/h264_open_gop_cavlc.ts"

# A time-base change in the middle of a GOP, as broadcasts have.
python3 "$here/rebase_time.py" "$out/h264.ts" "$out/h264_timebase.ts"

# Video PES packets that do not start at pictures: each opens with the tail
# of the picture before.
python3 "$here/misalign_pes.py" "$out/h264.ts" "$out/h264_misaligned.ts"
python3 "$here/misalign_pes.py" "$out/mpeg2.ts" "$out/mpeg2_misaligned.ts"

# The video moving to another PID halfway by a new PMT version, as
# broadcasters do: 8 s, the first 4 on PID 0x100, the rest on 0x200.
ff -f lavfi -i "testsrc=size=${size}:rate=${rate}:duration=8" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=8" \
  -c:v libx264 -preset veryfast -g 25 -bf 0 -c:a aac -b:a 64k -mpegts_flags pat_pmt_at_frames \
  "$tmp/move.ts"
python3 "$here/move_video_pid.py" "$tmp/move.ts" "$out/pid_move.ts"
# The same move where the recordings joined above meet: the new PID on
# another clock.
python3 "$here/move_video_pid.py" "$out/joined.ts" "$out/pid_move_joined.ts"
