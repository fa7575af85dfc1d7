#!/usr/bin/env python3
"""How mpegidx places the files it writes, for every command that writes:
- an output that is an input or another output, however spelt (./, an
  absolute path, .., a hard link, a link to the folder), is refused before
  anything is written: exit 2, both names in the message, the inputs' bytes
  unchanged;
- a symbolic link given as an output is replaced, never written through;
- a replaced file keeps its mode; names of 245 to 255 bytes work;
- the new file is synced before it is renamed over the name, and the folder
  after (seen with strace);
- a run killed before its rename leaves a temporary that the next run
  removes, while a temporary whose writer lives stays;
- inputs that are not regular files (FIFO, device, pipe) are refused at once.

  files_test.py MPEGIDX STREAMDIR WORKDIR
Exits 77 (skipped) when the generated streams are missing (no ffmpeg)."""
import fcntl
import glob
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys

SKIPPED = 77
OK, ERROR, USAGE = 0, 1, 2
TEMP_MARK = ".mpegidx-tmp-"
TIMEOUT = 60


def digest(path):
    with open(path, "rb") as data:
        return hashlib.sha256(data.read()).hexdigest()


class Run:
    def __init__(self, mpegidx, work):
        self.mpegidx = mpegidx
        self.work = work
        self.failures = []

    def path(self, *names):
        return os.path.join(self.work, *names)

    def __call__(self, args, **kwargs):
        try:
            return subprocess.run([self.mpegidx] + args, capture_output=True, text=True,
                                  timeout=TIMEOUT, **kwargs)
        except subprocess.TimeoutExpired:
            return subprocess.CompletedProcess(args, "hangs", "", "hangs")

    def fail(self, message):
        self.failures.append(message)


def folder(run, name):
    """A fresh folder with rec.ts (a copy of the stream) and its index."""
    where = run.path(name)
    shutil.rmtree(where, ignore_errors=True)
    os.makedirs(where)
    return where


def prepare_recording(run, stream, where):
    rec = os.path.join(where, "rec.ts")
    shutil.copy(stream, rec)
    result = run(["index", rec, "--quiet"])
    if result.returncode != 0:
        sys.exit(f"index {rec}: {result.stderr}")
    return rec, os.path.join(where, "rec.idx")


def clash_folder(run, stream):
    """rec.ts, rec.idx, a hard link to each, a subfolder and a link to the folder."""
    where = folder(run, "clashes")
    rec, idx = prepare_recording(run, stream, where)
    os.makedirs(os.path.join(where, "sub"))
    os.link(rec, os.path.join(where, "hard.ts"))
    os.link(idx, os.path.join(where, "hard.idx"))
    os.symlink(".", os.path.join(where, "here"))
    return where


def check_clashes(run, stream):
    """Every output that names an input or another output is refused."""
    where = clash_folder(run, stream)
    follow = ["--follow", "--idle-timeout", "0"]
    spellings = {
        "./": "./rec.ts",
        "absolute": os.path.join(os.path.abspath(where), "rec.ts"),
        "..": "sub/../rec.ts",
        "hard link": "hard.ts",
        "link to the folder": "here/rec.ts",
    }
    cases = []  # (what, arguments, words the message must hold)
    for how, name in spellings.items():
        cases += [
            (f"index -o the stream ({how})", ["index", "rec.ts", "-o", name], ["rec.ts", "stream"]),
            (f"index --follow -o the stream ({how})", ["index", "rec.ts", "-o", name] + follow,
             ["rec.ts", "stream"]),
            (f"hls -o the stream ({how})", ["hls", "rec.idx", "-o", name], ["rec.ts", "stream"]),
            (f"hls --iframes the stream ({how})",
             ["hls", "rec.idx", "-o", "p.m3u8", "--iframes", name], ["rec.ts", "stream"]),
        ]
    cases += [
        ("hls -o the index", ["hls", "rec.idx", "-o", "./rec.idx"], ["rec.idx", "index"]),
        ("hls -o the index by a hard link", ["hls", "rec.idx", "-o", "hard.idx"], ["hard.idx"]),
        ("hls -o and --iframes the same", ["hls", "rec.idx", "-o", "p.m3u8", "--iframes",
                                           "./p.m3u8"], ["p.m3u8"]),
        ("cut -o the index of the cut", ["cut", "rec.ts", "--from", "0", "-o", "out.idx"],
         ["out.idx", "the cut"]),
        ("cut whose index is the input's index",
         ["cut", "rec.ts", "--from", "0", "-o", "rec.m2ts"], ["rec.idx", "index of the stream"]),
        ("cut -o the stream by a hard link", ["cut", "rec.ts", "--from", "0", "-o", "hard.ts"],
         ["hard.ts", "rec.ts"]),
        ("cut -o the input's index", ["cut", "rec.ts", "--from", "0", "-o", "here/rec.idx"],
         ["rec.idx"]),
    ]
    before = {name: digest(os.path.join(where, name)) for name in ("rec.ts", "rec.idx")}
    listing = sorted(os.listdir(where))
    for what, args, words in cases:
        result = run(args, cwd=where)
        problems = []
        if result.returncode != USAGE:
            problems.append(f"exit {result.returncode}, wanted {USAGE}")
        problems += [f"no '{w}'" for w in words if w not in result.stderr]
        now = {name: digest(os.path.join(where, name)) for name in before}
        if now != before:
            problems.append("an input changed")
        if sorted(os.listdir(where)) != listing:
            problems.append(f"files now {sorted(os.listdir(where))}")
        if problems:
            run.fail(f"{what}: {'; '.join(problems)}\n  stderr: {result.stderr.strip()}")
            # The next case starts from the inputs as they were.
            where = clash_folder(run, stream)
            listing = sorted(os.listdir(where))
    return len(cases)


