#!/usr/bin/env python3
"""`mpegidx serve` over HTTP: ffmpeg's HLS client decodes the served
playlists to the streams' frames; range requests return the file's bytes
with the right statuses and headers; nothing outside the folder is served;
bad requests get 400, 403, 404, 405 or 416, and requests with a body are
answered without hanging; 100 concurrent clients reading ranges all get the
right bytes and the server stays up; connections are bounded and idle ones
closed; a missing hls.js is said. `mpegidx serve` parses its options, then
runs mpegidx-serve in its place (and says so when that is missing); it
listens on IPv6 too.

  serve_test.py MPEGIDX STREAMS WORKDIR
Exits 77 (skipped) without ffprobe."""
import html
import http.client
import json
import os
import random
import resource
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hls_test import separate_tables  # noqa: E402 - beside this file

SKIPPED = 77
CLIENTS = 100
REQUESTS_PER_CLIENT = 10
RECORDINGS = ("h264", "joined")
SWAP_SECONDS = 3
FEW_FILES = 100
CUT_FILE_BYTES = 40 << 20
IDLE_BOUND_SECONDS = 30  # the server closes idle connections after 10 s


def run(args):
    result = subprocess.run(args, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def start_server(mpegidx, directory, env=None, cwd=None, options=()):
    server = subprocess.Popen([mpegidx, "serve", directory, "--listen", "127.0.0.1:0", *options],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                              cwd=cwd)
    line = server.stdout.readline()
    match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
    if not match:
        server.kill()
        sys.exit(f"serve did not say where it listens: {line!r} {server.stderr.read()}")
    return server, int(match.group(1))


def stop_server(server):
    server.send_signal(signal.SIGTERM)
    try:
        code = server.wait(timeout=20)
    except subprocess.TimeoutExpired:
        server.kill()
        sys.exit("serve did not stop within 20 s of SIGTERM")
    if code != 0:
        sys.exit(f"serve exited with {code} on SIGTERM: {server.stderr.read()}")


def get(port, path, headers=None, method="GET"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    connection.request(method, path, headers=headers or {})
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, dict(response.getheaders()), body


CLOSED = "closed"  # the server closed the connection without an answer


def exchange(port, request, answers=1):
    """Sends bytes as they are (no client normalises the path) and returns
    the status codes of up to `answers` responses on the connection, CLOSED
    last when it closes first. An answer that does not come fails."""
    statuses = []
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        sock.sendall(request)
        reply = b""
        try:
            while len(statuses) < answers:
                end = reply.find(b"\r\n\r\n")
                if end < 0:
                    chunk = sock.recv(65536)
                    if not chunk:
                        statuses.append(CLOSED if not reply else None)
                        break
                    reply += chunk
                    continue
                match = re.match(rb"HTTP/1\.[01] (\d{3})", reply)
                statuses.append(int(match.group(1)) if match else None)
                if len(statuses) == answers:
                    break
                length = re.search(rb"\r\ncontent-length: *(\d+)", reply[:end], re.I)
                body_end = end + 4 + (int(length.group(1)) if length else 0)
                while len(reply) < body_end:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
                reply = reply[body_end:]
        except socket.timeout:
            sys.exit(f"{request[:60]!r}: no answer within 20 s (got {statuses})")
    return statuses


def raw(port, request):
    """The status code of the one answer to request, or CLOSED."""
    return exchange(port, request)[0]


def video_frame_count(url_or_path):
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
               "-show_entries", "stream=nb_read_frames", "-of", "json", url_or_path])
    return int(json.loads(out)["streams"][0]["nb_read_frames"])


def check_playback(port, directory):
    for name in RECORDINGS:
        expected = video_frame_count(os.path.join(directory, name + ".ts"))
        for playlist in (name + ".m3u8",):
            got = video_frame_count(f"http://127.0.0.1:{port}/{playlist}")
            if got != expected:
                sys.exit(f"/{playlist}: {got} frames over HTTP, the stream has {expected}")
        status, headers, body = get(port, f"/{name}-iframes.m3u8")
        if status != 200 or b"#EXT-X-I-FRAMES-ONLY" not in body:
            sys.exit(f"/{name}-iframes.m3u8: {status} {body[:200]!r}")
        if headers.get("Content-Type") != "application/vnd.apple.mpegurl":
            sys.exit(f"/{name}-iframes.m3u8: Content-Type {headers.get('Content-Type')}")


def check_init(port, directory):
    """A recording whose PAT and PMT are apart gets them as /NAME-init.ts."""
    status, _, body = get(port, "/apart.m3u8")
    if status != 200 or b'#EXT-X-MAP:URI="apart-init.ts"\n' not in body:
        sys.exit(f"/apart.m3u8: {status}, the map must name apart-init.ts:\n{body.decode()}")
    status, headers, tables = get(port, "/apart-init.ts")
    pids = [((tables[i + 1] & 0x1F) << 8) | tables[i + 2] for i in (0, 188)] if len(tables) == 376 else []
    if status != 200 or headers.get("Content-Type") != "video/mp2t" or not pids or pids[0] != 0:
        sys.exit(f"/apart-init.ts: {status}, {len(tables)} bytes, PIDs {pids}")
    expected = video_frame_count(os.path.join(directory, "apart.ts"))
    got = video_frame_count(f"http://127.0.0.1:{port}/apart.m3u8")
    if got != expected:
        sys.exit(f"/apart.m3u8: {got} frames over HTTP, the stream has {expected}")
    if get(port, "/h264-init.ts")[0] != 404:
        sys.exit("/h264-init.ts: a recording with adjacent tables has no init file")


def check_linked(port, data):
    """A recording that is a link to a file beside it is served under its
    own name, wherever the server was started."""
    status, _, body = get(port, "/linked.m3u8")
    uris = [line for line in body.decode().splitlines() if line and not line.startswith("#")]
    if status != 200 or not uris or set(uris) != {"linked.ts"}:
        sys.exit(f"/linked.m3u8: {status}, the segments must name linked.ts, not {sorted(set(uris))}")
    status, _, got = get(port, "/" + uris[0], {"Range": "bytes=0-187"})
    if status != 206 or got != data[:188]:
        sys.exit(f"/{uris[0]}: {status}, {len(got)} bytes")


