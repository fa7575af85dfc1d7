#!/usr/bin/env python3
"""Cuts time ranges out of a stream with `mpegidx cut` and checks each cut:
ffmpeg decodes it without a complaint, its first video frame is a keyframe,
the video spans the asked time plus at most one keyframe interval per range,
the audio starts and ends within one audio frame of the video, timestamps
run on without a jump, and the index written beside it is the one `mpegidx
index` makes of it, which matches ffprobe's keyframes (ffprobe_compare.py).
Then bad ranges: each fails with a clear message and leaves nothing behind.

  cut_ranges_test.py MPEGIDX STREAM WORKDIR [--timeline-break] [--decoder-notes]
--timeline-break: the stream's own timestamps jump (two recordings joined),
so times are not compared with ffprobe's; --decoder-notes: ffmpeg may note
"mmco: unref short failure" and nothing else: an x264 recovery-point
picture releases pictures of the GOP before it, which a decoder starting
there never had (the plain bytes from such an entry on show it too).
Exits 77 (skipped) without ffmpeg."""
import filecmp
import json
import os
import shutil
import subprocess
import sys

SKIPPED = 77
HERE = os.path.dirname(os.path.abspath(__file__))
# (name, [(from, to or None)]) with times as fractions of the stream's length.
CASES = [
    ("middle", [(0.25, 0.6)]),
    ("from_start", [(0.0, 0.3)]),
    ("to_end", [(0.55, None)]),
    ("joined", [(0.1, 0.35), (0.55, 0.8)]),
    ("three", [(0.05, 0.2), (0.4, 0.5), (0.7, None)]),
]
# The slack for a picture or two at either end that is not a whole frame.
FRAME_SLACK_S = 0.085