def check_links(run, stream):
    """A link given as an output is replaced by the output; what it pointed
    to stays as it was."""
    where = folder(run, "links")
    rec, idx = prepare_recording(run, stream, where)
    keep = os.path.join(where, "keep.bin")
    with open(keep, "wb") as out:
        out.write(b"not to be written through")
    cases = [
        ("index -o LINK", ["index", "rec.ts", "-o", "link.idx", "--quiet"], "link.idx"),
        ("index --follow -o LINK",
         ["index", "rec.ts", "-o", "link.idx", "--follow", "--idle-timeout", "0", "--quiet"],
         "link.idx"),
        ("hls -o LINK", ["hls", "rec.idx", "-o", "link.m3u8", "--quiet"], "link.m3u8"),
        ("cut -o LINK", ["cut", "rec.ts", "--from", "0", "-o", "link.ts", "--quiet"], "link.ts"),
    ]
    for target in (keep, rec):
        before = {p: digest(p) for p in (keep, rec, idx)}
        for what, args, link in cases:
            link_path = os.path.join(where, link)
            if os.path.lexists(link_path):
                os.remove(link_path)
            os.symlink(os.path.basename(target), link_path)
            result = run(args, cwd=where)
            problems = []
            if result.returncode != OK:
                problems.append(f"exit {result.returncode}")
            if os.path.islink(link_path) or not os.path.isfile(link_path):
                problems.append("the link is still there")
            if {p: digest(p) for p in before} != before:
                problems.append(f"{os.path.basename(target)} was written through the link")
            if problems:
                run.fail(f"{what} -> {os.path.basename(target)}: {'; '.join(problems)}\n"
                         f"  stderr: {result.stderr.strip()}")
    return 2 * len(cases)


