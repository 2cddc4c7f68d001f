#!/usr/bin/env python3
"""Times pxd serve on the 10,000-page site of bench/site: from a template's save to the reload
event that the server sends for its page, as a browser's event stream receives it, and the
memory of the idle server.

usage: bench/serve/run.py [BUILD_DIR=the repository's build/] [SAVES=60] [PAGES=10000]

BUILD_DIR should be a Release build (cmake --build build --target pxd). The site is generated
under bench/data/serve/ by bench/site/gen_site.py. Each save rewrites one page's template, half of
them in place and half as editors do (a temporary file renamed over it), 150 ms apart so that
each is a burst of its own; the time runs from just before the write to the arrival of the event
naming that page. Goals: the 95th percentile under 100 ms, and the idle server's resident memory
under 64 MiB (read from /proc after the saves and a second of quiet)."""
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

P95_GOAL_MS = 100.0
IDLE_RSS_GOAL_MIB = 64.0


def resident_mib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


class event_stream:
    def __init__(self, port, run, page):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(f"GET /_pxd/events?run={run}&build=1&page={page} HTTP/1.1\r\n"
                          "Host: 127.0.0.1\r\n\r\n".encode())
        self.buffer = b""

    def next_event(self, deadline):
        """The data of the next event, or None when the deadline passes."""
        while b"\n\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buffer += chunk
        event, self.buffer = self.buffer.split(b"\n\n", 1)
        for line in event.decode(errors="replace").splitlines():
            if line.startswith("data: "):
                return line[6:]
            if line.startswith("{"):  # the first chunk also carries the response's head
                return line
        return ""


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    saves = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    pages = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    pxd = os.path.join(build, "bin", "pxd")
    data = os.path.join(ROOT, "bench", "data", "serve")
    site = os.path.join(data, "site")
    out = os.path.join(data, "out")
    if not os.path.isfile(os.path.join(site, f"page-{pages - 1:05d}.pxd")):
        shutil.rmtree(data, ignore_errors=True)
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "site", "gen_site.py"), data,
                        str(pages)], check=True)
    shutil.rmtree(out, ignore_errors=True)

    start = time.monotonic()
    log_path = os.path.join(data, "serve.log")
    log = open(log_path, "w")
    server = subprocess.Popen([pxd, "serve", "--port", "0", site, out],
                              stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        url = server.stdout.readline().strip()
        port = int(re.match(r"http://[^/]+:(\d+)/$", url).group(1))
        first_build = time.monotonic() - start
        page = "page-00042"
        body = urllib.request.urlopen(f"{url}{page}.html", timeout=10).read().decode()
        run = re.search(r'run: "([0-9a-f]+)"', body).group(1)
        stream = event_stream(port, run, page + ".html")
        stream.next_event(time.monotonic() + 10)  # the state at connection
        template = os.path.join(site, page + ".pxd")
        with open(template) as f:
            original = f.read()

        times = []
        for i in range(saves):
            time.sleep(0.15)
            text = original.replace("<main>", f"<main><p>save {i}</p>", 1)
            t0 = time.monotonic()
            if i % 2 == 0:
                with open(template, "w") as f:
                    f.write(text)
            else:
                with open(template + ".tmp", "w") as f:
                    f.write(text)
                os.rename(template + ".tmp", template)
            deadline = t0 + 5
            while True:
                data_line = stream.next_event(deadline)
                if data_line is None:
                    times.append(float("inf"))
                    break
                if f'"{page}.html"' in data_line:
                    times.append((time.monotonic() - t0) * 1000)
                    break
        with open(template, "w") as f:
            f.write(original)

        time.sleep(1.0)
        idle = resident_mib(server.pid, "VmRSS")
        peak = resident_mib(server.pid, "VmHWM")
    finally:
        server.terminate()
        server.wait(timeout=30)

    log.close()
    # The server's own line per rebuild gives the time the build itself took.
    with open(log_path) as f:
        builds = [float(m.group(1)) for m in re.finditer(r"changed.*\((\d+) ms\)", f.read())]
    times.sort()
    p95 = times[min(len(times) - 1, int(round(0.95 * len(times))) - 1)]
    print(f"pxd serve on {pages} pages: first build and start {first_build * 1000:.0f} ms")
    print(f"save to reload event over {saves} saves: median {statistics.median(times):.1f} ms, "
          f"p95 {p95:.1f} ms, max {times[-1]:.1f} ms (goal: p95 under {P95_GOAL_MS:.0f} ms)")
    if builds:
        print(f"of which the incremental build itself: median {statistics.median(builds):.0f} ms "
              f"over {len(builds)} rebuilds")
    print(f"resident memory: idle {idle:.1f} MiB, peak {peak:.1f} MiB "
          f"(goal: idle under {IDLE_RSS_GOAL_MIB:.0f} MiB)")
    ok = p95 < P95_GOAL_MS and idle < IDLE_RSS_GOAL_MIB
    print("goals met" if ok else "GOALS MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