def check_ranges(port, data):
    size = len(data)
    cases = [
        # (Range header, status, expected body or None, Content-Range)
        (None, 200, data, None),
        ("bytes=0-187", 206, data[:188], f"bytes 0-187/{size}"),
        ("bytes=1000-", 206, data[1000:], f"bytes 1000-{size - 1}/{size}"),
        ("bytes=-500", 206, data[-500:], f"bytes {size - 500}-{size - 1}/{size}"),
        (f"bytes=100-{size * 10}", 206, data[100:], f"bytes 100-{size - 1}/{size}"),
        (f"bytes={size}-", 416, None, f"bytes */{size}"),
        (f"bytes={size * 10}-{size * 20}", 416, None, f"bytes */{size}"),
        ("bytes=500-100", 416, None, None),
    ]
    for header, status, body, content_range in cases:
        headers = {"Range": header} if header else {}
        got_status, got_headers, got_body = get(port, "/h264.ts", headers)
        what = f"GET /h264.ts Range {header}"
        if got_status != status:
            sys.exit(f"{what}: status {got_status}, not {status}")
        if body is not None and got_body != body:
            sys.exit(f"{what}: {len(got_body)} bytes differ from the file's {len(body)}")
        if content_range and got_headers.get("Content-Range") != content_range:
            sys.exit(f"{what}: Content-Range {got_headers.get('Content-Range')}, "
                     f"not {content_range}")
        if status in (200, 206) and got_headers.get("Accept-Ranges") != "bytes":
            sys.exit(f"{what}: no Accept-Ranges: bytes")
    status, headers, body = get(port, "/h264.ts", {"Range": "bytes=0-9,100-109"})
    if status != 206 or not headers.get("Content-Type", "").startswith("multipart/byteranges"):
        sys.exit(f"two ranges: {status} {headers}")
    if data[0:10] not in body or data[100:110] not in body:
        sys.exit("two ranges: the parts are not the file's bytes")
    many = ",".join(["0-"] * 40)
    status, _, body = get(port, "/h264.ts", {"Range": f"bytes={many}"})
    if status != 200 or body != data:
        sys.exit(f"40 overlapping ranges: {status}, {len(body)} bytes; the whole stream once instead")
    joined = [
        # (Range header, status, expected body, Content-Range): overlapping
        # or adjacent ranges are joined, ranges adding up to more than the
        # stream get it whole, once.
        (",".join(["0-"] * 16), 200, data, None),
        ("0-,100-", 200, data, None),
        (f"0-{size // 2},{size // 3}-", 200, data, None),
        ("0-99,50-149", 206, data[:150], f"bytes 0-149/{size}"),
        ("0-9,10-19", 206, data[:20], f"bytes 0-19/{size}"),
        ("100-199,0-9,5-150", 206, data[:200], f"bytes 0-199/{size}"),
        ("-10,-5", 206, data[-10:], f"bytes {size - 10}-{size - 1}/{size}"),
    ]
    for header, status, body, content_range in joined:
        got_status, got_headers, got_body = get(port, "/h264.ts", {"Range": "bytes=" + header})
        if (got_status, got_body, got_headers.get("Content-Range")) != (status, body, content_range):
            sys.exit(f"Range bytes={header[:40]}: {got_status}, {len(got_body)} bytes, Content-Range "
                     f"{got_headers.get('Content-Range')}; not {status}, {len(body)} bytes, "
                     f"{content_range}")
    status, headers, body = get(port, "/h264.ts", method="HEAD")
    if status != 200 or int(headers.get("Content-Length", -1)) != size or body:
        sys.exit(f"HEAD /h264.ts: {status} {headers}")


def check_body_ranges(port):
    """Generated answers (the page's script, playlists, refusals) honour a
    Range as the stream does: within the body, not multiplied, errors whole."""
    script = get(port, "/hls.min.js")[2]
    playlist = get(port, "/h264.m3u8")[2]
    missing = get(port, "/nothing.m3u8")[2]
    many = "bytes=" + ",".join(["0-"] * 2000)
    cases = [
        # (path, Range header, status, expected body, Content-Range)
        ("/hls.min.js", many, 200, script, None),
        ("/h264.m3u8", many, 200, playlist, None),
        ("/h264.m3u8", "bytes=5-99999999", 206, playlist[5:],
         f"bytes 5-{len(playlist) - 1}/{len(playlist)}"),
        ("/h264.m3u8", f"bytes={len(playlist)}-", 416, None, f"bytes */{len(playlist)}"),
        ("/nothing.m3u8", "bytes=0-3", 404, missing, None),
    ]
    for path, header, status, body, content_range in cases:
        got_status, got_headers, got_body = get(port, path, {"Range": header})
        what = f"GET {path} Range {header[:40]}"
        if got_status != status:
            sys.exit(f"{what}: status {got_status}, not {status}")
        if body is not None and got_body != body:
            sys.exit(f"{what}: {len(got_body)} bytes, not the body's {len(body)}")
        if got_headers.get("Content-Range") != content_range:
            sys.exit(f"{what}: Content-Range {got_headers.get('Content-Range')}, "
                     f"not {content_range}")