def run(args, check=True):
    result = subprocess.run(args, capture_output=True, text=True)
    if check and result.returncode != 0:
        sys.exit(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def probe(path, select, entries, what="packets"):
    out = run(["ffprobe", "-v", "error", "-select_streams", select, f"-show_{what}",
               "-show_entries", entries, "-of", "json", path]).stdout
    return json.loads(out)[what]


def stream_facts(mpegidx, stream, workdir):
    index = os.path.join(workdir, "source.idx")
    run([mpegidx, "index", stream, "-o", index, "--quiet"])
    info = json.loads(run([mpegidx, "info", index, "--json"]).stdout)["streams"][0]
    # The tool's times run from the first entry to the last presentation.
    length_ms = (info["last_pts"] - info["first_entry"]["relative_pts"]) // 90
    packets = probe(stream, "v:0", "packet=pts_time,flags")
    times = sorted(float(p["pts_time"]) for p in packets)
    keys = sorted(float(p["pts_time"]) for p in packets if "K" in p["flags"])
    interval = max(b - a for a, b in zip(keys, keys[1:]))
    return length_ms, interval, keys[0]


def ms_text(ms):
    ms = int(ms)
    return f"{ms // 3600000}:{ms // 60000 % 60:02}:{ms // 1000 % 60:02}.{ms % 1000:03}"


# The time forms, in turn: milliseconds, a clock time, seconds.
TIME_FORMS = [lambda ms: f"{int(ms)}ms", ms_text, lambda ms: f"{int(ms) / 1000:.3f}"]


def cut_args(ranges, length_ms):
    args = []
    for i, (start, end) in enumerate(ranges):
        fmt = TIME_FORMS[i % len(TIME_FORMS)]
        args += ["--from", fmt(start * length_ms)]
        if end is not None:
            args += ["--to", fmt(end * length_ms)]
    return args


def asked_seconds(ranges, length_ms):
    return sum(((end if end is not None else 1.0) - start) * length_ms / 1000
               for start, end in ranges)


MMCO_NOTE = "mmco: unref short failure"


def check_decodes(out, decoder_notes):
    errors = run(["ffmpeg", "-v", "error", "-nostdin", "-i", out, "-f", "null", "-"]).stderr
    if decoder_notes:
        errors = "\n".join(line for line in errors.splitlines()
                           if MMCO_NOTE not in line and "Last message repeated" not in line)
    if errors.strip():
        return f"ffmpeg reports: {errors.strip()[:300]}"
    return None


def pid_of(p):
    return (p[1] & 0x1F) << 8 | p[2]


def payload(p):
    offset = 4 + (1 + p[4] if p[3] & 0x20 else 0)
    return p[offset:] if p[3] & 0x10 else b""


def packets_and_pmt(path):
    """The 188-byte packets of a cut (188- or 192-byte input) and its PMT
    section, which follows the PAT of the first packet."""
    data = open(path, "rb").read()
    size = 192 if data[4:5] == b"\x47" and data[0:1] != b"\x47" else 188
    prefix = size - 188
    packets = [data[i + prefix:i + size] for i in range(0, len(data) - size + 1, size)]
    pat = payload(packets[0])
    pmt_pid = (pat[1 + 10] & 0x1F) << 8 | pat[1 + 11]
    pmt = next(payload(p) for p in packets if pid_of(p) == pmt_pid)[1:]
    return packets, pmt


def video_pes_starts(path):
    """The first bytes of each video PES's elementary stream, in order (the
    video PID from the PMT)."""
    packets, pmt = packets_and_pmt(path)
    at = 12 + ((pmt[10] & 0x0F) << 8 | pmt[11])
    video = (pmt[at + 1] & 0x1F) << 8 | pmt[at + 2]
    starts = []
    for p in packets:
        if pid_of(p) == video and p[1] & 0x40:
            pes = payload(p)
            starts.append(pes[9 + pes[8]:][:4])
    return starts


def pcr_steps(path):
    """The steps between the PCRs of the PMT's PCR PID, in 90 kHz ticks."""
    packets, pmt = packets_and_pmt(path)
    pcr_pid = (pmt[8] & 0x1F) << 8 | pmt[9]
    pcrs = [int.from_bytes(p[6:11], "big") >> 7 for p in packets
            if pid_of(p) == pcr_pid and p[3] & 0x20 and p[4] >= 7 and p[5] & 0x10]
    return [(b - a) % (1 << 33) for a, b in zip(pcrs, pcrs[1:])]


def pes_times(path):
    """{pid: [PTS of each PES, in stream order]} of the cut's video and audio."""
    packets, pmt = packets_and_pmt(path)
    times = {}
    at = 12 + ((pmt[10] & 0x0F) << 8 | pmt[11])
    kinds = {}
    while at + 5 <= len(pmt) - 4:
        pid = (pmt[at + 1] & 0x1F) << 8 | pmt[at + 2]
        kinds[pid] = "video" if pmt[at] in (0x01, 0x02, 0x1B, 0x24) else "other"
        at += 5 + ((pmt[at + 3] & 0x0F) << 8 | pmt[at + 4])
    for p in packets:
        if pid_of(p) in kinds and p[1] & 0x40:
            pes = payload(p)
            if pes[:3] == b"\0\0\1" and pes[7] & 0x80:
                pts = ((pes[9] >> 1) & 7) << 30 | pes[10] << 22 | (pes[11] >> 1) << 15 | \
                    pes[12] << 7 | pes[13] >> 1
                times.setdefault(kinds[pid_of(p)], []).append(pts)
    return times


def signed(ticks):
    ticks %= 1 << 33
    return ticks - (1 << 33) if ticks >= 1 << 32 else ticks


def check_audio_after_break(out):
    """After a time-base break inside a range the audio on the new clock
    starts with the video on it (within two audio frames)."""
    times = pes_times(out)
    video, audio = times.get("video", []), times.get("other", [])
    jumps = [i for i in range(1, len(video)) if abs(signed(video[i] - video[i - 1])) > 900000]
    if not jumps or not audio:
        return None
    after = [t for t in video[jumps[-1]:] if abs(signed(t - video[jumps[-1]])) < 900000]
    start = min(after, key=lambda t: signed(t - video[jumps[-1]]))
    on_clock = [t for t in audio if abs(signed(t - start)) < 900000]
    if not on_clock:
        return "no audio on the time base after the break"
    late = signed(on_clock[0] - start) / 90
    if late > 50:
        return f"audio after the time-base break starts {late:.0f} ms after the video"
    return None


def check_pcr(out):
    """The PCR rises, by at most 100 ms a step, across joins too."""
    steps = pcr_steps(out)
    if steps and (min(steps) == 0 or max(steps) > 9000):
        bad = next(s for s in steps if s == 0 or s > 9000)
        shown = bad - (1 << 33) if bad > (1 << 32) else bad
        return f"the PCR steps by {shown / 90:.1f} ms"
    return None


def check_first_pes(out):
    """The cut's first PES holds no tail of a picture before the keyframe."""
    first = video_pes_starts(out)[0]
    if not (first.startswith(b"\0\0\1") or first.startswith(b"\0\0\0\1")):
        return f"the first video PES starts with {first.hex()}, not a start code"
    return None


def check_video(out, ranges, length_ms, interval, origin):
    frames = probe(out, "v:0", "frame=pts_time,key_frame,duration_time", "frames")
    if not frames:
        return "no video frame decodes", None
    if frames[0]["key_frame"] != 1:
        return f"the first video frame is not a keyframe: {frames[0]}", None
    times = sorted(float(f["pts_time"]) for f in frames)
    steps = [b - a for a, b in zip(times, times[1:])]
    frame = min(s for s in steps if s > 0)
    if max(steps) > 1.5 * frame:
        at = steps.index(max(steps))
        return f"video timestamps jump by {max(steps):.3f} s at {times[at]:.3f} s", None
    # Each range starts at the keyframe at or before its start (less than
    # one interval early) and ends before the keyframe at or after its end
    # (less than one interval late). The first range keeps its times.
    start = origin + ranges[0][0] * length_ms / 1000
    if not start - interval < times[0] <= start + 1e-3:
        return f"video starts at {times[0]:.3f} s for {start:.3f} s asked", None
    span = times[-1] + frame - times[0]
    asked = asked_seconds(ranges, length_ms)
    most = asked + 2 * len(ranges) * interval + FRAME_SLACK_S
    if not asked - len(ranges) * FRAME_SLACK_S <= span <= most:
        return f"video spans {span:.3f} s for {asked:.3f} s asked (at most {most:.3f})", None
    packets = probe(out, "v:0", "packet=dts_time")
    dts = [float(p["dts_time"]) for p in packets if "dts_time" in p]
    if any(b <= a for a, b in zip(dts, dts[1:])):
        return "video decode timestamps do not rise", None
    return None, (times[0], times[-1] + frame)


def check_audio(out, video_span):
    packets = probe(out, "a:0", "packet=pts_time,duration_time")
    if not packets:
        return "no audio"
    frame = float(packets[0]["duration_time"])
    starts = [float(p["pts_time"]) for p in packets]
    steps = [b - a for a, b in zip(starts, starts[1:])]
    if any(s <= 0 or s > 2 * frame + 1e-3 for s in steps):
        return f"audio timestamps jump (steps {min(steps):.4f} to {max(steps):.4f} s)"
    first, end = starts[0], starts[-1] + frame
    v_first, v_end = video_span
    if not v_first - 1e-3 <= first <= v_first + frame + 1e-3:
        return f"audio starts at {first:.4f} s, video at {v_first:.4f} s"
    if abs(end - v_end) > frame + 1e-3:
        return f"audio ends at {end:.4f} s, video at {v_end:.4f} s"
    return None


def check_index(mpegidx, out, workdir):
    written = os.path.splitext(out)[0] + ".idx"
    fresh = out + ".fresh.idx"
    run([mpegidx, "index", out, "-o", fresh, "--quiet"])
    if not filecmp.cmp(written, fresh, shallow=False):
        return f"{written} differs from the index mpegidx index makes of the cut"
    result = run([sys.executable, os.path.join(HERE, "ffprobe_compare.py"), mpegidx, out,
                  os.path.join(workdir, "compare")], check=False)
    if result.returncode != 0:
        return f"index against ffprobe: {(result.stderr or result.stdout).strip()}"
    return None


def check_cases(mpegidx, stream, workdir, timeline_break, decoder_notes):
    length_ms, interval, origin = stream_facts(mpegidx, stream, workdir)
    ext = os.path.splitext(stream)[1]
    failures = []
    for name, ranges in CASES:
        out = os.path.join(workdir, name + ext)
        result = run([mpegidx, "cut", stream, "-o", out, "--quiet"] + cut_args(ranges, length_ms),
                     check=False)
        if result.returncode != 0:
            failures.append(f"{name}: cut failed: {result.stderr.strip()}")
            continue
        problem = check_decodes(out, decoder_notes) or check_first_pes(out)
        if problem is None and not timeline_break:
            problem = check_pcr(out)
        if problem is None and timeline_break:
            problem = check_audio_after_break(out)
        span = None
        if problem is None and not timeline_break:
            problem, span = check_video(out, ranges, length_ms, interval, origin)
        if problem is None and not timeline_break:
            problem = check_audio(out, span)
        if problem is None:
            problem = check_index(mpegidx, out, workdir)
        if problem is not None:
            failures.append(f"{name}: {problem}")
    return failures


def check_bare_seconds(mpegidx, stream, workdir, timeline_break):
    """A bare number is seconds, as in ffmpeg: --from 1 --to 3 spans 2 s."""
    length_ms, interval, origin = stream_facts(mpegidx, stream, workdir)
    out = os.path.join(workdir, "seconds" + os.path.splitext(stream)[1])
    run([mpegidx, "cut", stream, "-o", out, "--quiet", "--from", "1", "--to", "3"])
    if timeline_break:
        return []
    problem, _ = check_video(out, [(1000 / length_ms, 3000 / length_ms)], length_ms, interval,
                             origin)
    return [f"--from 1 --to 3: {problem}"] if problem else []


def check_summary(mpegidx, stream, workdir):
    """The summary line gives the cut's length, also across time-base breaks."""
    length_ms, _, _ = stream_facts(mpegidx, stream, workdir)
    out = os.path.join(workdir, "summary" + os.path.splitext(stream)[1])
    result = run([mpegidx, "cut", stream, "-o", out, "--from", "0"])
    line = result.stderr.strip().splitlines()[-1]
    clock = line.split(", ")[1].split(" ->")[0]
    hours, minutes, seconds = clock.split(":")
    ms = (int(hours) * 3600 + int(minutes) * 60 + float(seconds)) * 1000
    if abs(ms - length_ms) > 1000:
        return [f"cut --from 0 sums up {clock} for {length_ms} ms: {line}"]
    return []


def check_one_picture(mpegidx, stream, workdir):
    """A recording of one picture cuts from 0 to that picture."""
    ext = os.path.splitext(stream)[1]
    one = os.path.join(workdir, "one_picture" + ext)
    made = run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", stream, "-map", "0:v:0",
                "-frames:v", "1", "-c", "copy", "-f", "mpegts"] +
               (["-mpegts_m2ts_mode", "1"] if ext == ".m2ts" else []) + [one], check=False)
    if made.returncode != 0:
        return []  # ffmpeg cannot copy one picture of this stream
    out = os.path.join(workdir, "one_picture-cut" + ext)
    result = run([mpegidx, "cut", one, "-o", out, "--quiet", "--from", "0"], check=False)
    if result.returncode != 0:
        return [f"one picture, --from 0: {result.stderr.strip()}"]
    frames = probe(out, "v:0", "frame=key_frame", "frames")
    if len(frames) != 1:
        return [f"one picture, --from 0: {len(frames)} frames decode"]
    return []


