#!/usr/bin/env python3
"""mpegidx on bad input and bad usage: exit status 1 for an error and 2 for
a usage error, one line on stderr naming the file and the fault, no crash,
and no index left behind by a failed run.

  cli_test.py MPEGIDX STREAMDIR WORKDIR
Exits 77 (skipped) when the generated streams are missing (no ffmpeg)."""
import fcntl
import glob
import json
import os
import random
import subprocess
import sys

SKIPPED = 77
OK, ERROR, USAGE = 0, 1, 2


def main():
    mpegidx, streams, work = sys.argv[1:4]
    h264 = os.path.join(streams, "h264.ts")
    if not os.path.exists(h264):
        print("generated streams missing (no ffmpeg): skipped")
        sys.exit(SKIPPED)
    os.makedirs(work, exist_ok=True)

    def path(name):
        return os.path.join(work, name)

    open(path("empty.ts"), "wb").close()
    rng = random.Random(7)
    with open(path("noise.ts"), "wb") as out:
        out.write(bytes(rng.getrandbits(8) for _ in range(3 << 20)))
    data = open(h264, "rb").read()
    with open(path("truncated.ts"), "wb") as out:
        out.write(data[:len(data) - 100])
    index = path("good.idx")
    subprocess.run([mpegidx, "index", h264, "-o", index, "--quiet"], check=True)
    with open(path("cut.idx"), "wb") as out:
        out.write(open(index, "rb").read()[:40])

    failed_index = path("failed.idx")
    cases = [
        # (arguments, exit status, words stderr must hold)
        (["index", path("missing.ts")], ERROR, ["missing.ts", "cannot open"]),
        (["index", path("empty.ts"), "-o", failed_index], ERROR, ["empty.ts", "not a transport stream"]),
        (["index", path("noise.ts"), "-o", failed_index], ERROR, ["noise.ts", "not a transport stream"]),
        (["index", os.path.join(streams, "audio_only.ts"), "-o", failed_index], ERROR,
         ["audio_only.ts", "no video stream", "0x100 (MPEG-1 audio"]),
        (["index", h264, "--pid", "0x1234", "-o", failed_index], ERROR,
         ["unknown PID 0x1234", "0x100 (H.264 video", "0x101 (AAC audio"]),
        (["index", h264, "--pid", "0x101", "-o", failed_index], ERROR, ["0x101", "not a video stream"]),
        (["index", h264, "-o", os.path.join(work, "no_such_dir", "x.idx")], ERROR, ["no_such_dir"]),
        (["index", path("truncated.ts"), "-o", path("truncated.idx"), "--quiet"], OK,
         ["truncated", "not a whole packet"]),
        (["index", h264, "--pid", "zzz"], USAGE, ["--pid zzz"]),
        (["index"], USAGE, ["stream"]),
        ([], USAGE, ["subcommand"]),
        (["frobnicate"], USAGE, ["unknown command", "frobnicate"]),
        (["info", h264], ERROR, ["h264.ts", "not an index"]),
        (["info", path("empty.ts")], ERROR, ["empty.ts", "not an index"]),
        (["info", path("cut.idx")], ERROR, ["cut.idx", "truncated"]),
        (["dump", path("cut.idx")], ERROR, ["cut.idx", "truncated"]),
        (["dump", index, "--pid", "0x999"], ERROR, ["unknown PID 0x999", "0x100"]),
        (["seek", index, "--ms", "5", "--mode", "sideways"], USAGE, ["--mode", "sideways"]),
        (["seek", index], USAGE, ["--ms"]),
        (["seek", index, "--ms", "5", "--pts", "9"], USAGE, ["excludes"]),
        (["seek", index, "--ms", "5", "--relative"], USAGE, ["requires"]),
        (["seek", index, "--time", "1:99"], USAGE, ["not a time"]),
        (["seek", path("missing.idx"), "--ms", "0"], ERROR, ["missing.idx"]),
    ]
    # Names that are no index file: refused at once (the timeout catches a hang).
    fifo = path("fifo.idx")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    directory = path("directory.idx")
    os.makedirs(directory, exist_ok=True)
    for name in (fifo, directory):
        base = os.path.basename(name)
        cases += [
            (["index", h264, "-o", name], ERROR, [base, "not a regular file"]),
            (["index", h264, "-o", name, "--follow", "--idle-timeout", "0"], ERROR,
             [base, "not a regular file"]),
            (["info", name], ERROR, [base, "not a regular file"]),
        ]
    failures = []

    def check(args, status, words):
        try:
            result = subprocess.run([mpegidx] + args, capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            failures.append(f"mpegidx {' '.join(args)}: hangs")
            return
        problems = []
        if result.returncode != status:
            problems.append(f"exit {result.returncode}, wanted {status}")
        problems += [f"no '{w}'" for w in words if w not in result.stderr]
        if status == ERROR and len(result.stderr.strip().splitlines()) != 1:
            problems.append("not one line")
        if problems:
            failures.append(f"mpegidx {' '.join(args)}: {'; '.join(problems)}\n  stderr: {result.stderr.strip()}")

    for args, status, words in cases:
        check(args, status, words)

    # An index another process is writing (it holds the writers' lock) is
    # left alone, whether mpegidx would write it in place or rename over it.
    busy = path("busy.idx")
    with open(busy, "wb") as held:
        held.write(b"being written")
        held.flush()
        fcntl.flock(held, fcntl.LOCK_EX)
        for extra in ([], ["--follow", "--idle-timeout", "0"]):
            check(["index", h264, "-o", busy] + extra, ERROR, ["busy.idx", "another process is writing"])
        if open(busy, "rb").read() != b"being written":
            failures.append("a refused run changed the index another process writes")
    check(["index", h264, "-o", busy, "--quiet"], OK, [])  # the lock has gone with the file
    # Failed runs leave neither the index nor a temporary file.
    leftovers = [p for p in glob.glob(path("failed.idx*"))]
    if leftovers:
        failures.append(f"failed runs left {leftovers}")
    truncated = json.loads(subprocess.run([mpegidx, "info", path("truncated.idx"), "--json"],
                                          capture_output=True, text=True, check=True).stdout)
    if not truncated["finished"] or truncated["entries"] == 0:
        failures.append(f"truncated stream: {truncated}")
    failures += check_seek_modes(mpegidx, index)
    failures += check_seek_times(mpegidx, index)
    version = subprocess.run([mpegidx, "--version"], capture_output=True, text=True)
    if version.returncode != 0 or not version.stdout.startswith("mpegidx "):
        failures.append(f"--version: {version.returncode} {version.stdout!r}")
    if failures:
        sys.exit("\n".join(failures))
    print(f"{len(cases)} cases behave")


def check_seek_times(mpegidx, index):
    """seek --time takes ffmpeg's durations and lands where --ms does."""
    def seek(option, value):
        out = subprocess.run([mpegidx, "seek", index, option, value, "--json"],
                             capture_output=True, text=True)
        return json.loads(out.stdout)["position"] if out.returncode == 0 else out.stderr.strip()

    failures = []
    for text, ms in (("2", 2000), ("2.5", 2500), ("2500ms", 2500), ("1500000us", 1500),
                     ("0:01.5", 1500), ("0:00:03", 3000)):
        got, want = seek("--time", text), seek("--ms", str(ms))
        if got != want:
            failures.append(f"seek --time {text}: {got}, --ms {ms}: {want}")
    return failures


def check_seek_modes(mpegidx, index):
    """--mode lands a quarter of the way between two entries on the one
    before, the one after and the nearer one."""
    dump = subprocess.run([mpegidx, "dump", index, "--json"], capture_output=True, text=True,
                          check=True).stdout
    pts = [json.loads(line)["pts"] for line in dump.splitlines()]
    if len(pts) < 3:
        return [f"{index}: only {len(pts)} entries to seek between"]
    low, high = pts[1], pts[2]
    target = low + (high - low) // 4
    failures = []
    for mode, want in (("before", low), ("after", high), ("nearest", low)):
        out = subprocess.run([mpegidx, "seek", index, "--pts", str(target), "--mode", mode,
                              "--json"], capture_output=True, text=True)
        got = json.loads(out.stdout)["pts"] if out.returncode == 0 else out.stderr.strip()
        if got != want:
            failures.append(f"seek --pts {target} --mode {mode}: {got}, wanted {want}")
    return failures


if __name__ == "__main__":
    main()
