#!/usr/bin/env python3
"""`mpegidx hls` against ffmpeg's HLS client: the media playlist of a stream
decodes to exactly the stream's video frames with its video duration (with
the default target and with one keyframe interval per segment); segments
cover the file end to end within the target duration; EXT-X-MAP names one
PAT and one PMT packet; a timeline jump has a discontinuity; a move of the
video to another PID (a further stream of the index) has one too, with the
map of the new program, and each part between them decodes to its frames
(ffmpeg's HLS client skips EXT-X-DISCONTINUITY and takes no stream that
appears later, so the parts are decoded one by one); each I-frame range
decodes, behind its PAT and PMT, to one keyframe with its entry's PTS.

  hls_test.py MPEGIDX STREAM WORKDIR [--m2ts | --tables-apart]
With --m2ts the stream must be refused. With --tables-apart a null packet
is put between every PAT and the PMT right after it first, so that the
playlist must name a file of the two packets instead. Exits 77 (skipped)
without ffprobe."""
import json
import os
import re
import shutil
import subprocess
import sys

PTS_MODULUS = 1 << 33
SKIPPED = 77
PACKET = 188
NULL_PACKET = bytes([0x47, 0x1F, 0xFF, 0x10]) + bytes([0xFF] * (PACKET - 4))
SEGMENT = re.compile(r"#EXTINF:([0-9.]+),\n#EXT-X-BYTERANGE:(\d+)@(\d+)\n([^\n]+)\n")
MAP = re.compile(r'#EXT-X-MAP:URI="([^"]+)"(?:,BYTERANGE="(\d+)@(\d+)")?')


def run(args, check=True):
    result = subprocess.run(args, capture_output=True, text=True)
    if check and result.returncode != 0:
        sys.exit(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def video_frames(path, extra=(), streams="v:0"):
    """The frames of the first video stream (of all with streams="v")."""
    out = run(["ffprobe", "-v", "error", *extra, "-select_streams", streams, "-show_frames",
               "-show_entries", "frame=pts,key_frame,duration", "-of", "json", path]).stdout
    frames = json.loads(out)["frames"]
    return frames


def video_seconds(frames):
    """Frames times the frame duration: across a timeline jump too."""
    pts = sorted(int(f["pts"]) for f in frames if "pts" in f)
    step = min((b - a for a, b in zip(pts, pts[1:]) if b > a), default=0)
    return len(frames) * step / 90000.0


def playlist_duration(text):
    return sum(float(m.group(1)) for m in SEGMENT.finditer(text))


def parts(text):
    """The playlist cut at its discontinuities: one playlist each, with the
    map in force there."""
    head, _, body = text.partition("#EXT-X-MAP:")
    head = head.replace("#EXT-X-PLAYLIST-TYPE:VOD\n", "")
    pieces = ("#EXT-X-MAP:" + body).replace("#EXT-X-ENDLIST\n", "").split("#EXT-X-DISCONTINUITY\n")
    return [head + piece + "#EXT-X-ENDLIST\n" for piece in pieces]


def decoded_frames(playlist, text, moved):
    """Frames ffmpeg's HLS client decodes: of the whole playlist, or part by
    part where the video moves PID."""
    if not moved:
        return len(video_frames(playlist, ["-allowed_extensions", "ALL"]))
    count = 0
    for number, part in enumerate(parts(text)):
        path = f"{playlist}.part{number}.m3u8"
        with open(path, "w") as out:
            out.write(part)
        # ffmpeg rather than ffprobe, which fails on the stream the next
        # part's PMT (at the end of this one) announces.
        out = run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-allowed_extensions",
                   "ALL", "-i", path, "-map", "0:v:0", "-f", "framecrc", "-"]).stdout
        count += sum(1 for line in out.splitlines() if line and line[0] != "#")
    return count


