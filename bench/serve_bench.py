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

  serve_bench.py MPEGIDX RANGE_CLIENTS [WORKDIR] [--clients N] [--requests N] [--range-kib N]
                 [--nginx PATH]
Without nginx (apt-get install nginx-light) the nginx comparison is left
out, and said so."""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys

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
    args = parser.parse_args()
    workdir = os.path.realpath(args.workdir)
    os.makedirs(workdir, exist_ok=True)
    os.chmod(workdir, 0o755)  # nginx's workers read it as another user
    stream = make_recording(os.path.realpath(args.mpegidx), workdir)
    server = subprocess.Popen([args.mpegidx, "serve", workdir, "--listen", "127.0.0.1:0"],
                              stdout=subprocess.PIPE, text=True)
    nginx, nginx_port = start_nginx(args.nginx, workdir)
    try:
        port = re.search(r":(\d+)/", server.stdout.readline()).group(1)
        ports = port + (f",{nginx_port}" if nginx else "")
        out = subprocess.run([args.range_clients, stream, ports, "/bench.ts", str(args.clients),
                              str(args.requests), str(args.range_kib << 10)],
                             capture_output=True, text=True, check=True).stdout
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
    print("segments made per request: not measured yet (this serve lists byte ranges of the "
          "recording only)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
