#!/usr/bin/env python3
"""pxd serve as a program: its command line, the folders it keeps or removes, its stop on SIGTERM,
and a rebuild announced on the event stream, watched by inotify and by polling. Also the split
between pxd and pxd-serve beside it, which serves for it.

usage: cli_test.py PXD
Prints "N passed, N failed" and exits non-zero when a check failed."""
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from checks import check, summary

PXD = sys.argv[1]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class served:
    """pxd serve running on a port of its own, its standard error collected."""

    def __init__(self, *args, program=PXD):
        self.proc = subprocess.Popen([program, "serve", "--port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.err = []
        threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True).start()
        self.url = self.proc.stdout.readline().strip()
        m = re.match(r"http://[^/]+:(\d+)/$", self.url)
        self.port = int(m.group(1)) if m else None

    def get(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        c.request("GET", path)
        r = c.getresponse()
        body = r.read().decode()
        c.close()
        return r.status, body

    def events(self, page, build):
        """A socket reading the page's event stream, as the page's script opens it."""
        _, body = self.get("/" + page)
        run = re.search(r'run: "([0-9a-f]+)"', body).group(1)
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        s.sendall(f"GET /_pxd/events?run={run}&build={build}&page={page} HTTP/1.1\r\n"
                  "Host: 127.0.0.1\r\n\r\n".encode())
        return s

    def stop(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def read_event_naming(sock, name, seconds):
    """Reads events until one lists name among the outputs changed; the time taken, or None."""
    start = time.monotonic()
    got = b""
    sock.settimeout(0.2)
    while time.monotonic() - start < seconds:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        got += chunk
        for line in got.decode(errors="replace").splitlines():
            if line.startswith("data: ") and f'"{name}"' in line.split('"changed":', 1)[-1]:
                return time.monotonic() - start
    return None


# What an HTTP library would load before main: neither program needs any of it.
HTTP_LIBRARIES = ("libcpp-httplib", "libssl", "libcrypto", "libbrotli", "libz.")


def loaded_libraries(program):
    """The shared libraries the dynamic loader loads for program, as ldd lists them."""
    r = subprocess.run(["ldd", program], capture_output=True, text=True)
    return [line.split()[0] for line in r.stdout.splitlines() if line.strip()]


def check_the_split(work, src):
    """pxd and pxd-serve start without an HTTP or TLS library; pxd serve runs pxd-serve from the
    folder of pxd's real executable, as the same process, and says so when it cannot."""
    server = os.path.join(os.path.dirname(os.path.realpath(PXD)), "pxd-serve")
    for program in (PXD, server):
        libs = loaded_libraries(program)
        http = [lib for lib in libs if lib.startswith(HTTP_LIBRARIES)]
        check(f"{os.path.basename(program)} loads no HTTP library",
              not http and any(lib.startswith("libc.so") for lib in libs), " ".join(libs))

    # A link to pxd in a folder of its own, as a user's ~/bin holds one: pxd-serve is found beside
    # the file the link leads to, and it replaces pxd in the same process.
    elsewhere = os.path.join(work, "elsewhere")
    os.makedirs(elsewhere)
    link = os.path.join(elsewhere, "pxd")
    os.symlink(os.path.realpath(PXD), link)
    s = served(src, program=link)
    status, body = s.get("/") if s.port is not None else (None, "")
    check("through a link to pxd elsewhere: served", status == 200 and "one" in body,
          f"{status} {''.join(s.err)!r}")
    exe = os.path.realpath(f"/proc/{s.proc.pid}/exe")
    check("pxd-serve runs in pxd's process", exe == os.path.realpath(server), exe)
    status = s.stop(signal.SIGTERM)
    check("and SIGTERM ends it as the signal does", status == -signal.SIGTERM, str(status))

    # A copy of pxd without a runnable pxd-serve beside it: one line naming it, status 2.
    for case, planted in (("missing", None), ("not executable", 0o644)):
        lone = os.path.join(work, "lone-" + case.replace(" ", "-"))
        os.makedirs(lone)
        shutil.copy(os.path.realpath(PXD), lone)
        if planted is not None:
            write(os.path.join(lone, "pxd-serve"), "#!/bin/sh\n")
            os.chmod(os.path.join(lone, "pxd-serve"), planted)
        r = subprocess.run([os.path.join(lone, "pxd"), "serve", "--port", "0", src],
                           capture_output=True, text=True, timeout=30)
        check(f"pxd-serve {case}: status 2 and one line naming it",
              r.returncode == 2 and r.stdout == "" and len(r.stderr.splitlines()) == 1
              and os.path.join(lone, "pxd-serve") in r.stderr, f"{r.returncode} {r.stderr!r}")


def main():
    work = tempfile.mkdtemp(prefix="pxd-serve-cli-")
    try:
        src = os.path.join(work, "src")
        out = os.path.join(work, "out")
        write(os.path.join(src, "index.pxd"), "<@?i _inc/part@></body>\n")
        write(os.path.join(src, "_inc/part.pxd"), "<body>one\n")

        # Usage errors: status 2, one line and the pointer to --help.
        for args in (["--port", "70000", src], [], ["--no-such-option", src]):
            r = subprocess.run([PXD, "serve", *args], capture_output=True, text=True)
            check(f"usage error for {args}", r.returncode == 2 and "--help" in r.stderr,
                  f"{r.returncode} {r.stderr!r}")
        r = subprocess.run([PXD, "serve", os.path.join(work, "missing")], capture_output=True,
                           text=True, timeout=30)
        check("a SRC that is not there: status 1 and a message",
              r.returncode == 1 and "pxd serve:" in r.stderr, f"{r.returncode} {r.stderr!r}")

        # A given OUT is built and kept; SIGTERM stops the server as it stops any program.
        for watch in ([], ["--poll"]):
            name = "polling" if watch else "inotify"
            shutil.rmtree(out, ignore_errors=True)
            s = served(*watch, src, out)
            check(f"{name}: the address is printed", s.port is not None, s.url)
            if s.port is None:
                s.stop()
                continue
            status, body = s.get("/")
            check(f"{name}: the page is served", status == 200 and "one" in body, body)
            stream = s.events("index.html", 1)
            time.sleep(0.3)
            write(os.path.join(src, "_inc/part.pxd"), f"<body>two, {name}\n")
            took = read_event_naming(stream, "index.html", 3)
            check(f"{name}: an edited include is announced", took is not None)
            stream.close()
            status, body = s.get("/index.html")
            check(f"{name}: and served rebuilt", f"two, {name}" in body, body)
            with open(os.path.join(out, "index.html")) as f:
                on_disk = f.read()
            check(f"{name}: the file on disk has no script", "<script>" not in on_disk, on_disk)
            status = s.stop(signal.SIGTERM)
            check(f"{name}: SIGTERM ends it as the signal does", status == -signal.SIGTERM,
                  str(status))
            check(f"{name}: a given OUT stays", os.path.isfile(os.path.join(out, "index.html")))
            text = "".join(s.err)
            check(f"{name}: a line per rebuild",
                  re.search(r"_inc/part\.pxd changed: 1 page rebuilt", text) is not None, text)

        # Bound elsewhere than loopback: said loudly. 0.0.0.0 accepts on loopback, which is the
        # only address this test talks to.
        # There, the names it answers for are the loopback ones and those of --allow-host.
        s = served("--bind", "0.0.0.0", "--allow-host", "preview.test", src)
        time.sleep(0.2)
        status, _ = s.get("/")
        named = {}
        for name in ("preview.test", "other.test"):
            c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=5)
            c.request("GET", "/", headers={"Host": f"{name}:{s.port}"})
            named[name] = c.getresponse().status
            c.close()
        s.stop()
        check("a bind beyond this machine is warned about",
              status == 200 and any("WARNING" in line and "0.0.0.0" in line for line in s.err),
              "".join(s.err))
        check("--allow-host names a host answered, and no other",
              named == {"preview.test": 200, "other.test": 403}, str(named))

        # --werror: a warning counts as an error, in the line of the build (and over the page).
        warned = os.path.join(work, "warned")
        write(os.path.join(warned, "index.pxd"), "<@?g unset@>\n")
        for flags, want in (([], "0 errors"), (["--werror"], "1 error ")):
            s = served(*flags, warned)
            status, _ = s.get("/")
            s.stop()
            text = "".join(s.err)
            check(f"serve {flags}: the build's line says {want.strip()}",
                  status == 200 and want in text, text)

        check_the_split(work, src)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