def check_media(stream, playlist, expected_frames, expected_seconds, jump, moved):
    text = open(playlist).read()
    target = int(re.search(r"#EXT-X-TARGETDURATION:(\d+)", text).group(1))
    segments = SEGMENT.findall(text)
    if "#EXT-X-PLAYLIST-TYPE:VOD" not in text or not text.endswith("#EXT-X-ENDLIST\n"):
        sys.exit(f"{playlist}: a finished index must give VOD with ENDLIST")
    offset = 0
    for duration, length, start, _ in segments:
        if int(start) != offset:
            sys.exit(f"{playlist}: a segment starts at {start}, not at {offset}")
        if round(float(duration)) > target:
            sys.exit(f"{playlist}: EXTINF {duration} beyond EXT-X-TARGETDURATION {target}")
        offset += int(length)
    if offset != os.path.getsize(stream):
        sys.exit(f"{playlist}: segments end at {offset}, the stream at {os.path.getsize(stream)}")
    if ("#EXT-X-DISCONTINUITY" in text) != jump:
        sys.exit(f"{playlist}: discontinuity expected: {jump}")
    if moved and len(MAP.findall(text)) != moved + 1:
        sys.exit(f"{playlist}: {len(MAP.findall(text))} EXT-X-MAP, not one per video stream")
    count = decoded_frames(playlist, text, moved)
    if count != expected_frames:
        sys.exit(f"{playlist}: {count} frames decode, the stream has {expected_frames}")
    seconds = playlist_duration(text)
    frame = expected_seconds / expected_frames
    if abs(seconds - expected_seconds) > frame / 2 + 0.001:
        sys.exit(f"{playlist}: lasts {seconds:.3f} s, the stream's video {expected_seconds:.3f} s")
    return len(segments)


def pid_of(packet):
    return ((packet[1] & 0x1F) << 8) | packet[2]


def separate_tables(source, target):
    """Copies a 188-byte stream with a null packet after every PAT packet
    that a PSI packet of another PID follows: no PAT is next to its PMT."""
    data = open(source, "rb").read()
    out = bytearray()
    moved = 0
    for at in range(0, len(data) - PACKET + 1, PACKET):
        out += data[at:at + PACKET]
        following = data[at + PACKET:at + 2 * PACKET]
        if pid_of(data[at:at + PACKET]) == 0 and len(following) == PACKET and pid_of(following) != 0:
            out += NULL_PACKET
            moved += 1
    if moved == 0:
        sys.exit(f"{source}: no PAT to move away from its PMT")
    open(target, "wb").write(out)


def map_bytes(text, directory):
    match = MAP.search(text)
    data = open(os.path.join(directory, match.group(1)), "rb").read()
    if match.group(2) is not None:
        length, start = int(match.group(2)), int(match.group(3))
        data = data[start:start + length]
    if len(data) != 2 * PACKET or data[0] != 0x47 or data[PACKET] != 0x47:
        sys.exit(f"EXT-X-MAP: {len(data)} bytes, not one PAT and one PMT packet")
    pids = [((data[i + 1] & 0x1F) << 8) | data[i + 2] for i in (0, PACKET)]
    if pids[0] != 0:
        sys.exit(f"EXT-X-MAP: the first packet has PID {pids[0]}, not the PAT's")
    return data, pids[1]


def check_iframes(mpegidx, stream, index, playlist, workdir):
    text = open(playlist).read()
    if "#EXT-X-I-FRAMES-ONLY" not in text:
        sys.exit(f"{playlist}: no EXT-X-I-FRAMES-ONLY")
    pids = json.loads(run([mpegidx, "info", index, "--json"]).stdout)["pids"]
    keys = [e for pid in pids
            for e in map(json.loads, run([mpegidx, "dump", index, "--json", "--pid", str(pid)])
                         .stdout.split())
            if e["random_access"]]
    ranges = [(range_, map_bytes(part, os.path.dirname(playlist))[0])
              for part in parts(text) for range_ in SEGMENT.findall(part)]
    if len(ranges) != len(keys):
        sys.exit(f"{playlist}: {len(ranges)} I-frames, the index {len(keys)} keyframes")
    data = open(stream, "rb").read()
    for ((_, length, start, _), tables), key in zip(ranges, keys):
        piece = os.path.join(workdir, "iframe.ts")
        with open(piece, "wb") as out:
            out.write(tables + data[int(start):int(start) + int(length)])
        frames = video_frames(piece)
        if len(frames) != 1 or frames[0]["key_frame"] != 1:
            sys.exit(f"{playlist}: the range {length}@{start} decodes to {frames}, not one keyframe")
        if int(frames[0]["pts"]) % PTS_MODULUS != key["pts"] % PTS_MODULUS:
            sys.exit(f"{playlist}: the range {length}@{start} has PTS {frames[0]['pts']}, "
                     f"the entry {key['pts']}")
    return len(ranges)


