#!/usr/bin/env python3
"""The segments `mpegidx serve` makes from the index (NAME/segments.m3u8,
NAME/SEQ.ts), against ffmpeg's HLS client: each recording's segment
playlist decodes to the recording's video frames, passed through and for
a browser that plays only H.264 and AAC (transcoded where the codecs or
recovery points need it, the leading pictures of open GOPs included); its EXTINF add up to the video's duration; each
segment is one clean program: a PAT naming only it (no NIT entry), its PMT
(AAC said to be AAC where the recording's PMT says MPEG audio),
the PMT's PIDs only, continuity counters without a gap; segments beyond the
playlist are 404; `mpegidx hls` says which recordings need serve. Without ffmpeg (MPEGIDX_FFMPEG empty) serve passes
through and the page says what is missing.

  segments_test.py MPEGIDX STREAMS WORKDIR
Exits 77 (skipped) without ffmpeg."""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "streams"))
from hls_test import video_frames, video_seconds  # noqa: E402 - beside this file
from serve_test import get, start_server, stop_server  # noqa: E402
from psi_crc import crc32  # noqa: E402 - in tests/streams

SKIPPED = 77
PACKET = 188
EXTINF = re.compile(r"#EXTINF:([0-9.]+),\n([^\n]+)\n")
BROWSER = "?plays=h264,aac"
# name in the folder: (stream, index options)
RECORDINGS = {
    "h264": ("h264.ts", []),
    "h264_bframes": ("h264_bframes.ts", []),
    "h264_open_gop": ("h264_open_gop.ts", []),
    "mpeg2": ("mpeg2.ts", []),
    "hevc": ("hevc.ts", []),
    "wrap": ("wrap.ts", []),
    "joined": ("joined.ts", []),
    "two_programs_first": ("two_programs.ts", []),
    "two_programs_second": ("two_programs.ts", ["--pid", "0x102"]),
    "no_rai": ("no_rai.ts", []),
    "h264_misaligned": ("h264_misaligned.ts", []),
    "nit_first": ("h264_bframes.ts", []),  # its PAT rewritten below
    "aac_as_mpeg": ("h264.ts", []),  # its PMT says MPEG audio for the AAC
    "pid_move": ("pid_move.ts", []),  # the video moves from PID 0x100 to 0x200
    "pid_move_joined": ("pid_move_joined.ts", []),  # and onto another clock
}
MOVED = {"pid_move", "pid_move_joined"}  # their frames are those of every video stream
PMT_PID = 0x1000  # ffmpeg's


