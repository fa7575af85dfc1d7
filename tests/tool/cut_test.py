#!/usr/bin/env python3
"""Seeks in an index and cuts the stream at the entry found: the bytes from
the entry's position on must decode to a first video frame that is a
keyframe with the entry's PTS.

  cut_test.py MPEGIDX STREAM WORKDIR
Exits 77 (skipped) without ffprobe."""
import json
import os
import shutil
import subprocess
import sys

PTS_MODULUS = 1 << 33
SKIPPED = 77
FRACTIONS = (0.0, 0.3, 0.55, 0.8, 1.0)


def run(args):
    result = subprocess.run(args, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def first_frame(path):
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_frames",
               "-show_entries", "frame=pts,best_effort_timestamp,key_frame,pict_type", "-of", "json", path])
    frames = json.loads(out)["frames"]
    if not frames:
        sys.exit(f"{path}: no frame decodes")
    return frames[0]


def main():
    mpegidx, stream, workdir = sys.argv[1:4]
    if shutil.which("ffprobe") is None:
        print("ffprobe not found: skipped")
        sys.exit(SKIPPED)
    os.makedirs(workdir, exist_ok=True)
    base = os.path.join(workdir, os.path.basename(stream))
    index = base + ".cut.idx"
    run([mpegidx, "index", stream, "-o", index, "--quiet"])
    duration = json.loads(run([mpegidx, "info", index, "--json"]))["duration_ms"]
    data = open(stream, "rb").read()
    seen = set()
    for fraction in FRACTIONS:
        ms = int(duration * fraction)
        entry = json.loads(run([mpegidx, "seek", index, "--ms", str(ms), "--json"]))
        if entry["position"] in seen:
            continue
        seen.add(entry["position"])
        cut = f"{base}.cut{len(seen)}.ts"
        with open(cut, "wb") as out:
            out.write(data[entry["position"]:])
        frame = first_frame(cut)
        # Where the cut opens with the tail of the picture before (PES not
        # aligned to pictures), ffmpeg's parser gives the PES's PTS to that
        # tail, which it drops, and leaves the keyframe only its timestamp
        # guessed from the same PES.
        pts = frame.get("pts", frame.get("best_effort_timestamp"))
        if frame["key_frame"] != 1 or pts is None or int(pts) % PTS_MODULUS != entry["pts"] % PTS_MODULUS:
            sys.exit(f"{stream}: seek to {ms} ms found PTS {entry['pts']} at byte "
                     f"{entry['position']}, but the cut starts with {frame}")
    if len(seen) < 2:
        sys.exit(f"{stream}: the seeks found {len(seen)} distinct entries; need a longer stream")
    print(f"{stream}: {len(seen)} cuts start with their keyframe")


if __name__ == "__main__":
    main()