def check_errors(mpegidx, stream, workdir):
    """Bad ranges: usage exit, a message naming the fault, nothing left."""
    length_ms, _, _ = stream_facts(mpegidx, stream, workdir)
    beyond = f"{length_ms + 1000}ms"
    cases = [
        (["--from", beyond], "beyond the end"),
        (["--from", "1", "--to", beyond], "beyond the end"),
        (["--from", "2", "--to", "1"], "not after"),
        (["--from", "1", "--to", "2", "--from", "1.5", "--to", "2500ms"], "overlaps"),
        (["--from", "2", "--to", "2.5", "--from", "500ms", "--to", "0.9"], "overlaps"),
        (["--from", "1", "--from", "2", "--to", "2.5"], "needs its --to"),
        (["--from", "1:75:00"], "not a time"),
        (["--from", "-1"], "not a time"),
        (["--from", "1h"], "not a time"),
    ]
    failures = []
    errdir = os.path.join(workdir, "errors")
    os.makedirs(errdir, exist_ok=True)
    out = os.path.join(errdir, "bad.ts")
    for args, wanted in cases:
        result = run([mpegidx, "cut", stream, "-o", out] + args, check=False)
        left = os.listdir(errdir)
        if result.returncode != 2 or wanted not in result.stderr or left:
            failures.append(f"cut {' '.join(args)}: exit {result.returncode}, "
                            f"'{result.stderr.strip()}', left {left}")
    replace = run([mpegidx, "cut", stream, "-o", stream, "--from", "0"], check=False)
    if replace.returncode != 2 or "would replace" not in replace.stderr:
        failures.append(f"cut -o STREAM: exit {replace.returncode}, '{replace.stderr.strip()}'")
    missing = os.path.join(errdir, "no", "such", "dir.ts")
    result = run([mpegidx, "cut", stream, "-o", missing, "--from", "0"], check=False)
    if result.returncode != 1 or os.listdir(errdir):
        failures.append(f"cut into a missing folder: exit {result.returncode}, left "
                        f"{os.listdir(errdir)}")
    return failures


