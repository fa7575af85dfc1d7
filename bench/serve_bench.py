#!/usr/bin/env python3
"""Benchmarks `mpegidx serve` (not run in CI) beside nginx (Debian's
nginx-light) serving the same folder, in the same run: 100 concurrent
clients, each on its own kept-alive connection, request 1 MiB byte ranges
of a ~280 MB recording in the page cache, from each server in turn each
round; the same ranges are also read from the file with pread, by 100
threads and by one. range_clients (bench/) does the reading, so neither
side pays for an interpreter. Prints the throughputs and the ratios of
serving to each baseline (the aims: at least nginx's throughput, and half
of pread's).

Then, in the same run: serve's own segments (NAME/SEQ.ts, passed through)
against nginx serving the same bytes as byte ranges of the raw file, by
concurrent clients in the same interpreter, and the time to the first
picture after a seek (a segment not made before: its request plus
ffprobe decoding its first picture), passed through (HD H.264), and
transcoded (SD MPEG-2 with MP2; HD H.264 with AC-3).

  serve_bench.py MPEGIDX RANGE_CLIENTS [WORKDIR] [--clients N] [--requests N] [--range-kib N]
                 [--nginx PATH] [--quick]
--quick: small recordings and few requests, to check the benchmark runs
(figures printed, nothing asserted). Without nginx (apt-get install
nginx-light) the nginx comparison is left out, and said so."""
import argparse
import concurrent.futures
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

AIMS = {"ratio_to_nginx": 1.0, "ratio_to_concurrent_pread": 0.5, "ratio_to_one_reader": 0.5}

NGINX_CONFIG = """daemon off;
worker_processes {workers};
pid {workdir}/nginx.pid;
error_log {workdir}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path {workdir}/nginx-body;
  types {{ video/mp2t ts; }}
  server {{
    listen 127.0.0.1:{port};
    root {workdir};
  }}
}}
"""


FFMPEG = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"]


def make_recording(mpegidx, directory, quick):
    stream = os.path.join(directory, "bench.ts")
    least = (4 << 20) if quick else (200 << 20)
    if not os.path.exists(stream) or os.path.getsize(stream) < least:
        print(f"making {stream} ...", flush=True)
        seconds, crf = (4, 30) if quick else (12, 8)
        subprocess.run(FFMPEG + [
            "-f", "lavfi", "-i",
            f"testsrc2=size=1280x720:rate=25:duration={seconds},noise=alls=30:allf=t",
            "-c:v", "libx264", "-preset", "ultrafast", "-crf", str(crf), "-g", "50",
            stream], check=True)
    subprocess.run([mpegidx, "index", stream, "--quiet"], check=True)
    return stream


# The recordings a seek is timed on: (name, size, video, audio, what the
# browser plays), 2-second keyframe intervals.
SEEK_KINDS = [
    ("hd_h264_passed", "1280x720", ["-c:v", "libx264", "-preset", "veryfast"], ["-c:a", "aac"],
     "h264,aac"),
    ("sd_mpeg2_mp2", "720x576", ["-c:v", "mpeg2video", "-q:v", "4"], ["-c:a", "mp2"],
     "h264,aac"),
    ("hd_h264_ac3", "1280x720", ["-c:v", "libx264", "-preset", "veryfast"], ["-c:a", "ac3"],
     "h264,aac"),
]


def make_seek_recordings(mpegidx, directory, seconds):
    for name, size, video, audio, _ in SEEK_KINDS:
        stream = os.path.join(directory, name + ".ts")
        if not os.path.exists(stream):
            subprocess.run(FFMPEG + [
                "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25:duration={seconds}",
                "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}",
                *video, "-g", "50", *audio, stream], check=True)
        subprocess.run([mpegidx, "index", stream, "--quiet"], check=True)


