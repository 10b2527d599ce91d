#!/usr/bin/env python3
"""AllowedClients against the receiver program, with clients on two loopback addresses.

With AllowedClients=127.0.0.1 (and one malformed entry): curl bound to 127.0.0.1 gets the
frameset and /status.json, curl bound to 127.0.0.2 gets 403 with its page; an RTSP client
bound to 127.0.0.1 gets its DESCRIBE answered, one bound to 127.0.0.2 gets 403 with its
CSeq, and ffprobe from 127.0.0.2 reports the 403; xns-client from 127.0.0.1 lists the
channels, from 127.0.0.2 it finds the connection closed. /status.json then lists the
setting, the entry in force, the malformed entry and each server's refusals.

Usage: access_peer_test.py HOST_DIR XNS_CLIENT
Run as root it re-runs itself in a network namespace of its own with only loopback up.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from connection_load_test import copy_host, free_port, wait_for_port  # noqa: E402

ALLOWED, OTHER = "127.0.0.1", "127.0.0.2"
LIMIT = 20


def curl(port, source, path):
    out = subprocess.run(["curl", "-sS", "--max-time", str(LIMIT), "--interface", source, "-o", "-",
                          "-w", "\n%{http_code}", "http://127.0.0.1:%d%s" % (port, path)],
                         capture_output=True, timeout=LIMIT + 5)
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code or b"0"), body


def rtsp(port, source, request):
    with socket.create_connection(("127.0.0.1", port), timeout=LIMIT, source_address=(source, 0)) as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def speaks_from_other():
    """Whether a connection to 127.0.0.2 goes out from it (the namespace's route for it)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect((OTHER, 9))
        return s.getsockname()[0] == OTHER


def main():
    built, xns_client = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="orbicast-access-")
    copy_host(built, work)
    http, xns = free_port(), free_port()
    with open(os.path.join(work, "Settings.ini"), "w", newline="") as f:
        f.write("[Host]\r\nLanguage=0\r\n\r\n[Orbicast]\r\nHTTP_PORT=%d\r\nEnableHTTP=1\r\nEnableXNS=1\r\n"
                "XNS_PORT=%d\r\nAlwaysBroadcast=0\r\nmcProto=1\r\nAllowedClients=%s, 10.0.0.300\r\n"
                % (http, xns, ALLOWED))
    log = open(os.path.join(work, "host.log"), "w")
    host = subprocess.Popen([os.path.join(work, "vistrel-host")], cwd=work, stdin=subprocess.PIPE,
                            stdout=log, stderr=subprocess.STDOUT)
    failures = []

    def check(what, ok, detail=""):
        print("%-60s %s" % (what, "ok" if ok else "FAILED " + str(detail)[:400]))
        if not ok:
            failures.append(what)

    try:
        if not wait_for_port(http, 15) or not wait_for_port(xns, 15):
            sys.exit("the receiver program did not listen")
        code, body = curl(http, ALLOWED, "/")
        check("HTTP from 127.0.0.1: served", code == 200 and b"<frameset" in body.lower(), (code, body[:200]))
        code, body = curl(http, OTHER, "/")
        check("HTTP from 127.0.0.2: 403 with a page", code == 403 and b"<h1>Forbidden</h1>" in body, (code, body))

        describe = b"DESCRIBE rtsp://127.0.0.1:%d/ RTSP/1.0\r\nCSeq: 3\r\nAccept: application/sdp\r\n\r\n" % http
        reply = rtsp(http, ALLOWED, describe)
        check("RTSP from 127.0.0.1: DESCRIBE answered with SDP",
              reply.startswith(b"RTSP/1.0 200 OK\r\nCSeq: 3\r\n") and b"\r\nv=0\r\n" in reply, reply)
        reply = rtsp(http, OTHER, describe)
        check("RTSP from 127.0.0.2: 403 with its CSeq", reply.startswith(b"RTSP/1.0 403 Forbidden\r\nCSeq: 3\r\n"),
              reply)
        # A player that connects to 127.0.0.2 speaks from it where the namespace's route
        # says so: ffprobe must report the refusal.
        if speaks_from_other():
            probe = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "10000000",
                                    "rtsp://%s:%d/" % (OTHER, http)], capture_output=True, timeout=LIMIT + 10)
            check("ffprobe from 127.0.0.2: refused with 403",
                  probe.returncode != 0 and b"403 Forbidden" in probe.stderr, probe.stderr)

        listing = subprocess.run([xns_client, ALLOWED, str(xns), "ls"], capture_output=True, timeout=LIMIT)
        check("XNS from 127.0.0.1: the listing", listing.returncode == 0 and b".mpg" in listing.stdout,
              listing.stdout + listing.stderr)
        with socket.create_connection(("127.0.0.1", xns), timeout=LIMIT, source_address=(OTHER, 0)) as s:
            s.sendall(b"*CAT")
            try:
                reply = s.recv(65536)
            except ConnectionResetError:
                reply = b""
        check("XNS from 127.0.0.2: closed, nothing said", reply == b"", reply)
        if speaks_from_other():
            listing = subprocess.run([xns_client, OTHER, str(xns), "ls"], capture_output=True, timeout=LIMIT)
            check("xns-client from 127.0.0.2: no listing", listing.returncode != 0 and b".mpg" not in listing.stdout,
                  listing.stdout + listing.stderr)

        code, body = curl(http, ALLOWED, "/status.json")
        access = json.loads(body).get("allowedClients", {}) if code == 200 else {}
        check("/status.json: the setting as written",
              access.get("setting") == ALLOWED + ", 10.0.0.300" and access.get("everyone") is False, access)
        check("/status.json: the entry in force and the malformed one",
              access.get("entries") == [ALLOWED] and access.get("malformed") == ["10.0.0.300"], access)
        refused = access.get("refused", {})
        check("/status.json: refusals counted per server",
              refused.get("http") == 1 and refused.get("rtsp") == 1 + speaks_from_other()
              and refused.get("xns") == 1 + speaks_from_other(), refused)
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
    return 1 if failures else 0


if __name__ == "__main__":
    if os.geteuid() == 0 and os.environ.get("ORBICAST_IN_NETNS") != "1":
        os.environ["ORBICAST_IN_NETNS"] = "1"
        # Tools that cannot bind speak from 127.0.0.2 when they connect to it.
        inner = ("ip link set lo up && ip route add local 127.0.0.2/32 dev lo table local src 127.0.0.2 && "
                 "exec \"$0\" \"$@\"")
        sys.exit(subprocess.call(["unshare", "-n", "sh", "-c", inner, sys.executable, os.path.abspath(__file__)]
                                 + sys.argv[1:]))
    sys.exit(main())
