#!/usr/bin/env python3
"""Idle and half-sent connections against the receiver program's HTTP port.

Opens 500 connections that send nothing and 200 that send half a request line, and checks
that a normal client is served within a second all the while, that the program's threads
stay under the connection bound plus a few, that the server closes every one of those
connections within the request time-out plus a second, and that threads and descriptors
are back where they were afterwards.

Usage: connection_load_test.py HOST_DIR SERVER_HEADER
Run as root it re-runs itself in a network namespace of its own with only loopback up.
"""

import os
import re
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

IDLE = 500
HALF = 200
HALF_LINE = b"GET /set_ch.htm?chid=1"
SERVED_WITHIN = 1.0
CLOSE_SLACK = 1.0
THREAD_SLACK = 4
SETTLE = 5.0
# Between two connects, so that the listen queue of ten is not overrun by the burst.
OPEN_PAUSE = 0.002


def constant(header, name):
    match = re.search(r"\b%s\s*=\s*(\d+)" % name, open(header).read())
    if not match:
        sys.exit("no %s in %s" % (name, header))
    return int(match.group(1))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def copy_host(built, to):
    for root, _, files in os.walk(built):
        rel = os.path.relpath(root, built)
        os.makedirs(os.path.join(to, rel), exist_ok=True)
        for name in files:
            src, dst = os.path.join(root, name), os.path.join(to, rel, name)
            if name == "Settings.ini":
                continue
            if rel.split(os.sep)[0] == "Channels" and not name.endswith(".ini"):
                os.symlink(src, dst)
            else:
                shutil.copy2(src, dst)


def threads(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("Threads:"):
            return int(line.split()[1])
    return -1


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def served(port):
    """Seconds a frameset request took, or None when it was not answered in time."""
    start = time.monotonic()
    try:
        # From another host: one host's own connections push out each other beyond its share.
        with socket.create_connection(("127.0.0.1", port), timeout=SERVED_WITHIN, source_address=("127.0.0.2", 0)) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
    except OSError:
        return None
    took = time.monotonic() - start
    return took if reply.startswith(b"HTTP/1.0 200 OK") and reply.endswith(b"</html>\r\n") else None


def wait_for_port(port, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def main():
    built, header = sys.argv[1], sys.argv[2]
    bound = constant(header, "kMaxConnections")
    timeout = constant(header, "kRequestTimeoutMs") / 1000.0
    failures = []

    work = tempfile.mkdtemp(prefix="orbicast-load-")
    copy_host(built, work)
    port = free_port()
    with open(os.path.join(work, "Settings.ini"), "w", newline="") as f:
        f.write("[Host]\r\nLanguage=0\r\n\r\n[Orbicast]\r\nHTTP_PORT=%d\r\nEnableHTTP=1\r\nEnableXNS=0\r\n"
                "XNS_PORT=%d\r\nAlwaysBroadcast=0\r\n" % (port, free_port()))
    log = open(os.path.join(work, "host.log"), "w")
    host = subprocess.Popen([os.path.join(work, "vistrel-host")], cwd=work, stdin=subprocess.PIPE,
                            stdout=log, stderr=subprocess.STDOUT)
    try:
        if not wait_for_port(port, 15):
            sys.exit("the receiver program did not listen on %d" % port)
        if served(port) is None:
            sys.exit("no frameset before the load")
        time.sleep(0.5)
        base_threads, base_fds = threads(host.pid), descriptors(host.pid)
        print("baseline: %d threads, %d descriptors; bound %d, time-out %.0f s" %
              (base_threads, base_fds, bound, timeout))

        selector = selectors.DefaultSelector()
        opened = {}
        to_open = IDLE + HALF
        most_threads, slowest, late, answered = 0, 0.0, 0, 0
        deadline = None
        next_probe = 0.0
        while (to_open or opened) and (deadline is None or time.monotonic() < deadline):
            if to_open:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.setblocking(False)
                if to_open <= HALF:
                    s.send(HALF_LINE)
                opened[s] = time.monotonic()
                selector.register(s, selectors.EVENT_READ)
                to_open -= 1
                if not to_open:
                    deadline = time.monotonic() + timeout + CLOSE_SLACK + SETTLE
                    print("opened %d idle and %d half-sent connections" % (IDLE, HALF))
                time.sleep(OPEN_PAUSE)
            for key, _ in selector.select(timeout=0 if to_open else 0.05):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if data:
                    answered += 1
                    continue
                took = time.monotonic() - opened.pop(s)
                if took > timeout + CLOSE_SLACK:
                    late += 1
                selector.unregister(s)
                s.close()
            most_threads = max(most_threads, threads(host.pid))
            if time.monotonic() >= next_probe:
                took = served(port)
                if took is None:
                    failures.append("a normal client was not served within %.1f s" % SERVED_WITHIN)
                else:
                    slowest = max(slowest, took)
                next_probe = time.monotonic() + 0.2
        if opened:
            failures.append("%d connections still open %.0f s after the last was opened" %
                            (len(opened), timeout + CLOSE_SLACK + SETTLE))
        if late:
            failures.append("%d connections closed later than %.0f s" % (late, timeout + CLOSE_SLACK))
        if answered:
            failures.append("%d incomplete requests got a reply" % answered)
        if most_threads >= base_threads + bound + THREAD_SLACK:
            failures.append("%d threads, above %d + %d + %d" % (most_threads, base_threads, bound, THREAD_SLACK))
        print("most threads %d, slowest normal request %.3f s" % (most_threads, slowest))

        end = time.monotonic() + SETTLE
        while time.monotonic() < end and (threads(host.pid), descriptors(host.pid)) != (base_threads, base_fds):
            time.sleep(0.1)
        after = (threads(host.pid), descriptors(host.pid))
        print("afterwards: %d threads, %d descriptors" % after)
        if after != (base_threads, base_fds):
            failures.append("threads and descriptors %s, not back to %s" % (after, (base_threads, base_fds)))
    finally:
        try:
            host.communicate(b"quit\n", timeout=15)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()
        log.close()
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    if os.geteuid() == 0 and os.environ.get("ORBICAST_IN_NETNS") != "1":
        os.environ["ORBICAST_IN_NETNS"] = "1"
        inner = "ip link set lo up && exec \"$0\" \"$@\""
        sys.exit(subprocess.call(["unshare", "-n", "sh", "-c", inner, sys.executable, os.path.abspath(__file__)]
                                 + sys.argv[1:]))
    sys.exit(main())