def fetch(port, path, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    connection.request("GET", path, headers=headers or {})
    response = connection.getresponse()
    body = response.read()
    connection.close()
    if response.status not in (200, 206):
        sys.exit(f"GET {path}: HTTP {response.status}")
    return body


def segment_uris(port, name, plays):
    playlist = fetch(port, f"/{name}/segments.m3u8?plays={plays}").decode()
    return [f"/{name}/{line}" for line in playlist.splitlines() if line and line[0] != "#"]


def timed_fetches(requests, clients):
    """Seconds and bytes of all requests (port, path, headers), by clients."""
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(clients) as pool:
        sizes = list(pool.map(lambda request: len(fetch(*request)), requests))
    return time.monotonic() - started, sum(sizes)


def compare_segments(port, nginx_port, clients, rounds):
    """Passed-through segments from serve against the same bytes as byte
    ranges of the raw file from nginx. Byte ranges of the same sizes from
    the file: nginx holds no index to cut by keyframes."""
    uris = segment_uris(port, "bench", "h264,aac")
    sizes = [len(fetch(port, uri)) for uri in uris]  # made once, then from the cache
    served = [(port, uri, None) for uri in uris] * rounds
    seconds, size = timed_fetches(served, clients)
    print(f"segments from serve: {len(served)} requests, {size / seconds / 1e6:.0f} MB/s")
    if nginx_port is None:
        return
    ranges, offset = [], 0
    for length in sizes:
        ranges.append((nginx_port, "/bench.ts", {"Range": f"bytes={offset}-{offset + length - 1}"}))
        offset += length
    seconds_nginx, size_nginx = timed_fetches(ranges * rounds, clients)
    print(f"the same bytes from nginx: {size_nginx / seconds_nginx / 1e6:.0f} MB/s")
    print(f"segments_ratio_to_nginx {(size / seconds) / (size_nginx / seconds_nginx):.2f}")


def first_picture_after_seek(port):
    """The time to a decoded picture of a segment in the middle, not made
    before: its request, then ffprobe decoding its first picture."""
    for name, _, _, _, plays in SEEK_KINDS:
        uris = segment_uris(port, name, plays)
        uri = uris[len(uris) // 2]
        started = time.monotonic()
        body = fetch(port, uri)
        fetched = time.monotonic()
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0",
                                "-read_intervals", "%+#1", "-show_entries", "frame=pts",
                                "-of", "csv=p=0", "-i", "pipe:0"],
                               input=body, capture_output=True, check=True)
        decoded = time.monotonic()
        if not probe.stdout.strip():
            sys.exit(f"{uri}: no picture decoded")
        handling = fetch(port, f"/{name}/handling?plays={plays}").decode()
        print(f"first picture after a seek, {name}: {(decoded - started) * 1000:.0f} ms "
              f"(segment {(fetched - started) * 1000:.0f} ms, {len(body) >> 10} KiB) - {handling.strip()}")


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def start_nginx(nginx, workdir):
    """nginx on a free port serving workdir, or None (and why) without it."""
    if nginx is None:
        print("nginx not found (apt-get install nginx-light): the comparison with it is left out")
        return None, None
    port = free_port()
    config = os.path.join(workdir, "nginx.conf")
    with open(config, "w") as out:
        # As many workers as serve may use cores: nginx's own default.
        out.write(NGINX_CONFIG.format(workers="auto", workdir=workdir, port=port))
    server = subprocess.Popen([nginx, "-c", config, "-e", os.path.join(workdir, "nginx-error.log")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server, port
        except OSError:
            if server.poll() is not None:
                sys.exit(f"nginx did not start: {server.stderr.read()}")
            subprocess.run(["sleep", "0.05"], check=True)
    server.kill()
    sys.exit("nginx did not listen within 5 s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mpegidx")
    parser.add_argument("range_clients")
    parser.add_argument("workdir", nargs="?", default="/tmp/mpegidx-serve-bench")
    parser.add_argument("--clients", type=int, default=100)
    parser.add_argument("--requests", type=int, default=20)
    parser.add_argument("--range-kib", type=int, default=1024)
    parser.add_argument("--nginx", default=shutil.which("nginx") or (
        "/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None))
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.clients, args.requests, args.range_kib = 4, 4, 256
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        print("ffmpeg not found (apt-get install ffmpeg): skipped")
        return 77
    workdir = os.path.realpath(args.workdir)
    os.makedirs(workdir, exist_ok=True)
    os.chmod(workdir, 0o755)  # nginx's workers read it as another user
    stream = make_recording(os.path.realpath(args.mpegidx), workdir, args.quick)
    make_seek_recordings(args.mpegidx, workdir, 8 if args.quick else 30)
    server = subprocess.Popen([args.mpegidx, "serve", workdir, "--listen", "127.0.0.1:0"],
                              stdout=subprocess.PIPE, text=True)
    nginx, nginx_port = start_nginx(args.nginx, workdir)
    try:
        port = re.search(r":(\d+)/", server.stdout.readline()).group(1)
        ports = port + (f",{nginx_port}" if nginx else "")
        out = subprocess.run([args.range_clients, stream, ports, "/bench.ts", str(args.clients),
                              str(args.requests), str(args.range_kib << 10)],
                             capture_output=True, text=True, check=True).stdout
        compare_segments(int(port), nginx_port if nginx else None,
                         min(args.clients, 16), 1 if args.quick else 20)
        first_picture_after_seek(int(port))
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=20)
        if nginx:
            nginx.send_signal(signal.SIGQUIT)  # nginx's graceful stop
            nginx.wait(timeout=20)
    out = out.replace(f"port {port}:", "serve:")
    if nginx:
        out = out.replace(f"port {nginx_port}:", "nginx:").replace(
            f"ratio_to_port_{nginx_port}", "ratio_to_nginx")
    print(out, end="")
    ratios = dict(re.findall(r"^(ratio_\w+) ([0-9.]+)$", out, re.M))
    for name, value in ratios.items():
        aim = AIMS[name]
        verdict = "at or above" if float(value) >= aim else "BELOW"
        print(f"{name}: serving gets {float(value):.2f} of it ({verdict} the aim of {aim})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