def run(args, env=None):
    result = subprocess.run(args, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        sys.exit(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def pid_of(packet):
    return ((packet[1] & 0x1F) << 8) | packet[2]


def sections(data, pid):
    """The sections that start in a packet of pid (one packet each)."""
    for at in range(0, len(data) - PACKET + 1, PACKET):
        packet = data[at:at + PACKET]
        if pid_of(packet) != pid or not packet[1] & 0x40 or packet[3] & 0x30 != 0x10:
            continue
        start = 5 + packet[4]
        length = ((packet[start + 1] & 0x0F) << 8) | packet[start + 2]
        yield at + start, packet[start:start + 3 + length]


def rewrite_sections(path, pid, change):
    """Each single-packet section of pid through change(section without CRC)."""
    data = bytearray(open(path, "rb").read())
    for at, section in list(sections(data, pid)):
        body = change(bytearray(section[:-4]))
        length = len(body) + 4 - 3
        body = bytes([body[0], (body[1] & 0xF0) | (length >> 8), length & 0xFF]) + body[3:]
        new = body + crc32(body).to_bytes(4, "big")
        packet_end = at - (at % PACKET) + PACKET
        data[at:packet_end] = (new + bytes([0xFF] * PACKET))[:packet_end - at]
    open(path, "wb").write(bytes(data))


def nit_first(path):
    """DVB: every PAT lists the NIT (program 0, PID 0x10) first."""
    rewrite_sections(path, 0, lambda pat: pat[:8] + bytes([0, 0, 0xE0, 0x10]) + pat[8:])


def aac_as_mpeg(path):
    """A recorder's PMT that says MPEG audio (0x04) for AAC."""
    def change(pmt):
        at = 12 + (((pmt[10] & 0x0F) << 8) | pmt[11])
        while at + 5 <= len(pmt):
            if pmt[at] == 0x0F:
                pmt[at] = 0x04
            at += 5 + (((pmt[at + 3] & 0x0F) << 8) | pmt[at + 4])
        return pmt
    rewrite_sections(path, PMT_PID, change)


def stream_types(data):
    pmt = next(section for _, section in sections(data, PMT_PID))
    at, types = 12 + (((pmt[10] & 0x0F) << 8) | pmt[11]), []
    while at + 5 <= len(pmt) - 4:
        types.append(pmt[at])
        at += 5 + (((pmt[at + 3] & 0x0F) << 8) | pmt[at + 4])
    return types


def check_honest_types(port):
    """The AAC labelled MPEG audio is AAC in the segment, and a browser that
    plays H.264 and AAC gets it passed through."""
    _, _, passed = get(port, "/aac_as_mpeg/0.ts")
    _, _, asked = get(port, "/aac_as_mpeg/0.ts" + BROWSER)
    if stream_types(passed) != [0x1B, 0x0F]:
        sys.exit(f"aac_as_mpeg: the segment's stream types are {stream_types(passed)}")
    if passed != asked:
        sys.exit("aac_as_mpeg: transcoded, though the browser plays H.264 and AAC")
    print("aac_as_mpeg: the segment says AAC, passed through")


def pat_programs(section):
    return [((section[i] << 8) | section[i + 1], ((section[i + 2] & 0x1F) << 8) | section[i + 3])
            for i in range(8, len(section) - 4, 4)]


def pmt_pids(section):
    pids = {((section[8] & 0x1F) << 8) | section[9]}  # the PCR PID
    at = 12 + (((section[10] & 0x0F) << 8) | section[11])
    while at + 5 <= len(section) - 4:
        pids.add(((section[at + 1] & 0x1F) << 8) | section[at + 2])
        at += 5 + (((section[at + 3] & 0x0F) << 8) | section[at + 4])
    return pids


def check_clean(name, sequence, data):
    """One program, its PIDs only, counters without a gap."""
    where = f"{name}/{sequence}.ts"
    if len(data) == 0 or len(data) % PACKET or data[0] != 0x47:
        sys.exit(f"{where}: not a stream of 188-byte packets")
    pats = [section for _, section in sections(data, 0)]
    if not pats:
        sys.exit(f"{where}: no PAT")
    programs = pat_programs(pats[0])
    if len(programs) != 1 or programs[0][0] == 0:
        sys.exit(f"{where}: the PAT must name the one program alone: {programs}")
    pmts = [section for _, section in sections(data, programs[0][1])]
    if not pmts:
        sys.exit(f"{where}: no PMT on PID {programs[0][1]:#x}")
    allowed = pmt_pids(pmts[0]) | {0, programs[0][1]}
    counters = {}
    for at in range(0, len(data), PACKET):
        packet = data[at:at + PACKET]
        pid = pid_of(packet)
        if pid not in allowed:
            sys.exit(f"{where}: PID {pid:#x} is not the program's ({sorted(allowed)})")
        if packet[1] & 0x80:
            sys.exit(f"{where}: a packet flagged in error")
        if not packet[3] & 0x10:
            continue  # no payload: the counter does not advance
        counter = packet[3] & 0x0F
        if pid in counters and counter != (counters[pid] + 1) % 16:
            sys.exit(f"{where}: continuity counter of PID {pid:#x} jumps "
                     f"{counters[pid]} -> {counter} at byte {at}")
        counters[pid] = counter


def expected_frames(path, pid, moved):
    if moved:
        return video_frames(path, streams="v")
    return video_frames(path, ("-select_streams", f"i:{pid:#x}") if pid else ())


def decoded_frames(text, url, path):
    """Frames ffmpeg's HLS client decodes from the segment playlist at url:
    part by part between discontinuities, since it skips them and takes no
    stream that appears later (the video on its new PID)."""
    base = url.rsplit("/", 1)[0] + "/"
    head, _, body = text.partition("#EXTINF:")
    count = 0
    for number, part in enumerate(("#EXTINF:" + body).split("#EXT-X-DISCONTINUITY\n")):
        playlist = head + re.sub(r"^(\d+\.ts)", base + r"\1", part, flags=re.M)
        if not playlist.endswith("#EXT-X-ENDLIST\n"):
            playlist += "#EXT-X-ENDLIST\n"
        source = f"{path}.part{number}.m3u8"
        with open(source, "w") as out:
            out.write(playlist)
        run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
             "-protocol_whitelist", "file,http,tcp", "-i", source, "-map", "0:v:0",
             "-f", "framecrc", path])
        count += sum(1 for line in open(path) if line and line[0] != "#")
    return count


def first_video_pts(data, workdir):
    path = os.path.join(workdir, "segment.ts")
    with open(path, "wb") as out:
        out.write(data)
    return min(int(frame["pts"]) for frame in video_frames(path) if "pts" in frame)


def check_one_timeline(name, segments, starts):
    """Each segment's video starts where the one before ends, across the
    move of the video too."""
    for sequence in range(1, len(starts)):
        ends = starts[sequence - 1] + round(float(segments[sequence - 1][0]) * 90000)
        if abs(starts[sequence] - ends) > 1:
            sys.exit(f"{name}/{sequence}.ts: its video starts at {starts[sequence]}, "
                     f"the segment before ends at {ends}")


