#!/usr/bin/env python3
"""Joins ranges of a stream with `mpegidx cut` and checks every picture the
cut decodes to: each is a picture of the source, bit for bit, shown in the
source's order within its range, with one step between ranges per join. A
range joined at a keyframe that carried on the pictures before it (an open
GOP) decodes to pictures that are in no source frame, or shows one of the
range before after the join.

  cut_joins_test.py MPEGIDX STREAM WORKDIR
Exits 77 (skipped) without ffmpeg."""
import json
import os
import re
import shutil
import subprocess
import sys

SKIPPED = 77
# Ranges as fractions of the stream's length.
CASES = [
    ("two", [(0.1, 0.35), (0.55, 0.8)]),
    ("three", [(0.05, 0.2), (0.4, 0.55), (0.7, None)]),
    ("ends", [(0.0, 0.2), (0.75, None)]),
]
# What a decoder starting at an x264 recovery point notes, as anywhere it
# starts there: the keyframe releases pictures it never had.
MMCO_NOTE = "mmco: unref short failure"


def run(args):
    result = subprocess.run(args, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def frame_hashes(path):
    """The decoded pictures in the order shown, with what ffmpeg noted."""
    result = run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:v:0",
                  "-fps_mode", "passthrough", "-f", "framemd5", "-"])
    hashes = [line.split(",")[-1].strip() for line in result.stdout.splitlines()
              if line and not line.startswith("#")]
    notes = [line for line in result.stderr.splitlines()
             if MMCO_NOTE not in line and "Last message repeated" not in line]
    return hashes, notes


def length_ms(mpegidx, stream, workdir):
    index = os.path.join(workdir, "source.idx")
    run([mpegidx, "index", stream, "-o", index, "--quiet"])
    info = json.loads(run([mpegidx, "info", index, "--json"]).stdout)["streams"][0]
    return (info["last_pts"] - info["first_entry"]["relative_pts"]) // 90


def check(mpegidx, stream, workdir, source, ms, name, ranges):
    out = os.path.join(workdir, name + os.path.splitext(stream)[1])
    args = [mpegidx, "cut", stream, "-o", out]
    for start, end in ranges:
        args += ["--from", f"{int(start * ms)}ms"]
        if end is not None:
            args += ["--to", f"{int(end * ms)}ms"]
    # Ranges that meet are written as one: the summary says how many stay.
    summary = run(args).stderr
    match = re.search(r": (\d+) ranges?, ", summary)
    if not match:
        return f"no summary in {summary!r}"
    joins = int(match.group(1)) - 1
    hashes, notes = frame_hashes(out)
    if notes:
        return f"ffmpeg reports: {' | '.join(notes)[:300]}"
    where = {h: i for i, h in enumerate(source)}
    unknown = [k for k, h in enumerate(hashes) if h not in where]
    if unknown:
        return f"{len(unknown)} of {len(hashes)} pictures are in no source frame (first: {unknown[0]})"
    order = [where[h] for h in hashes]
    steps = [k for k in range(1, len(order)) if order[k] != order[k - 1] + 1]
    if len(steps) != joins:
        shown = [(k, order[k - 1], order[k]) for k in steps][:6]
        return f"{len(steps)} steps in the source order for {joins} joins: {shown}"
    return None


def main():
    if shutil.which("ffmpeg") is None:
        print("ffmpeg not found: skipped")
        return SKIPPED
    mpegidx, stream, workdir = sys.argv[1:4]
    workdir = os.path.join(workdir, os.path.basename(stream))
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    source, notes = frame_hashes(stream)
    if len(set(source)) != len(source):
        sys.exit(f"{stream}: pictures repeat; this check needs each to differ")
    ms = length_ms(mpegidx, stream, workdir)
    failures = []
    for name, ranges in CASES:
        problem = check(mpegidx, stream, workdir, source, ms, name, ranges)
        if problem:
            failures.append(f"{name}: {problem}")
    for failure in failures:
        print(f"{stream}: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
