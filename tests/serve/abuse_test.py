#!/usr/bin/env python3
"""pxd serve against clients that would fool, flood or freeze it: requests for another host, for
the build's bookkeeping, with ranges, pipelined, beyond the limits; a second server on its port;
hundreds of open pages and slow clients, and a stop amid them. Every client talks to loopback
only, and every wait is bounded, so the script ends by itself in seconds.

usage: abuse_test.py PXD
Prints "N passed, N failed" and exits non-zero when a check failed."""
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from checks import check, summary
from cli_test import PXD, served, write

STREAMS = 500
SLOW_CLIENTS = 100


def exchange(port, data, seconds=5):
    """What the server answers to data, read until it closes or seconds pass."""
    got = b""
    with socket.create_connection(("127.0.0.1", port), timeout=seconds) as s:
        s.sendall(data)
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except (socket.timeout, ConnectionResetError):
            pass
    return got


def status_of(answer):
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", answer)
    return int(m.group(1)) if m else None


def get(path, fields=b""):
    return (b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + fields +
            b"\r\n")


def check_requests(s, out):
    """One request per case on a connection of its own: the status and what the answer holds."""
    write(os.path.join(out, ".pxd-record"), "RECORD of every source path\n")
    many_fields = b"".join(b"X-%d: y\r\n" % i for i in range(300))
    pipelined = (b"GET /abc.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                 b"GET /about HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    cases = [
        # name, request, status, a pattern the answer must hold
        ("another host (a rebound name)",
         b"GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 403, rb""),
        ("the event stream for another host",
         b"GET /_pxd/events?run=x&build=1&page=index.html HTTP/1.1\r\nHost: evil.example\r\n"
         b"Connection: close\r\n\r\n", 403, rb""),
        ("the build's record", get(b"/.pxd-record"), 404, rb"404 Not Found"),
        ("a folder named like a host", get(b"//evil.com"), 301, rb"\r\nLocation: /evil\.com/\r\n"),
        ("a range", get(b"/abc.txt", b"Range: bytes=4-7\r\n"), 206,
         rb"\r\nContent-Range: bytes 4-7/18\r\n.*\r\n\r\n4567$"),
        ("a range past the end", get(b"/abc.txt", b"Range: bytes=100-\r\n"), 416,
         rb"\r\nContent-Range: bytes \*/18\r\n"),
        ("two pipelined requests", pipelined, 200,
         rb"\r\n\r\n0123456789abcdefghHTTP/1\.1 200 OK\r\n.*<p>about</p>"),
        ("a page without its .html", get(b"/about"), 200, rb"<p>about</p>"),
        ("300 header fields", get(b"/", many_fields), 431, rb""),
        ("a 200 MB body", b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000000\r\n\r\n"
         + b"x" * 65536, 413, rb""),
    ]
    for name, request, status, pattern in cases:
        answer = exchange(s.port, request)
        check(f"{name}: {status}", status_of(answer) == status and
              re.search(pattern, answer, re.S) is not None and b"RECORD" not in answer,
              repr(answer[:300]))


def check_taken_port(s, src):
    """A second server on the port of the first: an error, status 1; the first serves on."""
    other = os.path.join(os.path.dirname(src), "other-out")
    try:
        r = subprocess.run([PXD, "serve", "--port", str(s.port), src, other], capture_output=True,
                           text=True, timeout=30)
        check("a taken port: status 1 and the reason", r.returncode == 1 and
              f"port {s.port}: Address already in use" in r.stderr, f"{r.returncode} {r.stderr!r}")
    except subprocess.TimeoutExpired:
        check("a taken port: status 1 and the reason", False, "the second server kept running")
    check("and the first serves on", status_of(exchange(s.port, get(b"/abc.txt"))) == 200)


def trickle(clients, done):
    while not done.wait(0.5):
        for c in clients:
            try:
                c.send(b"a")
            except OSError:
                pass


def check_crowd(s, src):
    """Hundreds of open pages and slow clients: others are served, every page hears of a build,
    and SIGTERM stops the server at once."""
    _, body = s.get("/")
    run = re.search(r'run: "([0-9a-f]+)"', body).group(1)
    sel = selectors.DefaultSelector()
    streams, slow = [], []
    done = threading.Event()
    try:
        for _ in range(SLOW_CLIENTS):
            c = socket.create_connection(("127.0.0.1", s.port), timeout=5)
            c.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            slow.append(c)
        # A byte of a header line that never ends, to each, every half second.
        threading.Thread(target=trickle, args=(slow, done), daemon=True).start()
        for _ in range(STREAMS):
            c = socket.create_connection(("127.0.0.1", s.port), timeout=5)
            c.sendall(f"GET /_pxd/events?run={run}&build=1&page=index.html HTTP/1.1\r\n"
                      "Host: 127.0.0.1\r\n\r\n".encode())
            c.setblocking(False)
            streams.append(c)
            sel.register(c, selectors.EVENT_READ, [b""])
        start = time.monotonic()
        answer = exchange(s.port, get(b"/abc.txt"), seconds=5)
        check(f"{STREAMS} open pages and {SLOW_CLIENTS} slow clients: another is served",
              status_of(answer) == 200, f"{answer[:100]!r} after {time.monotonic() - start:.1f} s")

        time.sleep(0.3)
        write(os.path.join(src, "index.pxd"), "<body>home, edited</body>\n")
        told = set()
        end = time.monotonic() + 20
        while len(told) < len(streams) and time.monotonic() < end:
            for key, _ in sel.select(timeout=0.5):
                try:
                    chunk = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                if not chunk:
                    sel.unregister(key.fileobj)
                    continue
                key.data[0] += chunk
                if re.search(rb'"changed":\[[^\]]*"index\.html"', key.data[0]):
                    told.add(key.fileobj)
                    sel.unregister(key.fileobj)
        check(f"every one of {STREAMS} pages is told of the edit", len(told) == len(streams),
              f"{len(told)} told")

        start = time.monotonic()
        s.proc.send_signal(signal.SIGTERM)
        try:
            status = s.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            s.proc.kill()
            status = s.proc.wait()
        took = time.monotonic() - start
        check("SIGTERM amid them ends it as the signal does, within 10 s",
              status == -signal.SIGTERM and took < 10, f"{status} after {took:.1f} s")
    finally:
        done.set()
        sel.close()
        for c in streams + slow:
            c.close()


def main():
    work = tempfile.mkdtemp(prefix="pxd-serve-abuse-")
    s = None
    try:
        src = os.path.join(work, "src")
        out = os.path.join(work, "out")
        write(os.path.join(src, "index.pxd"), "<body>home</body>\n")
        write(os.path.join(src, "about.pxd"), "<p>about</p>\n")
        write(os.path.join(src, "evil.com/index.pxd"), "<p>a folder</p>\n")
        write(os.path.join(src, "abc.txt"), "0123456789abcdefgh")
        s = served(src, out)
        check("the server starts", s.port is not None, s.url + "".join(s.err))
        if s.port is not None:
            check_requests(s, out)
            check_taken_port(s, src)
            check_crowd(s, src)
    finally:
        if s is not None and s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()
        shutil.rmtree(work, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
