#!/usr/bin/env python3
"""ffmpeg records a stream in real time while `mpegidx index --follow`
indexes it (one follower ends by its idle timeout, one by SIGTERM) and
`mpegidx dump --follow --json` reads the growing index. At the end all of
them agree with an index made from the finished file, and the dump saw
entries while the recording was still running.

  follow_test.py MPEGIDX WORKDIR
Exits 77 (skipped) without ffmpeg."""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

SKIPPED = 77
SECONDS = 5
IDLE_TIMEOUT = "2"
WAIT_LIMIT = 30


def run(args):
    result = subprocess.run(args, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def wait_for(path, what):
    deadline = time.monotonic() + WAIT_LIMIT
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        if time.monotonic() > deadline:
            sys.exit(f"{path}: {what} did not appear")
        time.sleep(0.05)


def entries_of(lines):
    keys = ("pts", "relative_pts", "position", "tag")
    return [tuple(json.loads(line)[k] for k in keys) for line in lines if line.strip()]


def main():
    mpegidx, workdir = sys.argv[1:3]
    if shutil.which("ffmpeg") is None:
        print("ffmpeg not found: skipped")
        sys.exit(SKIPPED)
    os.makedirs(workdir, exist_ok=True)
    stream = os.path.join(workdir, "live.ts")
    live_index = os.path.join(workdir, "live.idx")
    signalled_index = os.path.join(workdir, "live_sigterm.idx")
    for path in (stream, live_index, signalled_index):
        if os.path.exists(path):
            os.remove(path)

    recorder = subprocess.Popen(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
         "-f", "lavfi", "-i", f"testsrc=size=320x240:rate=25:duration={SECONDS}",
         "-f", "lavfi", "-i", f"sine=frequency=440:duration={SECONDS}",
         "-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-bf", "2", "-c:a", "aac",
         "-flush_packets", "1", stream])
    wait_for(stream, "the recording")
    follower = subprocess.Popen([mpegidx, "index", stream, "-o", live_index, "--follow",
                                 "--idle-timeout", IDLE_TIMEOUT, "--quiet"])
    signalled = subprocess.Popen([mpegidx, "index", stream, "-o", signalled_index, "--follow",
                                  "--idle-timeout", "600", "--quiet"])
    wait_for(live_index, "the index")
    dumper = subprocess.Popen([mpegidx, "dump", live_index, "--follow", "--json"],
                              stdout=subprocess.PIPE, text=True)
    lines = []
    arrival = []

    def read_dump():
        for line in dumper.stdout:
            lines.append(line)
            arrival.append(time.monotonic())

    reader = threading.Thread(target=read_dump)
    reader.start()
    if recorder.wait(timeout=SECONDS + WAIT_LIMIT) != 0:
        sys.exit("ffmpeg failed")
    recording_end = time.monotonic()
    signalled.send_signal(signal.SIGTERM)
    for name, process in (("index --follow", follower), ("index --follow (SIGTERM)", signalled),
                          ("dump --follow", dumper)):
        code = process.wait(timeout=WAIT_LIMIT)
        if code != 0:
            sys.exit(f"{name} exited with {code}")
    reader.join()

    final_index = os.path.join(workdir, "final.idx")
    run([mpegidx, "index", stream, "-o", final_index, "--quiet"])
    expected = entries_of(run([mpegidx, "dump", final_index, "--json"]).splitlines())
    if len(expected) < 3:
        sys.exit(f"{final_index}: only {len(expected)} entries")
    results = {
        "dump --follow": entries_of(lines),
        "the followed index": entries_of(run([mpegidx, "dump", live_index, "--json"]).splitlines()),
        "the index ended by SIGTERM": entries_of(
            run([mpegidx, "dump", signalled_index, "--json"]).splitlines()),
    }
    for name, got in results.items():
        if got != expected:
            sys.exit(f"{name}: {len(got)} entries differ from the finished file's {len(expected)}:"
                     f"\n{got}\n{expected}")
    for index in (live_index, signalled_index):
        if not json.loads(run([mpegidx, "info", index, "--json"]))["finished"]:
            sys.exit(f"{index}: not finished")
    early = sum(1 for t in arrival if t < recording_end)
    if early == 0:
        sys.exit("dump --follow printed no entry while the recording was running")
    print(f"{len(expected)} entries agree; {early} arrived during the recording")


if __name__ == "__main__":
    main()