def check_modes_and_long_names(run, stream):
    """A replaced file keeps its mode; names up to the longest a folder takes."""
    where = folder(run, "modes")
    rec, idx = prepare_recording(run, stream, where)
    count = 0
    outputs = [
        ("index", ["index", "rec.ts", "-o", "{}.idx", "--quiet"], ["{}.idx"]),
        ("index --follow",
         ["index", "rec.ts", "-o", "{}.idx", "--follow", "--idle-timeout", "0", "--quiet"],
         ["{}.idx"]),
        ("hls", ["hls", "rec.idx", "-o", "{}.m3u8", "--quiet"], ["{}.m3u8"]),
        ("cut", ["cut", "rec.ts", "--from", "0", "-o", "{}.ts", "--quiet"], ["{}.ts", "{}.idx"]),
    ]
    for what, args, written in outputs:
        count += 1
        names = [w.format("kept") for w in written]
        for name in names:
            with open(os.path.join(where, name), "wb") as out:
                out.write(b"old")
            os.chmod(os.path.join(where, name), 0o600)
        result = run([a.format("kept") for a in args], cwd=where)
        modes = {n: stat.S_IMODE(os.stat(os.path.join(where, n)).st_mode) for n in names}
        if result.returncode != OK or any(m != 0o600 for m in modes.values()):
            run.fail(f"{what} over a 0600 file: exit {result.returncode}, modes "
                     f"{ {n: oct(m) for n, m in modes.items()} }: {result.stderr.strip()}")
        for length in (245, 250, 255):
            count += 1
            suffix = os.path.splitext(written[-1])[1]  # the longest name written
            stem = "n" * (length - len(suffix))
            result = run([a.format(stem) for a in args], cwd=where)
            made = [w.format(stem) for w in written]
            missing = [n for n in made if not os.path.isfile(os.path.join(where, n))]
            if result.returncode != OK or missing:
                run.fail(f"{what} to a name of {length} bytes: exit {result.returncode}: "
                         f"{result.stderr.strip()}")
            for name in made:
                if os.path.exists(os.path.join(where, name)):
                    os.remove(os.path.join(where, name))
    left = [n for n in os.listdir(where) if TEMP_MARK in n]
    if left:
        run.fail(f"temporaries left: {left}")
    return count


def check_durable_rename(run, stream):
    """strace shows, for each file a command writes: fsync of the new file,
    then its rename over the name, then fsync of the folder."""
    if shutil.which("strace") is None:
        run.fail("strace is not installed (scripts/install-deps.sh installs it)")
        return 0
    where = folder(run, "durable")
    rec, idx = prepare_recording(run, stream, where)
    cases = [
        ("index", ["index", "rec.ts", "-o", "d.idx", "--quiet"], ["d.idx"]),
        ("cut", ["cut", "rec.ts", "--from", "0", "-o", "d.ts", "--quiet"], ["d.ts", "d.idx"]),
        ("hls", ["hls", "rec.idx", "-o", "d.m3u8", "--quiet"], ["d.m3u8"]),
    ]
    for what, args, finals in cases:
        trace = os.path.join(where, "trace")
        result = subprocess.run(
            ["strace", "-f", "-qq", "-o", trace, "-e",
             "trace=openat,open,fsync,fdatasync,rename,renameat,renameat2,close", run.mpegidx] + args,
            cwd=where, capture_output=True, text=True, timeout=TIMEOUT, env=traced_environment())
        if result.returncode != OK:
            run.fail(f"{what} under strace: exit {result.returncode}: {result.stderr.strip()}")
            continue
        problems = durable_problems(open(trace).read().splitlines(), finals)
        if problems:
            run.fail(f"{what}: {'; '.join(problems)}")
    return len(cases)


def durable_problems(lines, finals):
    opened = {}  # fd -> name, as the trace goes
    synced = set()  # names synced through an fd since their open
    problems = []
    pending_folder = []  # renames whose folder sync is still to come
    for line in lines:
        line = re.sub(r"^\d+\s+", "", line)
        match = re.match(r'(?:openat\(\w+, |open\()"([^"]*)", ([^)]*)\)\s+=\s+(\d+)', line)
        if match:
            opened[match.group(3)] = (match.group(1), "O_DIRECTORY" in match.group(2))
            continue
        match = re.match(r"f(?:data)?sync\((\d+)\)\s+=\s+0", line)
        if match and match.group(1) in opened:
            name, is_folder = opened[match.group(1)]
            if is_folder:
                pending_folder.clear()
            else:
                synced.add(name)
            continue
        match = re.match(r'rename(?:at2?)?\((?:\w+, )?"([^"]*)", (?:\w+, )?"([^"]*)"', line)
        if match:
            source, target = match.group(1), match.group(2)
            if os.path.basename(target) in finals:
                if source not in synced:
                    problems.append(f"{source} renamed to {target} unsynced")
                pending_folder.append(target)
    if pending_folder:
        problems.append(f"no folder sync after renaming to {pending_folder}")
    renamed = [l for l in lines if "rename" in l]
    for final in finals:
        if not any(f'"{final}"' in l or f'/{final}"' in l for l in renamed):
            problems.append(f"{final} not renamed into place")
    return problems