def main():
    mpegidx, stream, workdir = sys.argv[1:4]
    m2ts = "--m2ts" in sys.argv[4:]
    apart = "--tables-apart" in sys.argv[4:]
    if shutil.which("ffprobe") is None:
        print("ffprobe not found: skipped")
        sys.exit(SKIPPED)
    name = os.path.splitext(os.path.basename(stream))[0]
    workdir = os.path.join(workdir, name + ("_m2ts" if m2ts else "") + ("_apart" if apart else ""))
    os.makedirs(workdir, exist_ok=True)
    if apart:
        separated = os.path.join(workdir, name + "_apart.ts")
        separate_tables(stream, separated)
        stream = separated
    index = os.path.join(workdir, name + ".idx")
    run([mpegidx, "index", stream, "-o", index, "--quiet"])
    if m2ts:
        result = run([mpegidx, "hls", index, "--stream", stream], check=False)
        if result.returncode != 1 or "M2TS" not in result.stderr:
            sys.exit(f"an M2TS stream must be refused clearly: {result.returncode} {result.stderr}")
        if os.path.exists(os.path.join(workdir, name + ".m3u8")):
            sys.exit("a refused stream left a playlist")
        print(f"{stream}: refused: {result.stderr.strip()}")
        return

    info = json.loads(run([mpegidx, "info", index, "--json"]).stdout)
    moved = len(info["pids"]) - 1  # moves of the video to another PID
    frames = video_frames(stream, streams="v" if moved else "v:0")
    seconds = video_seconds(frames)
    wrap = "wrap" in name  # a new section for the 2^33 wrap only
    jump = (info["sections"] > 1 and not wrap) or moved > 0
    report = []
    for target in ("6", "1"):
        playlist = os.path.join(workdir, f"{name}-{target}.m3u8")
        iframes = os.path.join(workdir, f"{name}-{target}-iframes.m3u8")
        run([mpegidx, "hls", index, "--stream", stream, "-o", playlist, "--iframes", iframes,
             "--target-duration", target, "--quiet"])
        count = check_media(stream, playlist, len(frames), seconds, jump, moved)
        text = open(playlist).read()
        map_bytes(text, workdir)
        init = os.path.splitext(os.path.basename(playlist))[0] + "-init.ts"
        named = MAP.search(text)
        if apart != (named.group(1) == init and named.group(2) is None):
            sys.exit(f"{playlist}: EXT-X-MAP {named.group(0)}; tables apart: {apart}")
        report.append(f"{count} segments of about {target} s")
    keyframes = check_iframes(mpegidx, stream, index, iframes, workdir)
    # A playlist published while the recording grew keeps its target
    # duration when it is made again.
    playlist = os.path.join(workdir, f"{name}-kept.m3u8")
    with open(playlist, "w") as earlier:
        earlier.write("#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:17\n"
                      "#EXT-X-PLAYLIST-TYPE:EVENT\n")
    run([mpegidx, "hls", index, "--stream", stream, "-o", playlist, "--quiet"])
    if "#EXT-X-TARGETDURATION:17\n" not in open(playlist).read():
        sys.exit(f"{playlist}: the target duration of the earlier EVENT playlist was not kept")
    print(f"{stream}: {len(frames)} frames, {seconds:.3f} s through {', '.join(report)}; "
          f"{keyframes} I-frames decode to their keyframes")


if __name__ == "__main__":
    main()
