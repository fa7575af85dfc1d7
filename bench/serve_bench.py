#!/usr/bin/env python3
"""Benchmarks `mpegidx serve` (not run in CI): 100 concurrent clients, each
on its own kept-alive connection, request 1 MiB byte ranges of a ~280 MB
recording in the page cache; in the same run the same ranges are read from
the file with pread, by 100 threads and by one. range_clients (bench/) does
the reading, so neither side pays for an interpreter. Prints the
throughputs and the ratios of serving to each baseline (the aim: at least
half).

  serve_bench.py MPEGIDX RANGE_CLIENTS [WORKDIR] [--clients N] [--requests N] [--range-kib N]"""
import argparse
import os
import re
import signal
import subprocess
import sys

AIM = 0.5


def make_recording(mpegidx, directory):
    stream = os.path.join(directory, "bench.ts")
    if not os.path.exists(stream) or os.path.getsize(stream) < (200 << 20):
        print(f"making {stream} ...", flush=True)
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                        "-f", "lavfi", "-i",
                        "testsrc2=size=1280x720:rate=25:duration=12,noise=alls=30:allf=t",
                        "-c:v", "libx264", "-preset", "ultrafast", "-crf", "8", "-g", "50",
                        stream], check=True)
    subprocess.run([mpegidx, "index", stream, "--quiet"], check=True)
    return stream


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mpegidx")
    parser.add_argument("range_clients")
    parser.add_argument("workdir", nargs="?", default="/tmp/mpegidx-serve-bench")
    parser.add_argument("--clients", type=int, default=100)
    parser.add_argument("--requests", type=int, default=20)
    parser.add_argument("--range-kib", type=int, default=1024)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    stream = make_recording(os.path.realpath(args.mpegidx), args.workdir)
    server = subprocess.Popen([args.mpegidx, "serve", args.workdir, "--listen", "127.0.0.1:0"],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = re.search(r":(\d+)/", server.stdout.readline()).group(1)
        out = subprocess.run([args.range_clients, stream, port, "/bench.ts", str(args.clients),
                              str(args.requests), str(args.range_kib << 10)],
                             capture_output=True, text=True, check=True).stdout
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=20)
    print(out, end="")
    ratios = dict(re.findall(r"^(ratio_\w+) ([0-9.]+)$", out, re.M))
    for name, value in ratios.items():
        verdict = "at or above" if float(value) >= AIM else "BELOW"
        print(f"{name}: serving gets {float(value):.2f} of it ({verdict} the aim of {AIM})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