def check_refusals(port):
    cases = [
        (b"GET /../../../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", (403, 404, 400)),
        (b"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", (403, 404, 400)),
        (b"GET /..%2f..%2fetc%2fpasswd HTTP/1.1\r\nHost: x\r\n\r\n", (403, 404, 400)),
        (b"GET /outside.ts HTTP/1.1\r\nHost: x\r\n\r\n", (404,)),
        (b"GET /outside.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n", (404,)),
        (b"GET /notes.txt HTTP/1.1\r\nHost: x\r\n\r\n", (404,)),
        (b"GET /unindexed.ts HTTP/1.1\r\nHost: x\r\n\r\n", (404,)),
        (b"GET /h264.idx HTTP/1.1\r\nHost: x\r\n\r\n", (404,)),
        (b"GET /nothing.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n", (404,)),
        (b"GET /.hidden.ts HTTP/1.1\r\nHost: x\r\n\r\n", (404,)),
        (b"POST /h264.ts HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", (405,)),
        (b"DELETE /h264.ts HTTP/1.1\r\nHost: x\r\n\r\n", (405,)),
        # A line without even a path is not answered: libmicrohttpd closes
        # the connection at once.
        (b"NONSENSE\r\n\r\n", (400, CLOSED)),
        (b"GET /\r\n\r\n", (400,)),
        (b"GET / FOO\r\nHost: x\r\n\r\n", (400,)),
        (b"GET / HTTP/9.9\r\nHost: x\r\n\r\n", (400, 505)),
        # The path is decoded once, then checked: an encoded name is found,
        # an encoded NUL or other control character is refused (and does not
        # cut the name short), a stray % is refused.
        (b"GET /h264%2Em3u8 HTTP/1.1\r\nHost: x\r\n\r\n", (200,)),
        (b"GET /h264.ts%00.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n", (400,)),
        (b"GET /h264.ts%00 HTTP/1.1\r\nHost: x\r\n\r\n", (400,)),
        (b"GET /h264%01.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n", (400,)),
        (b"GET /h264.m3u8%0D%0AX:%20y HTTP/1.1\r\nHost: x\r\n\r\n", (400,)),
        (b"GET /h264%1F.ts HTTP/1.1\r\nHost: x\r\n\r\n", (400,)),
        (b"GET /h264.ts%7F HTTP/1.1\r\nHost: x\r\n\r\n", (400,)),
        (b"GET /%09h264.ts HTTP/1.1\r\nHost: x\r\n\r\n", (400,)),
        (b"GET /h264.t%zs HTTP/1.1\r\nHost: x\r\n\r\n", (400,)),
        (b"GET /h264.ts% HTTP/1.1\r\nHost: x\r\n\r\n", (400,)),
        (b"GET /..%2Fh264.ts HTTP/1.1\r\nHost: x\r\n\r\n", (403, 404)),
    ]
    for request, statuses in cases:
        status = raw(port, request)
        if status not in statuses:
            sys.exit(f"{request.splitlines()[0]!r}: status {status}, not one of {statuses}")


def check_request_bodies(port):
    """A request with a body is answered without waiting for or misreading
    it: a POST's body is not taken for the next request on the connection."""
    cases = [
        # (request, statuses of the answers on the connection)
        (b"POST /h264.m3u8 HTTP/1.1\r\nHost: x\r\nContent-Length: 13\r\n\r\n"
         b"GET /x HTTP/1.1GET /h264.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n", ((405, 200), (405, CLOSED))),
        (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n"
         b"Expect: 100-continue\r\n\r\n", ((405,),)),
        (b"GET /h264.m3u8 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
         b"GET /h264.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n", ((200, 200), (200, CLOSED))),
        (b"PUT /h264.ts HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"5\r\nhello\r\n0\r\n\r\nHEAD /h264.ts HTTP/1.1\r\nHost: x\r\n\r\n",
         ((405, 200), (405, CLOSED))),
    ]
    for request, allowed in cases:
        statuses = tuple(exchange(port, request, answers=len(allowed[0])))
        if statuses not in allowed:
            sys.exit(f"{request.splitlines()[0]!r} with a body: answers {statuses}, not one of {allowed}")


def check_concurrency(port, data):
    failures = []
    rng = random.Random(13)
    plans = [[(lambda a: (a, min(len(data) - 1, a + rng.randrange(188, 64 * 1024))))(
        rng.randrange(0, len(data))) for _ in range(REQUESTS_PER_CLIENT)] for _ in range(CLIENTS)]
    start = threading.Barrier(CLIENTS)

    def client(plan):
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            start.wait()
            for first, last in plan:
                connection.request("GET", "/joined.ts", headers={"Range": f"bytes={first}-{last}"})
                response = connection.getresponse()
                body = response.read()
                if response.status != 206 or body != data[first:last + 1]:
                    failures.append(f"bytes={first}-{last}: {response.status}, {len(body)} bytes")
            connection.close()
        except Exception as error:  # noqa: BLE001 - every failure is reported
            failures.append(repr(error))

    threads = [threading.Thread(target=client, args=(plan,)) for plan in plans]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        sys.exit(f"{len(failures)} of {CLIENTS * REQUESTS_PER_CLIENT} concurrent range requests "
                 f"failed: {failures[:5]}")
    if get(port, "/")[0] != 200:
        sys.exit("the server does not answer after the concurrent clients")


