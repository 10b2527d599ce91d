#!/usr/bin/env python3
"""Idle RTSP and XNS connections of one host against the receiver program.

For each flood (64 and 300 RTSP connections that each asked OPTIONS and stay open, 32 and
300 silent XNS connections, all from 127.0.0.1), a normal client on 127.0.0.2 must get
/status.json, bytes of /vistrel.mpg and the XNS listing. The time each took is printed;
what is checked is only that it was served, within a generous time-out.

Usage: idle_flood_test.py HOST_DIR
Run as root it re-runs itself in a network namespace of its own with only loopback up.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from connection_load_test import copy_host, free_port, wait_for_port  # noqa: E402

LIMIT = 10.0
NORMAL = "127.0.0.2"
OPEN_PAUSE = 0.002


def connect(port, source="127.0.0.1"):
    return socket.create_connection(("127.0.0.1", port), timeout=LIMIT, source_address=(source, 0))


def read_until(s, done):
    data = b""
    while not done(data):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def status(port):
    with connect(port, NORMAL) as s:
        s.sendall(b"GET /status.json HTTP/1.0\r\n\r\n")
        reply = read_until(s, lambda d: False)
    return reply.startswith(b"HTTP/1.0 200 OK") and reply.rstrip().endswith(b"}")


def stream(port):
    with connect(port, NORMAL) as s:
        s.sendall(b"GET /vistrel.mpg HTTP/1.0\r\n\r\n")
        reply = read_until(s, lambda d: b"\r\n\r\n" in d and len(d) > d.index(b"\r\n\r\n") + 4 + 2048)
    body = reply[reply.find(b"\r\n\r\n") + 4:]
    return reply.startswith(b"HTTP/1.0 200 OK") and body[:4] == b"\x00\x00\x01\xba"


def listing(port):
    with connect(port, NORMAL) as s:
        s.sendall(b"*CAT")
        reply = read_until(s, lambda d: d.endswith(b"</SHARES>"))
    return reply[32:].startswith(b"<SHARES>") and reply.endswith(b"</SHARES>")


def timed(check, *args):
    start = time.monotonic()
    try:
        ok = check(*args)
    except OSError:
        ok = False
    return ok, time.monotonic() - start


def flood(port, count, rtsp):
    held = []
    for _ in range(count):
        s = connect(port)
        if rtsp:
            s.sendall(b"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            try:
                read_until(s, lambda d: b"\r\n\r\n" in d)
            except OSError:
                pass
        held.append(s)
        time.sleep(OPEN_PAUSE)
    return held


def main():
    built = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="orbicast-flood-")
    copy_host(built, work)
    http, xns = free_port(), free_port()
    with open(os.path.join(work, "Settings.ini"), "w", newline="") as f:
        f.write("[Host]\r\nLanguage=0\r\n\r\n[Orbicast]\r\nHTTP_PORT=%d\r\nEnableHTTP=1\r\nEnableXNS=1\r\n"
                "XNS_PORT=%d\r\nAlwaysBroadcast=0\r\n" % (http, xns))
    log = open(os.path.join(work, "host.log"), "w")
    host = subprocess.Popen([os.path.join(work, "vistrel-host")], cwd=work, stdin=subprocess.PIPE,
                            stdout=log, stderr=subprocess.STDOUT)
    failures = []
    try:
        if not wait_for_port(http, 15) or not wait_for_port(xns, 15):
            sys.exit("the receiver program did not listen")
        for name, count, port, rtsp in (("RTSP", 64, http, True), ("RTSP", 300, http, True),
                                        ("XNS", 32, xns, False), ("XNS", 300, xns, False)):
            held = flood(port, count, rtsp)
            for what, check, at in (("page", status, http), ("stream", stream, http), ("listing", listing, xns)):
                ok, took = timed(check, at)
                print("%3d idle %s connections: %-7s %s in %.3f s" % (count, name, what, "served" if ok else
                                                                      "NOT served", took))
                if not ok:
                    failures.append("%d idle %s: no %s" % (count, name, what))
            for s in held:
                s.close()
            time.sleep(0.5)
    finally:
        try:
            host.communicate(b"quit\n", timeout=15)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()
        log.close()
        if failures:
            print(open(os.path.join(work, "host.log")).read())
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