def check_names(mpegidx, stream, workdir):
    """The default names, and the index beside the stream used when there."""
    folder = os.path.join(workdir, "names")
    os.makedirs(folder)
    ext = os.path.splitext(stream)[1]
    rec = os.path.join(folder, "rec" + ext)
    shutil.copy(stream, rec)
    failures = []
    for expect_note in (True, False):
        result = run([mpegidx, "cut", rec, "--from", "0", "--to", "1"])
        noted = "indexing first" in result.stderr
        if noted != expect_note:
            failures.append(f"cut {'without' if expect_note else 'with'} an index beside the "
                            f"stream: {result.stderr.strip()}")
        run([mpegidx, "index", rec, "--quiet"])
    # An index that is not of this stream (here: of the cut) is not used.
    shutil.copy(os.path.join(folder, "rec-cut.idx"), os.path.join(folder, "rec.idx"))
    result = run([mpegidx, "cut", rec, "--from", "0", "--to", "1"])
    if "indexing first" not in result.stderr:
        failures.append(f"cut with another stream's index beside it: {result.stderr.strip()}")
    # Nor is the index of a shorter copy, whose keyframes all lie in the
    # stream too.
    short = os.path.join(workdir, "short" + ext)
    data = open(rec, "rb").read()
    packet = 192 if ext == ".m2ts" else 188
    with open(short, "wb") as out:
        out.write(data[:len(data) // 2 // packet * packet])
    run([mpegidx, "index", short, "--quiet"])
    shutil.copy(os.path.splitext(short)[0] + ".idx", os.path.join(folder, "rec.idx"))
    result = run([mpegidx, "cut", rec, "--from", "0"])
    if "indexing first" not in result.stderr:
        failures.append(f"cut with the index of a shorter copy beside it: {result.stderr.strip()}")
    names = sorted(os.listdir(folder))
    wanted = sorted(["rec" + ext, "rec.idx", "rec-cut" + ext, "rec-cut.idx"])
    if names != wanted:
        failures.append(f"files after cutting {rec}: {names}, not {wanted}")
    return failures


def main():
    mpegidx, stream, workdir = sys.argv[1:4]
    timeline_break = "--timeline-break" in sys.argv[4:]
    decoder_notes = "--decoder-notes" in sys.argv[4:]
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        print("ffmpeg not found: skipped")
        sys.exit(SKIPPED)
    workdir = os.path.join(workdir, os.path.basename(stream))
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    failures = check_cases(mpegidx, stream, workdir, timeline_break, decoder_notes)
    failures += check_bare_seconds(mpegidx, stream, workdir, timeline_break)
    failures += check_one_picture(mpegidx, stream, workdir)
    failures += check_summary(mpegidx, stream, workdir)
    failures += check_errors(mpegidx, stream, workdir)
    failures += check_names(mpegidx, stream, workdir)
    if failures:
        sys.exit(f"{stream}:\n  " + "\n  ".join(failures))
    print(f"{stream}: {len(CASES)} cuts check out, bad ranges refused")


if __name__ == "__main__":
    main()