def check_killed_runs(run, stream):
    """A run killed at its first sync (its temporaries whole, not yet
    renamed) leaves them; the next run removes them, but not one whose
    writer lives, nor a file of the user's."""
    if shutil.which("strace") is None:
        return 0
    where = folder(run, "killed")
    rec, idx = prepare_recording(run, stream, where)
    cases = [
        ("index", ["index", "rec.ts", "-o", "k.idx", "--quiet"], "k.idx"),
        ("cut", ["cut", "rec.ts", "--from", "0", "-o", "k.ts", "--quiet"], "k.ts"),
        ("hls", ["hls", "rec.idx", "-o", "k.m3u8", "--quiet"], "k.m3u8"),
    ]
    for what, args, final in cases:
        killed = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                                 "-e", "inject=fsync:signal=KILL", run.mpegidx] + args,
                                cwd=where, capture_output=True, text=True, timeout=TIMEOUT,
                                env=traced_environment())
        left = [n for n in os.listdir(where) if TEMP_MARK in n]
        if not left:
            run.fail(f"{what}: the killed run (exit {killed.returncode}) left no temporary to "
                     f"clean up: {killed.stderr.strip()}")
            continue
        # A temporary of a writer still at work, and a user's file of a like name.
        live = os.path.join(where, final + TEMP_MARK + "livewr")
        users = os.path.join(where, final + ".tmp-abcdef")
        for name in (live, users):
            with open(name, "wb") as out:
                out.write(b"x")
        with open(live, "r+b") as held:
            fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            result = run(args, cwd=where)
            now = sorted(n for n in os.listdir(where) if TEMP_MARK in n)
        if result.returncode != OK or now != [os.path.basename(live)] or not os.path.exists(users):
            run.fail(f"{what} after a killed run: exit {result.returncode}, temporaries {now}, "
                     f"user's file {'kept' if os.path.exists(users) else 'removed'}: "
                     f"{result.stderr.strip()}")
        os.remove(live)
        os.remove(users)
        result = run(args, cwd=where)
        now = [n for n in os.listdir(where) if TEMP_MARK in n]
        if now:
            run.fail(f"{what}: a temporary whose writer is gone stays: {now}")
    return len(cases)


def check_inputs_not_files(run, stream):
    """A FIFO, a device or a pipe as the stream is refused at once."""
    where = folder(run, "special")
    fifo = os.path.join(where, "fifo.ts")
    os.mkfifo(fifo)
    cases = [
        ("index FIFO", ["index", fifo, "-o", os.path.join(where, "f.idx")], None),
        ("index --follow FIFO",
         ["index", fifo, "-o", os.path.join(where, "f.idx"), "--follow", "--idle-timeout", "0"], None),
        ("cut FIFO", ["cut", fifo, "--from", "0", "-o", os.path.join(where, "f-cut.ts")], None),
        ("index device", ["index", "/dev/zero", "-o", os.path.join(where, "z.idx")], None),
        ("index pipe", ["index", "/dev/stdin", "-o", os.path.join(where, "p.idx")], stream),
    ]
    for what, args, piped in cases:
        if piped:
            with open(piped, "rb") as source:
                feeder = subprocess.Popen(["cat"], stdin=source, stdout=subprocess.PIPE)
                result = run(args, stdin=feeder.stdout)
                feeder.stdout.close()
                feeder.kill()
                feeder.wait()
        else:
            result = run(args)
        if result.returncode != ERROR or "not a regular file" not in result.stderr:
            run.fail(f"{what}: exit {result.returncode}: {result.stderr.strip()}")
    if [n for n in os.listdir(where) if n != "fifo.ts"]:
        run.fail(f"refused inputs left {os.listdir(where)}")
    return len(cases)


def traced_environment():
    """The leak checker of a sanitizer build cannot run under ptrace."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return env


def main():
    mpegidx, streams, work = sys.argv[1:4]
    stream = os.path.join(streams, "h264.ts")
    if not os.path.exists(stream):
        print("generated streams missing (no ffmpeg): skipped")
        sys.exit(SKIPPED)
    os.makedirs(work, exist_ok=True)
    run = Run(mpegidx, work)
    count = 0
    for check in (check_clashes, check_links, check_modes_and_long_names, check_durable_rename,
                  check_killed_runs, check_inputs_not_files):
        count += check(run, stream)
    if run.failures:
        sys.exit("\n".join(run.failures))
    print(f"{count} cases behave")


if __name__ == "__main__":
    main()
