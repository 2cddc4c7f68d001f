#!/usr/bin/env python3
"""pxd serve in a real browser: headless Chromium, driven over the DevTools protocol through the
pipe that --remote-debugging-pipe opens (JSON messages ending in a NUL byte, the browser reading
fd 3 and writing fd 4), so no driver library is needed.

usage: browser_test.py PXD CHROMIUM

Steps: build and serve a small site with `pxd serve --port 0`, open its page, then
  1. edit an included template: the new text is in the DOM within two seconds, with no reload
     asked by this test (the page's own script reloads it);
  2. plant an unknown command: the overlay names the file, line and column;
  3. mend it: the overlay is gone;
  4. stop the server with SIGINT: its temporary output folder is removed.
Prints "N passed, N failed" and exits non-zero when a step failed."""
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from checks import check, summary

PXD, CHROMIUM = sys.argv[1], sys.argv[2]
DEADLINE = 2.0  # seconds from a save to the text in the page


class devtools:
    """A DevTools client over the browser's pipe."""

    def __init__(self, chromium, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile, "--remote-debugging-pipe"]
        if os.getuid() == 0:
            flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        # The browser reads fd 3 and writes fd 4; both ends are first moved out of the way, so
        # that neither is closed by the other's dup2.
        high_r = os.dup(to_browser_r) if to_browser_r > 4 else fcntl.fcntl(to_browser_r,
                                                                            fcntl.F_DUPFD, 10)
        high_w = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)

        def wire():
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)
        self.log = open(os.path.join(profile + "-stderr.txt"), "w")
        self.proc = subprocess.Popen([chromium] + flags + ["about:blank"], preexec_fn=wire,
                                     pass_fds=(3, 4, high_r, high_w),
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        os.close(high_r)
        os.close(high_w)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.next_id = 0
        self.buffer = b""
        self.events = []

    def call(self, method, session=None, timeout=20, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        os.write(self.to_browser, json.dumps(msg).encode() + b"\0")
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            reply = self._read(end)
            if reply is None:
                break
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)
        raise RuntimeError(f"{method}: no answer in {timeout} s")

    def _read(self, end):
        import select
        while b"\0" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                return None
            self.buffer += chunk
        msg, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(msg)

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    work = tempfile.mkdtemp(prefix="pxd-browser-")
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "_inc"))

    def write(rel, text):
        with open(os.path.join(src, rel), "w") as f:
            f.write(text)

    page = ("<@?s title Live@><!DOCTYPE html>\n<html><head><title><@?g title@></title>"
            '<link rel="stylesheet" href="style.css"></head>\n<body>\n'
            "<@?i _inc/greeting@></body></html>\n")
    write("index.pxd", page)
    write("_inc/greeting.pxd", "<p id=\"greeting\">First version</p>\n")
    write("style.css", "p { color: green }\n")

    server = subprocess.Popen([PXD, "serve", "--port", "0", src], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    errors = []
    threading.Thread(target=lambda: errors.extend(server.stderr), daemon=True).start()
    url = server.stdout.readline().strip()
    check("pxd serve prints the address to open", url.startswith("http://127.0.0.1:"), url)
    out_folder = None
    for _ in range(50):
        found = [re.search(r"into (\S+)", line) for line in errors]
        found = [m.group(1) for m in found if m]
        if found:
            out_folder = found[0]
            break
        time.sleep(0.05)

    browser = devtools(CHROMIUM, os.path.join(work, "profile"))
    try:
        target = browser.call("Target.createTarget", url="about:blank")["targetId"]
        session = browser.call("Target.attachToTarget", targetId=target,
                               flatten=True)["sessionId"]
        browser.call("Page.enable", session)
        browser.call("Page.navigate", session, url=url)

        def evaluate(expression):
            try:
                r = browser.call("Runtime.evaluate", session, expression=expression,
                                 returnByValue=True, timeout=5)
                return r.get("result", {}).get("value")
            except RuntimeError:
                return None  # the page is between two documents

        def wait_for(expression, want, seconds):
            start = time.monotonic()
            value = None
            while time.monotonic() - start < seconds:
                value = evaluate(expression)
                if want(value):
                    return time.monotonic() - start, value
                time.sleep(0.02)
            return None, value

        greeting = "(document.getElementById('greeting') || {}).textContent"
        overlay = "(document.getElementById('pxd-overlay') || {}).textContent || ''"
        # The script's stream is open once the page has heard of its build.
        took, value = wait_for(greeting, lambda v: v == "First version", 10)
        check("the page is served", took is not None, repr(value))
        wait_for("typeof EventSource", lambda v: v == "function", 5)
        time.sleep(0.3)
        navigations = len([e for e in browser.events if e.get("method") == "Page.frameNavigated"])

        write("_inc/greeting.pxd", "<p id=\"greeting\">Second version</p>\n")
        took, value = wait_for(greeting, lambda v: v == "Second version", DEADLINE)
        check(f"an edited include shows within {DEADLINE} s", took is not None, repr(value))
        if took is not None:
            print(f"     new text in the page {took * 1000:.0f} ms after the save", flush=True)
        reloads = [e for e in browser.events if e.get("method") == "Page.frameNavigated"]
        check("the page reloaded itself", len(reloads) > navigations, "no navigation seen")

        planted = page.replace("<body>\n", "<body>\n<p>x <@?z@></p>\n")
        line = planted[:planted.index("<@?z")].count("\n") + 1
        column = planted.index("<@?z") - planted.rfind("\n", 0, planted.index("<@?z"))
        write("index.pxd", planted)
        where = f"index.pxd:{line}:"
        took, value = wait_for(overlay, lambda v: where in (v or ""), DEADLINE)
        check("an unknown command shows in the overlay with its file and line",
              took is not None, repr(value))
        check("the overlay gives the column",
              value is not None and re.search(re.escape(where) + r"\d+: error: ", value)
              is not None, repr(value))
        if value:
            print(f"     overlay: {value}", flush=True)
            m = re.search(re.escape(where) + r"(\d+):", value)
            check("the column is the command's", m is not None and
                  int(m.group(1)) in (column, column + 1, column + 2, column + 3), repr(value))

        write("index.pxd", page)
        took, value = wait_for(overlay, lambda v: v == "", DEADLINE)
        check("the overlay goes once the page builds clean", took is not None, repr(value))
        check("and the page shows its text again", evaluate(greeting) == "Second version")
    finally:
        browser.close()
        server.send_signal(signal.SIGINT)
        try:
            status = server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            status = server.wait()
        check("SIGINT stops the server as the signal does", status == -signal.SIGINT,
              str(status))
        check("the temporary output folder is gone",
              out_folder is not None and not os.path.exists(out_folder), str(out_folder))
        shutil.rmtree(work, ignore_errors=True)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