def check_recording(port, name, stream, pid, workdir):
    frames = expected_frames(stream, pid, name in MOVED)
    seconds = video_seconds(frames)
    for query in ("", BROWSER):
        status, _, body = get(port, f"/{name}/segments.m3u8{query}")
        if status != 200:
            sys.exit(f"{name}/segments.m3u8{query}: {status} {body[:200]!r}")
        text = body.decode()
        segments = EXTINF.findall(text)
        listed = sum(float(duration) for duration, _ in segments)
        step = 1.0 / 25
        if abs(listed - seconds) > step + 1e-3:
            sys.exit(f"{name}{query}: EXTINF add up to {listed:.3f} s, the video lasts {seconds:.3f} s")
        starts = []
        for sequence, (_, uri) in enumerate(segments):
            if uri != f"{sequence}.ts{query}".replace("h264,aac", "aac,h264"):
                sys.exit(f"{name}: segment {sequence} is named {uri}")
            if not query:
                status, _, data = get(port, f"/{name}/{uri}")
                if status != 200:
                    sys.exit(f"{name}/{uri}: {status}")
                check_clean(name, sequence, data)
                starts.append(first_video_pts(data, workdir))
        if name in MOVED and starts:
            check_one_timeline(name, segments, starts)
        if ("#EXT-X-DISCONTINUITY" in text) != (name in MOVED):
            sys.exit(f"{name}{query}: a discontinuity belongs only where the video moves PID")
        decoded = os.path.join(workdir, f"{name}.frames")
        url = f"http://127.0.0.1:{port}/{name}/segments.m3u8{query}"
        count = decoded_frames(text, url, decoded)
        if count != len(frames):
            sys.exit(f"{name}{query}: ffmpeg decodes {count} frames of the segments, "
                     f"the recording has {len(frames)}")
        print(f"{name}{query or ' (passed through)'}: {len(segments)} segments, {count} frames, "
              f"{listed:.3f} s")
    beyond = len(segments)
    for path in (f"/{name}/{beyond}.ts", f"/{name}/x.ts", f"/{name}/-1.ts",
                 f"/{name}/99999999999.ts"):
        status, _, _ = get(port, path)
        if status != 404:
            sys.exit(f"{path}: {status}, not 404")


# What `mpegidx hls` says keeps a browser from its byte ranges (None: nothing).
HLS_NOTES = {
    "h264": None,
    "nit_first": "NIT first",
    "mpeg2": "MPEG-2 video",
    "two_programs_second": "2 programs",
}


def check_hls_notes(mpegidx, directory, workdir):
    for name, said in HLS_NOTES.items():
        result = run([mpegidx, "hls", os.path.join(directory, f"{name}.idx"),
                      "-o", os.path.join(workdir, f"{name}.m3u8")])
        noted = "browsers need `mpegidx serve`" in result.stderr
        if noted != (said is not None) or (said and said not in result.stderr):
            sys.exit(f"mpegidx hls on {name}: expected {said!r} in the note, got {result.stderr!r}")
    print("mpegidx hls says which recordings need serve")


def check_without_ffmpeg(mpegidx, directory):
    env = dict(os.environ, MPEGIDX_FFMPEG="")
    server, port = start_server(mpegidx, directory, env=env)
    try:
        _, _, page = get(port, "/")
        if b"ffmpeg is not installed" not in page:
            sys.exit("without ffmpeg the page must say so")
        _, _, passed = get(port, "/mpeg2/0.ts")
        _, _, asked = get(port, "/mpeg2/0.ts" + BROWSER)
        if passed != asked:
            sys.exit("without ffmpeg a segment must be passed through")
    finally:
        stop_server(server)
    print("without ffmpeg: passed through, and the page says so")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    mpegidx, streams, workdir = sys.argv[1:]
    if not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
        print("ffmpeg not found: skipped")
        return SKIPPED
    shutil.rmtree(workdir, ignore_errors=True)
    directory = os.path.join(workdir, "recordings")
    os.makedirs(directory)
    for name, (stream, options) in RECORDINGS.items():
        path = os.path.join(directory, f"{name}.ts")
        shutil.copyfile(os.path.join(streams, stream), path)
        {"nit_first": nit_first, "aac_as_mpeg": aac_as_mpeg}.get(name, lambda _: None)(path)
        run([mpegidx, "index", path, "--quiet", *options])
    # One keyframe interval (1 s) a segment: several segments each.
    server, port = start_server(mpegidx, directory, options=("--target-duration", "1"))
    try:
        for name, (_, options) in RECORDINGS.items():
            pid = int(options[1], 16) if options else None
            check_recording(port, name, os.path.join(directory, f"{name}.ts"), pid, workdir)
        check_honest_types(port)
    finally:
        stop_server(server)
    check_without_ffmpeg(mpegidx, directory)
    check_hls_notes(mpegidx, directory, workdir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
