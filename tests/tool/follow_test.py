#!/usr/bin/env python3
"""ffmpeg records a stream in real time while `mpegidx index --follow`
indexes it (one follower ends by its idle timeout, one by SIGTERM) and
`mpegidx dump --follow --json` reads the growing index. At the end all of
them agree with an index made from the finished file, and the dump saw
entries while the recording was still running.

Then recordings that change under a follower: re-created, truncated,
renamed over (each time the index that remains is finished, describes the
file under the name, and stderr says so) and deleted (exit 1, the index of
what was read). And the last PTS of a follower killed while it reads: stored
every few seconds, and before it is stored, `info` takes the duration from
the entries (reads slowed down with strace).

  follow_test.py MPEGIDX WORKDIR
Exits 77 (skipped) without ffmpeg."""
import json
import os
import re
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


def traced_environment():
    """The leak checker of a sanitizer build cannot run under ptrace."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return env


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


def make_stream(path, source, seconds, extra=()):
    run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
         f"{source}=size=320x240:rate=25:duration={seconds}", "-c:v", "libx264", "-preset",
         "veryfast", "-g", "25", *extra, path])
    return open(path, "rb").read()


def append(path, data, mode="ab"):
    with open(path, mode) as out:
        out.write(data)


def recreate(rec, other):
    append(rec, other, "wb")  # emptied and written again under the same inode


def truncate(rec, other):
    size = os.path.getsize(rec)
    os.truncate(rec, size // 3 // 188 * 188)


def rename_over(rec, other):
    append(rec + ".new", other, "wb")
    os.rename(rec + ".new", rec)


def delete(rec, other):
    os.link(rec, rec + ".kept")
    os.remove(rec)


CHANGES = [
    # (name, change, exit status, words on stderr, the file the index must describe)
    ("re-created", recreate, 0, "indexing the file it names now", ""),
    ("truncated", truncate, 0, "was truncated", ""),
    ("renamed over", rename_over, 0, "now names another file", ""),
    ("deleted", delete, 1, "was deleted", ".kept"),
]


def follow_one_change(mpegidx, folder, first, other, case, failures):
    name, change, status, words, described = case
    rec = os.path.join(folder, "rec.ts")
    index = os.path.join(folder, "rec.idx")
    half = len(first) // 2 // 188 * 188
    append(rec, first[:half], "wb")
    follower = subprocess.Popen([mpegidx, "index", rec, "-o", index, "--follow", "--idle-timeout",
                                 "1.5", "--poll-ms", "50", "--quiet"],
                                stderr=subprocess.PIPE, text=True)
    wait_for(index, "the index")
    # A player following the index meanwhile.
    reader = subprocess.Popen([mpegidx, "dump", index, "--follow", "--json", "--poll-ms", "50"],
                              stdout=subprocess.PIPE, text=True)
    time.sleep(0.3)
    append(rec, first[half:])
    time.sleep(0.5)  # read to its end
    change(rec, other)
    try:
        _, stderr = follower.communicate(timeout=WAIT_LIMIT)
        followed, _ = reader.communicate(timeout=WAIT_LIMIT)
    except subprocess.TimeoutExpired:
        follower.kill()
        reader.kill()
        failures.append(f"{name}: the follower or the reader did not stop")
        return
    problems = []
    if follower.returncode != status:
        problems.append(f"exit {follower.returncode}, wanted {status}")
    if words not in stderr:
        problems.append(f"stderr does not say '{words}'")
    final = rec + described
    verified = subprocess.run([mpegidx, "verify", index, final], capture_output=True, text=True)
    if verified.returncode != 0:
        problems.append(f"verify against {os.path.basename(final)}: {verified.stdout.strip()}")
    info = json.loads(run([mpegidx, "info", index, "--json"]))
    fresh = os.path.join(folder, "fresh.idx")
    run([mpegidx, "index", final, "-o", fresh, "--quiet"])
    if not info["finished"]:
        problems.append("the index is not finished")
    elif run([mpegidx, "dump", index]) != run([mpegidx, "dump", fresh]):
        problems.append(f"the entries are not those of {os.path.basename(final)}")
    # The reader went on into the index begun anew: its last entries are
    # those of the file (after a restart some may have come twice).
    expected = entries_of(run([mpegidx, "dump", fresh, "--json"]).splitlines())
    seen = entries_of(followed.splitlines())
    if seen[-len(expected):] != expected:
        problems.append(f"dump --follow ended on {seen[-3:]}, not on the file's {expected[-3:]}")
    if problems:
        failures.append(f"{name}: {'; '.join(problems)}\n  stderr: {stderr.strip()}")


def check_changes(mpegidx, workdir):
    first = make_stream(os.path.join(workdir, "first.ts"), "testsrc", 6)
    other = make_stream(os.path.join(workdir, "other.ts"), "testsrc2", 4)
    failures = []
    threads = []
    for case in CHANGES:
        folder = os.path.join(workdir, re.sub(r"\W", "_", case[0]))
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        threads.append(threading.Thread(target=follow_one_change,
                                        args=(mpegidx, folder, first, other, case, failures)))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures


def slow_follower_killed(mpegidx, stream, index, after):
    """Follows stream with each read() delayed, and kills it `after`
    seconds after its index appeared."""
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=read", "-e",
                               f"inject=read:delay_exit={READ_DELAY_US}", mpegidx, "index", stream,
                               "-o", index, "--follow", "--idle-timeout", "600", "--quiet"],
                              env=traced_environment())
    wait_for(index, "the index")
    time.sleep(after)
    children = open(f"/proc/{tracer.pid}/task/{tracer.pid}/children").read().split()
    for child in children:
        os.kill(int(child), signal.SIGKILL)
    tracer.wait(timeout=WAIT_LIMIT)


READ_DELAY_US = 400000


def check_last_pts(mpegidx, workdir):
    """A follower killed before it stored a last PTS: info gives the
    duration of the entries; killed later while still reading (never at a
    pause): the last PTS was stored on the way."""
    if shutil.which("strace") is None:
        return ["strace is not installed (scripts/install-deps.sh installs it)"]
    # Null packets up to 4 Mbit/s: 16 reads of the follower, slowed to 6 s.
    stream = os.path.join(workdir, "long.ts")
    make_stream(stream, "testsrc", 8, ["-muxrate", "4M"])
    failures = []
    for name, after, stored in (("early", 1.4, False), ("late", 4.5, True)):
        index = os.path.join(workdir, f"killed_{name}.idx")
        if os.path.exists(index):
            os.remove(index)
        slow_follower_killed(mpegidx, stream, index, after)
        info = json.loads(run([mpegidx, "info", index, "--json"]))
        entries = [json.loads(line) for line in run([mpegidx, "dump", index, "--json"]).splitlines()]
        if info["finished"] or len(entries) < 2:
            failures.append(f"killed {name}: finished {info['finished']}, {len(entries)} entries")
            continue
        span_ms = (entries[-1]["relative_pts"] - entries[0]["relative_pts"]) // 90
        if stored and not (info["last_pts"] != 0 and 0 < info["duration_ms"] <= span_ms + 1000):
            failures.append(f"killed {name}: no last PTS stored while reading: last_pts "
                            f"{info['last_pts']}, duration {info['duration_ms']} ms, entries span "
                            f"{span_ms} ms")
        if not stored and (info["last_pts"] != 0 or info["duration_ms"] != span_ms):
            failures.append(f"killed {name}: duration {info['duration_ms']} ms (last_pts "
                            f"{info['last_pts']}), the entries span {span_ms} ms")
    return failures


if __name__ == "__main__":
    main()
    work = sys.argv[2]
    problems = check_changes(sys.argv[1], work) + check_last_pts(sys.argv[1], work)
    if problems:
        sys.exit("\n".join(problems))
    print("changed recordings and killed followers behave")