def check_cut_file(port, directory):
    """A recording cut short while its bytes are being sent: the answer ends
    (the connection closes) instead of waiting for bytes that are gone."""
    path = os.path.join(directory, "cut-short.ts")
    data = open(os.path.join(directory, "h264.ts"), "rb").read()
    shutil.copy(os.path.join(directory, "h264.idx"), os.path.join(directory, "cut-short.idx"))
    for header in (None, "bytes=100-", "bytes=0-9,100-"):
        with open(path, "wb") as out:
            out.write(data * (CUT_FILE_BYTES // len(data) + 1))
        with socket.socket() as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
            sock.settimeout(20)
            sock.connect(("127.0.0.1", port))
            range_line = f"Range: {header}\r\n" if header else ""
            sock.sendall(f"GET /cut-short.ts HTTP/1.1\r\nHost: x\r\n{range_line}\r\n".encode())
            time.sleep(0.3)  # the answer has begun, and waits on this reader
            os.truncate(path, len(data))
            got = 0
            try:
                while chunk := sock.recv(1 << 20):
                    got += len(chunk)
            except socket.timeout:
                sys.exit(f"/cut-short.ts cut while sent (Range {header}): no end after {got} bytes")
            if got >= CUT_FILE_BYTES:
                sys.exit(f"/cut-short.ts cut while sent (Range {header}): {got} bytes")


def check_link_swap(port, directory, workdir):
    """A recording swapped in turn for a link out of the folder, a pipe and
    the file while it is requested: the outside bytes are never sent, and
    no answer waits on the pipe."""
    outside = os.path.join(workdir, "swap-secret.bin")
    with open(outside, "wb") as out:
        out.write(random.Random(7).randbytes(4096))
    secret = open(outside, "rb").read()[:100]
    inside = os.path.join(directory, ".swap-data")
    shutil.copy(os.path.join(directory, "h264.ts"), inside)
    shutil.copy(os.path.join(directory, "h264.idx"), os.path.join(directory, "swapped.idx"))
    target = os.path.join(directory, "swapped.ts")
    stop = threading.Event()

    def swap():
        turn = 0
        while not stop.is_set():
            temporary = os.path.join(directory, ".swap-next")
            if turn == 0:
                os.symlink(outside, temporary)
            elif turn == 1:
                os.mkfifo(temporary)
            else:
                os.link(inside, temporary)
            os.rename(temporary, target)
            turn = (turn + 1) % 3

    swapper = threading.Thread(target=swap)
    swapper.start()
    leaked = requests = 0
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        deadline = time.monotonic() + SWAP_SECONDS
        while time.monotonic() < deadline:
            connection.request("GET", "/swapped.ts", headers={"Range": "bytes=0-99"})
            response = connection.getresponse()
            leaked += response.read() == secret
            connection.request("GET", "/swapped.m3u8")
            connection.getresponse().read()
            requests += 1
        connection.close()
    finally:
        stop.set()
        swapper.join()
        os.replace(inside, target)
    if leaked:
        sys.exit(f"/swapped.ts: {leaked} of {requests} answers sent the file a link points out to")


def check_command(mpegidx, directory, workdir):
    """mpegidx serve parses its options itself, then becomes the server
    executable (the same process, so signals reach the server); without
    that executable it says so."""
    cases = [
        # (arguments after serve, exit status, what stderr says)
        ([], 2, "dir is required"),
        ([directory, "--listen", "8080"], 2, "not ADDR:PORT"),
        ([directory, "--listen", "127.0.0.1:99999"], 2, "not ADDR:PORT"),
        ([directory, "--target-duration", "0.5"], 2, "--target-duration"),
        ([os.path.join(workdir, "no-such-folder")], 1, "not a folder"),
    ]
    for arguments, code, said in cases:
        result = subprocess.run([mpegidx, "serve", *arguments], capture_output=True, text=True,
                                timeout=20)
        if result.returncode != code or said not in result.stderr:
            sys.exit(f"serve {arguments}: exit {result.returncode}, not {code}, "
                     f"or no '{said}' in: {result.stderr.strip()}")
    helped = subprocess.run([mpegidx, "serve", "--help"], capture_output=True, text=True)
    if helped.returncode != 0 or "--listen" not in helped.stdout:
        sys.exit(f"serve --help: {helped.returncode} {helped.stdout[:200]!r}")

    server, port = start_server(mpegidx, directory)
    try:
        exe = os.path.basename(os.readlink(f"/proc/{server.pid}/exe"))
        if exe != "mpegidx-serve":
            sys.exit(f"serve runs as {exe}, not as mpegidx-serve in the same process")
    finally:
        server.send_signal(signal.SIGINT)
        if server.wait(timeout=20) != 0:
            sys.exit(f"serve exited with {server.returncode} on SIGINT")

    alone = os.path.join(workdir, "alone")
    os.makedirs(alone, exist_ok=True)
    shutil.copy(mpegidx, os.path.join(alone, "mpegidx"))
    result = subprocess.run([os.path.join(alone, "mpegidx"), "serve", directory],
                            capture_output=True, text=True, timeout=20)
    if result.returncode == 0 or "mpegidx-serve is missing" not in result.stderr:
        sys.exit(f"serve without mpegidx-serve: exit {result.returncode}: {result.stderr.strip()}")


def check_ipv6(mpegidx, directory):
    """[ADDR]:PORT listens on an IPv6 address, and says the URL with brackets."""
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
    except OSError:
        print("no IPv6 loopback here: [::1] not tried")
        return
    server = subprocess.Popen([mpegidx, "serve", directory, "--listen", "[::1]:0"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        match = re.search(r"http://\[::1\]:(\d+)/", line)
        if not match:
            sys.exit(f"serve on [::1]: {line!r} {server.stderr.read() if server.poll() is not None else ''}")
        connection = http.client.HTTPConnection("::1", int(match.group(1)), timeout=20)
        connection.request("GET", "/h264.ts", headers={"Range": "bytes=0-187"})
        response = connection.getresponse()
        if response.status != 206 or len(response.read()) != 188:
            sys.exit(f"GET /h264.ts over [::1]: {response.status}")
    finally:
        stop_server(server)


def busy_answer(connection, what):
    """The 503 a client beyond the connection limit gets, read to its end:
    the status line, or None while none has come (the client was let in)."""
    connection.settimeout(0.05)
    reply = b""
    try:
        while chunk := connection.recv(65536):
            reply += chunk
    except socket.timeout:
        if not reply:
            return None
    except ConnectionResetError:
        sys.exit(f"{what}: reset after {reply[:80]!r}; a client turned away must get a 503")
    status = reply.split(b"\r\n", 1)[0]
    if not status.startswith(b"HTTP/1.1 503") or b"\r\nRetry-After: " not in reply:
        sys.exit(f"{what}: {reply[:200]!r}, not a 503 with Retry-After")
    return status


def check_connection_bounds(mpegidx, directory):
    """Each connection holds a thread, so their number is bounded (here by a
    low limit of open files) and idle ones are closed: connections beyond
    the bound are answered 503, and once the idle ones time out a new
    client is served."""
    def few_files():
        resource.setrlimit(resource.RLIMIT_NOFILE, (FEW_FILES, FEW_FILES))

    server = subprocess.Popen([mpegidx, "serve", directory, "--listen", "127.0.0.1:0",
                               "--header-timeout", "4"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              preexec_fn=few_files)
    try:
        port = int(re.search(r":(\d+)/", server.stdout.readline()).group(1))
        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(FEW_FILES)]
        time.sleep(0.5)
        refused = sum(busy_answer(connection, f"one of {FEW_FILES} idle connections") is not None
                      for connection in idle)
        if refused == 0:
            sys.exit(f"{FEW_FILES} connections with {FEW_FILES} files: none was turned away")
        started = time.monotonic()
        while True:
            try:
                if get(port, "/h264.m3u8")[0] == 200:
                    break
            except (ConnectionError, http.client.HTTPException):
                pass
            if time.monotonic() - started > IDLE_BOUND_SECONDS:
                sys.exit(f"no new client served within {IDLE_BOUND_SECONDS} s of idle connections")
            time.sleep(0.5)
        for connection in idle:
            connection.close()
    finally:
        stop_server(server)


SLOW_LIMIT = 4
BURST = 20
HEADER_TIMEOUT_S = 2.0


def check_slow_heads(mpegidx, directory):
    """A server with few connections and a short header timeout: clients
    sending their request a byte at a time hold their connections no longer
    than the timeout, one beyond the limit meanwhile gets a 503, and after
    them a client is served. A kept-alive client asking again, and one
    reading a long answer slowly, are not cut."""
    server = subprocess.Popen([mpegidx, "serve", directory, "--listen", "127.0.0.1:0",
                               "--max-connections", str(SLOW_LIMIT),
                               "--header-timeout", str(HEADER_TIMEOUT_S)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        port = int(re.search(r":(\d+)/", server.stdout.readline()).group(1))
        slow = [socket.create_connection(("127.0.0.1", port)) for _ in range(SLOW_LIMIT)]
        opened = time.monotonic()
        extra = socket.create_connection(("127.0.0.1", port))
        time.sleep(0.2)
        if busy_answer(extra, f"a client beyond {SLOW_LIMIT} connections") is None:
            sys.exit(f"a client beyond {SLOW_LIMIT} connections got no answer")
        extra.close()
        # Clients beyond the limit that have sent their requests get a 503
        # too, not a reset.
        burst = [socket.create_connection(("127.0.0.1", port)) for _ in range(BURST)]
        for connection in burst:
            connection.sendall(b"GET /h264.m3u8 HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(0.2)
        for connection in burst:
            if busy_answer(connection, f"one of {BURST} clients beyond the limit asking") is None:
                sys.exit(f"one of {BURST} clients beyond the limit got no answer")
            connection.close()
        head = b"GET /h264.m3u8 HTTP/1.1\r\nHost: x\r\n" + b"X-Slow: " + b"a" * 100
        closed_after = []
        for byte in head:
            for connection in list(slow):
                try:
                    connection.send(bytes([byte]))
                    connection.settimeout(0.001)
                    if connection.recv(1) == b"":
                        raise ConnectionResetError
                except socket.timeout:
                    continue
                except (BrokenPipeError, ConnectionResetError):
                    closed_after.append(time.monotonic() - opened)
                    slow.remove(connection)
            if not slow or time.monotonic() - opened > HEADER_TIMEOUT_S + 3:
                break
            time.sleep(0.1)
        if slow:
            sys.exit(f"{len(slow)} of {SLOW_LIMIT} clients sending a byte every 0.1 s still held "
                     f"their connections after {time.monotonic() - opened:.1f} s "
                     f"(header timeout {HEADER_TIMEOUT_S} s)")
        if min(closed_after) < HEADER_TIMEOUT_S * 0.8:
            sys.exit(f"a slow client was dropped after {min(closed_after):.2f} s, before the "
                     f"header timeout of {HEADER_TIMEOUT_S} s")
        if get(port, "/h264.m3u8")[0] != 200:
            sys.exit("no client served after the slow ones were dropped")

        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        for _ in range(3):
            connection.request("GET", "/h264.m3u8")
            response = connection.getresponse()
            if response.status != 200 or not response.read():
                sys.exit(f"a kept-alive client asking again: {response.status}")
            time.sleep(HEADER_TIMEOUT_S / 3)
        connection.close()

        big = os.path.join(directory, "big.ts")
        with open(big, "wb") as out:
            out.write(open(os.path.join(directory, "h264.ts"), "rb").read() * 300)
        shutil.copy(os.path.join(directory, "h264.idx"), os.path.join(directory, "big.idx"))
        with socket.socket() as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
            sock.settimeout(20)
            sock.connect(("127.0.0.1", port))
            sock.sendall(b"GET /big.ts HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            time.sleep(HEADER_TIMEOUT_S * 2)  # the answer waits on this reader
            got = b""
            while chunk := sock.recv(1 << 20):
                got += chunk
        body = got.split(b"\r\n\r\n", 1)[-1]
        if len(body) != os.path.getsize(big):
            sys.exit(f"/big.ts read slowly: {len(body)} of {os.path.getsize(big)} bytes")
    finally:
        stop_server(server)


def check_private_paths(port, directory, workdir):
    """Refusals say what is wrong with the recording without the server's
    own paths: an M2TS recording (415), one not yet a transport stream (503)."""
    for path, status in (("/m2ts.m3u8", 415), ("/garbage.m3u8", 503)):
        got, _, body = get(port, path)
        text = body.decode(errors="replace")
        if got != status or not text.strip():
            sys.exit(f"{path}: {got} {text!r}, not {status} with a reason")
        for private in (directory, os.path.realpath(directory), workdir):
            if private in text:
                sys.exit(f"{path}: the body names the server's folder: {text!r}")


def check_validators(port, directory):
    """A recording's answers carry a strong ETag and Last-Modified; If-Range
    lets a Range apply only while they match, and a growing recording gets
    a new tag."""
    path = os.path.join(directory, "grow.ts")
    shutil.copy(os.path.join(directory, "h264.ts"), path)
    shutil.copy(os.path.join(directory, "h264.idx"), os.path.join(directory, "grow.idx"))
    data = open(path, "rb").read()
    # Changed a minute ago: its date is a strong validator too.
    os.utime(path, (time.time() - 60, time.time() - 60))
    status, headers, _ = get(port, "/grow.ts", {"Range": "bytes=0-187"})
    etag, modified = headers.get("ETag", ""), headers.get("Last-Modified", "")
    if status != 206 or not re.fullmatch(r'"[^"]+"', etag) or not modified.endswith(" GMT"):
        sys.exit(f"/grow.ts: {status}, ETag {etag!r}, Last-Modified {modified!r}")
    if get(port, "/grow.ts", method="HEAD")[1].get("ETag") != etag:
        sys.exit("/grow.ts: HEAD gives another ETag than GET")
    cases = [
        # (If-Range, status, body)
        (etag, 206, data[:188]),
        (modified, 206, data[:188]),
        ('"not-the-tag"', 200, data),
        ("W/" + etag, 200, data),
        ("Thu, 01 Jan 1970 00:00:00 GMT", 200, data),
    ]
    for if_range, status, body in cases:
        got, _, got_body = get(port, "/grow.ts", {"Range": "bytes=0-187", "If-Range": if_range})
        if got != status or got_body != body:
            sys.exit(f"/grow.ts If-Range {if_range}: {got}, {len(got_body)} bytes; not {status}, "
                     f"{len(body)} bytes")
    with open(path, "ab") as out:
        out.write(data[:188 * 10])
    headers = get(port, "/grow.ts", {"Range": "bytes=0-187"})[1]
    if headers.get("ETag") == etag:
        sys.exit("/grow.ts: the ETag did not change as the recording grew")
    # Just written: neither the tag of before nor its new date (changed
    # within the second, so not a strong validator) lets a range apply.
    for if_range in (etag, headers.get("Last-Modified")):
        got, _, body = get(port, "/grow.ts", {"Range": "bytes=0-187", "If-Range": if_range})
        if got != 200 or len(body) != len(data) + 188 * 10:
            sys.exit(f"/grow.ts grown, If-Range {if_range}: {got}, {len(body)} bytes; not the "
                     "whole file")


def playlist_ranges(text):
    """(offset, length) of each EXT-X-BYTERANGE and EXT-X-MAP byte range."""
    ranges = [(int(o), int(n)) for n, o in re.findall(r"#EXT-X-BYTERANGE:(\d+)@(\d+)", text)]
    ranges += [(int(o), int(n)) for n, o in re.findall(r'BYTERANGE="(\d+)@(\d+)"', text)]
    return ranges


def check_truncated(port, directory):
    """A recording cut shorter than its index: its playlists list no byte
    beyond the end of the stream, and still what is there."""
    path = os.path.join(directory, "truncated.ts")
    shutil.copy(os.path.join(directory, "joined.ts"), path)
    shutil.copy(os.path.join(directory, "joined.idx"), os.path.join(directory, "truncated.idx"))
    size = os.path.getsize(path) * 3 // 5
    os.truncate(path, size)
    for playlist in ("/truncated.m3u8", "/truncated-iframes.m3u8"):
        status, _, body = get(port, playlist)
        ranges = playlist_ranges(body.decode())
        beyond = [r for r in ranges if r[0] + r[1] > size]
        if status != 200 or len(ranges) < 2 or beyond:
            sys.exit(f"{playlist} of a stream cut to {size} bytes: {status}, ranges beyond the end: "
                     f"{beyond}\n{body.decode()}")


def listed_item(page, name):
    """The page's list item of recording name ("" when it is not listed);
    each ends its line, the programs listed within it."""
    match = re.search(rf'<li data-recording="{re.escape(name)}".*?</li>\n', page, re.S)
    return match.group(0) if match else ""


def check_page_facts(port):
    """Each recording is listed with its duration and codecs, or with why it
    cannot be played and what to do (an M2TS one, one not a transport
    stream, one whose index holds no keyframe)."""
    page = get(port, "/")[2].decode()
    cases = [
        # (recording, what its item says)
        ("h264", ("0:04", "H.264 video", "AAC audio")),
        ("joined", ("0:08", "H.264 video")),
        ("m2ts", ("data-problem=", "M2TS", "remux it to .ts")),
        ("garbage", ("data-problem=", "not a transport stream")),
        ("nokey", ("data-problem=", "holds no keyframe", "index it again")),
    ]
    for name, said in cases:
        item = listed_item(page, name)
        missing = [text for text in said if text not in item]
        if missing:
            sys.exit(f"/: the item of {name} does not say {missing}: {item!r}")
        if "still being recorded" in item:
            sys.exit(f"/: {name} is said to be still being recorded")
    if "data-problem" in listed_item(page, "h264"):
        sys.exit("/: h264 is said not to play")
    if 'class="programs"' in listed_item(page, "h264"):
        sys.exit(f"/: programs listed for h264, which has one: {listed_item(page, 'h264')!r}")


def check_page_reads_only_changes(port, directory):
    """A visit does not read again a recording whose stream and index are
    the files they were, unchanged (and not changed in the last seconds);
    one replaced, or re-indexed, is read anew."""
    stream, index = os.path.join(directory, "facts.ts"), os.path.join(directory, "facts.idx")
    settled = (time.time() - 60, time.time() - 60)

    def place(source):
        shutil.copy(os.path.join(directory, source + ".ts"), stream)
        shutil.copy(os.path.join(directory, source + ".idx"), index)
        os.utime(stream, settled)
        os.utime(index, settled)

    place("h264")
    if "0:04" not in listed_item(get(port, "/")[2].decode(), "facts"):
        sys.exit(f"/: facts (a copy of h264) is listed as {listed_item(get(port, '/')[2].decode(), 'facts')!r}")
    # The same bytes count and time, other bytes: the page keeps what it read.
    size = os.path.getsize(stream)
    with open(stream, "r+b") as out:
        out.write(b"\xAA" * size)
    os.utime(stream, settled)
    item = listed_item(get(port, "/")[2].decode(), "facts")
    if "0:04" not in item or "data-problem" in item:
        sys.exit(f"/: a settled recording was read again at the next visit: {item!r}")
    place("joined")
    item = listed_item(get(port, "/")[2].decode(), "facts")
    if "0:08" not in item:
        sys.exit(f"/: facts replaced by a copy of joined is listed as {item!r}")
    os.remove(stream)
    os.remove(index)


def check_programs(mpegidx, port, directory):
    """Of a recording of two programs, the page says the indexed one plays
    and how to index the other; done as it says, the other program is a
    recording of its own whose segments carry its video."""
    item = listed_item(get(port, "/")[2].decode(), "two_programs")
    if "<select" in item:
        sys.exit(f"/: two_programs offers a choice that serve does not make: {item!r}")
    programs = dict(re.findall(r'<li data-program="(\d+)">(.*?)</li>', item, re.S))
    indexed, other = programs.get("1", ""), programs.get("2", "")
    if "MPEG-2 video" not in indexed or "plays here" not in indexed:
        sys.exit(f"/: program 1 of two_programs (indexed, MPEG-2) is said: {indexed!r}")
    advice = re.search(r'<code class="index-advice">(.*?)</code>', other)
    if "H.264 video" not in other or advice is None or "--pid 0x102" not in advice.group(1):
        sys.exit(f"/: program 2 of two_programs (H.264 on 0x102) is said: {other!r}")
    path = os.path.dirname(os.path.abspath(mpegidx)) + os.pathsep + os.environ.get("PATH", "")
    command = html.unescape(advice.group(1)).replace("mpegidx index", "mpegidx index --quiet")
    subprocess.run(command, shell=True, cwd=directory,
                   check=True, env=dict(os.environ, PATH=path))
    page = get(port, "/")[2].decode()
    second = listed_item(page, "two_programs-program2")
    if "H.264 video" not in second or "plays here" not in second or "data-problem" in second:
        sys.exit(f"/: program 2 indexed as the page says is listed as {second!r}")
    status, _, body = get(port, "/two_programs-program2/0.ts?plays=h264,aac")
    pids = {((body[at + 1] & 0x1F) << 8) | body[at + 2] for at in range(0, len(body), 188)}
    if status != 200 or 0x102 not in pids or 0x100 in pids:
        sys.exit(f"/two_programs-program2/0.ts: {status}, PIDs {sorted(pids)}")
    # What serve does is said for the browser asking.
    for name, plays, said in [("two_programs", "h264,aac", "from MPEG-2 to H.264"),
                              ("two_programs-program2", "h264,mp2", "Passing the recording through")]:
        status, _, body = get(port, f"/{name}/handling?plays={plays}")
        if status != 200 or said not in body.decode():
            sys.exit(f"/{name}/handling?plays={plays}: {status} {body!r}, not {said!r}")


def check_page_growing(mpegidx, port, directory):
    """A recording whose index is still open is said to be still being
    recorded."""
    stream = os.path.join(directory, "growing.ts")
    shutil.copy(os.path.join(directory, "h264.ts"), stream)
    indexer = subprocess.Popen([mpegidx, "index", stream, "--follow", "--idle-timeout", "30",
                                "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 20
        while "still being recorded" not in listed_item(get(port, "/")[2].decode(), "growing"):
            if time.monotonic() > deadline or indexer.poll() is not None:
                sys.exit("/: a recording being indexed with --follow is not said to be still "
                         f"being recorded: {listed_item(get(port, '/')[2].decode(), 'growing')!r}")
            time.sleep(0.2)
    finally:
        indexer.terminate()
        indexer.wait(timeout=20)
    for leftover in ("growing.ts", "growing.idx"):
        if os.path.exists(os.path.join(directory, leftover)):
            os.remove(os.path.join(directory, leftover))


def check_thumbnails(port, directory):
    """NAME-thumbnails.vtt lists one cue per keyframe, in order, each naming
    a place in a JPEG sprite sheet the server gives; made once, then kept."""
    for name in RECORDINGS:
        status, headers, body = get(port, f"/{name}-thumbnails.vtt")
        track = body.decode()
        if status != 200 or not headers.get("Content-Type", "").startswith("text/vtt") or \
                not track.startswith("WEBVTT\n"):
            sys.exit(f"/{name}-thumbnails.vtt: {status} {headers.get('Content-Type')} {track[:100]!r}")
        cues = re.findall(r"(\d\d):(\d\d):(\d\d)\.(\d{3}) --> [\d:.]+\n(\S+)#xywh=(\d+),(\d+),(\d+),(\d+)",
                          track)
        keyframes = get(port, f"/{name}-iframes.m3u8")[2].decode().count("#EXTINF")
        if len(cues) != keyframes:
            sys.exit(f"/{name}-thumbnails.vtt: {len(cues)} cues for {keyframes} keyframes")
        starts = [int(h) * 3600 + int(m) * 60 + int(s) + int(ms) / 1000 for h, m, s, ms, *_ in cues]
        if starts != sorted(starts) or starts[0] != 0:
            sys.exit(f"/{name}-thumbnails.vtt: cues start at {starts}")
        for sheet in sorted({cue[4] for cue in cues}):
            status, headers, image = get(port, "/" + sheet)
            if status != 200 or headers.get("Content-Type") != "image/jpeg" or image[:2] != b"\xff\xd8":
                sys.exit(f"/{sheet}: {status} {headers.get('Content-Type')} {image[:4]!r}")
            path = os.path.join(directory, "..", "sheet.jpg")
            with open(path, "wb") as out:
                out.write(image)
            size = run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of",
                        "csv=p=0", path]).strip().split(",")
            width, height = int(size[0]), int(size[1])
            for cue in cues:
                x, y, w, h = map(int, cue[5:])
                if cue[4] == sheet and (x + w > width or y + h > height):
                    sys.exit(f"/{sheet}: {width}x{height}, a cue names {x},{y},{w},{h}")
        if get(port, f"/{name}-thumbnails.vtt")[2] != body:
            sys.exit(f"/{name}-thumbnails.vtt: another track at the second request")
    cases = [
        # (path, status)
        ("/h264-thumbnails-99.jpg", 404),
        ("/h264-thumbnails-0.jpg", 404),
        ("/h264-thumbnails-01.jpg", 404),
        ("/nothing-thumbnails.vtt", 404),
        ("/unindexed-thumbnails.vtt", 404),
        ("/m2ts-thumbnails.vtt", 415),
    ]
    for path, status in cases:
        got = get(port, path)[0]
        if got != status:
            sys.exit(f"{path}: {got}, not {status}")


def check_listing(port, has_player):
    status, _, body = get(port, "/")
    page = body.decode()
    if status != 200:
        sys.exit(f"/: status {status}")
    for name in RECORDINGS:
        if f'data-name="{name}"' not in page:
            sys.exit(f"/: {name} is not listed")
    for name in ("outside", "unindexed"):
        if f'data-name="{name}"' in page:
            sys.exit(f"/: {name} is listed")
    player_status = get(port, "/hls.min.js")[0]
    if has_player and (player_status != 200 or "/hls.min.js" not in page):
        sys.exit(f"/hls.min.js: {player_status}; the page must load it")
    if not has_player and (player_status != 404 or "fetch-hlsjs.sh" not in page):
        sys.exit("without hls.js the page must say how to get it")


def main():
    mpegidx, streams, workdir = sys.argv[1:4]
    if shutil.which("ffprobe") is None:
        print("ffprobe not found: skipped")
        sys.exit(SKIPPED)
    directory = os.path.join(workdir, "served")
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for name in RECORDINGS:
        shutil.copy(os.path.join(streams, name + ".ts"), directory)
        run([mpegidx, "index", os.path.join(directory, name + ".ts"), "--quiet"])
    separate_tables(os.path.join(streams, "h264.ts"), os.path.join(directory, "apart.ts"))
    run([mpegidx, "index", os.path.join(directory, "apart.ts"), "--quiet"])
    # A link out of the folder with an index beside it, an unindexed
    # stream, a file of another kind, a hidden one.
    secret = os.path.join(workdir, "secret.ts")
    shutil.copy(os.path.join(streams, "h264.ts"), secret)
    os.symlink(secret, os.path.join(directory, "outside.ts"))
    shutil.copy(os.path.join(directory, "h264.idx"), os.path.join(directory, "outside.idx"))
    shutil.copy(os.path.join(streams, "h264.ts"), os.path.join(directory, "unindexed.ts"))
    shutil.copy(os.path.join(streams, "h264.ts"), os.path.join(directory, ".hidden.ts"))
    with open(os.path.join(directory, "notes.txt"), "w") as notes:
        notes.write("not for the web\n")
    shutil.copy(os.path.join(streams, "two_programs.ts"), directory)
    run([mpegidx, "index", os.path.join(directory, "two_programs.ts"), "--quiet"])
    # Recordings that cannot be played: an M2TS stream, one with no packets.
    shutil.copy(os.path.join(streams, "h264.m2ts"), os.path.join(directory, "m2ts.ts"))
    run([mpegidx, "index", os.path.join(directory, "m2ts.ts"), "--quiet"])
    with open(os.path.join(directory, "garbage.ts"), "wb") as out:
        out.write(b"not a transport stream\n" * 100)
    # The tables and the start of the first picture: an index of no keyframe.
    with open(os.path.join(directory, "nokey.ts"), "wb") as out:
        out.write(open(os.path.join(streams, "h264.ts"), "rb").read()[:188 * 5])
    subprocess.run([mpegidx, "index", os.path.join(directory, "nokey.ts"), "--quiet"],
                   capture_output=True, check=True)
    shutil.copy(os.path.join(directory, "h264.idx"), os.path.join(directory, "garbage.idx"))
    # A recording kept under another name, linked (the data file itself has
    # no index, so only the link's name serves it).
    shutil.copy(os.path.join(streams, "h264.ts"), os.path.join(directory, "linked-data.ts"))
    os.symlink("linked-data.ts", os.path.join(directory, "linked.ts"))
    shutil.copy(os.path.join(directory, "h264.idx"), os.path.join(directory, "linked.idx"))

    check_command(mpegidx, directory, workdir)
    check_ipv6(mpegidx, directory)
    check_connection_bounds(mpegidx, directory)
    check_slow_heads(mpegidx, directory)
    # Started inside the folder: the links there must not change the names.
    server, port = start_server(mpegidx, directory, cwd=directory)
    try:
        data = open(os.path.join(directory, "h264.ts"), "rb").read()
        check_listing(port, has_player=True)
        check_playback(port, directory)
        check_init(port, directory)
        check_ranges(port, data)
        check_body_ranges(port)
        check_linked(port, data)
        check_refusals(port)
        check_private_paths(port, directory, workdir)
        check_validators(port, directory)
        check_truncated(port, directory)
        check_page_facts(port)
        check_page_reads_only_changes(port, directory)
        check_programs(mpegidx, port, directory)
        check_page_growing(mpegidx, port, directory)
        check_thumbnails(port, directory)
        check_request_bodies(port)
        check_concurrency(port, open(os.path.join(directory, "joined.ts"), "rb").read())
        check_link_swap(port, directory, workdir)
        check_cut_file(port, directory)
    finally:
        if server.poll() is None:
            stop_server(server)
        else:
            sys.exit(f"serve died: {server.returncode} {server.stderr.read()}")

    env = dict(os.environ, MPEGIDX_HLS_JS=os.path.join(workdir, "no-such-hls.min.js"))
    server, port = start_server(mpegidx, directory, env)
    try:
        check_listing(port, has_player=False)
    finally:
        stop_server(server)
    if "fetch-hlsjs.sh" not in server.stderr.read():
        sys.exit("serve must say how to get a missing hls.js")
    print(f"serve: playback, ranges, refusals and {CLIENTS} concurrent clients are right")


if __name__ == "__main__":
    main()
