#!/usr/bin/env python3
"""The relay end to end: the receiver program with the plug-in, scripts/relay as an ordinary
user in front of it, and what viewers see.

- nginx answers the playlist uncached and segments as video/mp2t, and hides ffmpeg's
  half-written files;
- 200 HLS viewers (hls_load) follow the stream for 60 s and get every segment whole, while
  the plug-in serves exactly one HTTP client (its /status.json, polled all along);
- ffprobe and VLC (as nobody) play the HLS URL;
- the receiver program goes away and comes back: the relay pulls the stream again and the
  playlist goes on, marked as a discontinuity;
- SIGTERM stops the relay, nginx and ffmpeg with it.

Usage: relay_test.py --host-dir DIR --relay SCRIPT --load HLS_LOAD [--source-path /vistrel.ts]
Needs root (a network namespace of its own, the relay run as nobody); exits 77 otherwise.
"""

import argparse
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SKIP = 77
SEGMENT_SECONDS = 2
LOAD_CLIENTS = 200
LOAD_SECONDS = 60
VLC_SECONDS = 8
USER = "nobody"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return condition


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, limit, step=0.2):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def get(url, timeout=10):
    """(status, headers, body) of a GET; status 0 when nothing answered."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()
    except OSError:
        return 0, {}, b""


def segments_of(playlist):
    """(media sequence, [segment names]) of a media playlist's text."""
    m = re.search(r"^#EXT-X-MEDIA-SEQUENCE:(\d+)", playlist, re.M)
    names = [line for line in playlist.splitlines() if line and not line.startswith("#")]
    return (int(m.group(1)) if m else -1), names


class Host:
    """The receiver program in a copy of the built host folder, HTTP on a port of its own."""

    def __init__(self, built, port):
        self.dir = tempfile.mkdtemp(prefix="orbicast-relay-host-")
        for root, _, files in os.walk(built):
            rel = os.path.relpath(root, built)
            os.makedirs(os.path.join(self.dir, rel), exist_ok=True)
            for name in files:
                src, dst = os.path.join(root, name), os.path.join(self.dir, rel, name)
                if name == "Settings.ini":
                    continue
                if rel.split(os.sep)[0] == "Channels" and not name.endswith(".ini"):
                    os.symlink(src, dst)
                else:
                    shutil.copy2(src, dst)
        with open(os.path.join(self.dir, "Settings.ini"), "w", newline="") as f:
            f.write("[Host]\r\nLanguage=0\r\n\r\n[Orbicast]\r\nHTTP_PORT=%d\r\nEnableHTTP=1\r\nEnableXNS=0\r\n"
                    "XNS_PORT=%d\r\nAlwaysBroadcast=0\r\n" % (port, free_port()))
        self.port, self.proc, self.log = port, None, None

    def start(self):
        self.log = open(os.path.join(self.dir, "host.log"), "ab")
        self.proc = subprocess.Popen([os.path.join(self.dir, "vistrel-host")], cwd=self.dir, stdin=subprocess.PIPE,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        return wait_until(lambda: get("http://127.0.0.1:%d/status.json" % self.port, 2)[0] == 200, 15)

    def stop(self):
        if self.proc is None:
            return 0
        try:
            self.proc.communicate(b"quit\n", timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        rc, self.proc = self.proc.returncode, None
        return rc

    def http_clients(self):
        status, _, body = get("http://127.0.0.1:%d/status.json" % self.port, 5)
        return len(json.loads(body)["clients"]["http"]) if status == 200 else -1

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def processes_using(path):
    """Processes whose command line names the path (the relay's nginx and ffmpeg)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if path.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


class StatusWatch(threading.Thread):
    """Polls the plug-in's HTTP client count until stopped; remembers every value seen."""

    def __init__(self, host):
        super().__init__(daemon=True)
        self.host, self.seen, self.polls, self.halt = host, set(), 0, threading.Event()

    def run(self):
        while not self.halt.wait(1.0):
            self.seen.add(self.host.http_clients())
            self.polls += 1


def run(args, timeout, **kw):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, **kw)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host-dir", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--load", required=True)
    parser.add_argument("--source-path", default="/vistrel.ts")
    opts = parser.parse_args()
    if not os.path.exists(os.path.join(opts.host_dir, "Channels", "test-card-one.mpg")):
        print("SKIP: no sample channels (ffmpeg missing at build time)")
        return SKIP
    for tool in ("ffmpeg", "ffprobe", "cvlc", "runuser"):
        if not shutil.which(tool):
            check(False, "%s is missing (scripts/setup-deps installs it)" % tool)
    if not (shutil.which("nginx") or os.path.exists("/usr/sbin/nginx")):
        check(False, "nginx is missing (scripts/setup-deps installs it)")
    if failures:
        return 1

    user = pwd.getpwnam(USER)
    host = Host(opts.host_dir, free_port())
    work = tempfile.mkdtemp(prefix="orbicast-relay-")
    os.chmod(work, 0o755)
    relay_dir = os.path.join(work, "relay")
    os.mkdir(relay_dir)
    os.chown(relay_dir, user.pw_uid, user.pw_gid)
    vlc_home = os.path.join(work, "vlc-home")
    os.mkdir(vlc_home)
    os.chown(vlc_home, user.pw_uid, user.pw_gid)
    relay_port = free_port()
    base = "http://127.0.0.1:%d" % relay_port
    playlist_url = base + "/live.m3u8"
    relay_log_path = os.path.join(work, "relay.log")
    relay_log = open(relay_log_path, "wb")
    relay = None

    def relay_output():
        with open(relay_log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    try:
        if not check(host.start(), "the receiver program did not serve HTTP on %d" % host.port):
            return 1
        source = "http://127.0.0.1:%d%s" % (host.port, opts.source_path)
        relay = subprocess.Popen(["runuser", "-u", USER, "--", opts.relay, "--source", source, "--port",
                                  str(relay_port), "--listen", "127.0.0.1", "--dir", relay_dir, "--segment",
                                  str(SEGMENT_SECONDS)],
                                 stdin=subprocess.DEVNULL, stdout=relay_log, stderr=subprocess.STDOUT,
                                 start_new_session=True)

        def listed(at_least):
            status, _, body = get(playlist_url, 2)
            names = segments_of(body.decode("latin-1"))[1] if status == 200 else []
            return len(names) >= at_least

        if not check(wait_until(lambda: listed(2), 60), "no playlist with 2 segments within 60 s:\n" +
                     relay_output()):
            return 1
        check("point players at http://127.0.0.1:%d/live.m3u8" % relay_port in relay_output(),
              "the relay does not say where to point players:\n" + relay_output())

        # What nginx answers.
        status, headers, body = get(playlist_url)
        check(headers.get("Content-Type") == "application/vnd.apple.mpegurl",
              "playlist type %s" % headers.get("Content-Type"))
        check("no-cache" in (headers.get("Cache-Control") or ""), "playlist cached: %s" % headers.get("Cache-Control"))
        first = segments_of(body.decode("latin-1"))[1][0]
        status, headers, _ = get(base + "/" + first)
        check(status == 200 and headers.get("Content-Type") == "video/mp2t",
              "segment %s: %d %s" % (first, status, headers.get("Content-Type")))
        for path in ("/live.m3u8.tmp", "/", "/../nginx/nginx.conf"):
            check(get(base + path)[0] in (400, 404), "%s is served" % path)

        # 200 viewers for a minute; the plug-in keeps serving one client, the relay's ffmpeg.
        check(host.http_clients() == 1, "the plug-in serves %d HTTP clients before the load" % host.http_clients())
        watch = StatusWatch(host)
        watch.start()
        rc, out = run([opts.load, "--port", str(relay_port), "--clients", str(LOAD_CLIENTS), "--seconds",
                       str(LOAD_SECONDS)], LOAD_SECONDS + 120)
        watch.halt.set()
        watch.join()
        print(out, end="", flush=True)
        check(rc == 0, "hls_load failed (%d)" % rc)
        print("plug-in HTTP clients seen during the load: %s in %d polls" % (sorted(watch.seen), watch.polls))
        check(watch.seen == {1}, "the plug-in served %s HTTP clients during the load, not 1" % sorted(watch.seen))

        rc, out = run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height",
                       "-of", "compact", playlist_url], 60)
        check(rc == 0 and "codec_type=video" in out and "codec_type=audio" in out,
              "ffprobe of the HLS URL:\n" + out)
        print("ffprobe: " + " | ".join(out.split()), flush=True)

        rc, out = run(["timeout", str(VLC_SECONDS + 20), "runuser", "-u", USER, "--", "env", "HOME=" + vlc_home,
                       "cvlc", "-vv", "--vout=dummy", "--aout=dummy", "--run-time=%d" % VLC_SECONDS,
                       "--play-and-exit", playlist_url], VLC_SECONDS + 40)
        for what in ("using video decoder module", "using audio decoder module", "using vout display module"):
            check(what in out, "VLC on the HLS URL: no '%s'\n%s" % (what, out[-3000:]))
        check("adaptive" in out, "VLC did not take the URL as HLS\n" + out[-3000:])

        # The plug-in goes away and comes back: the relay pulls again, the list goes on.
        before = segments_of(get(playlist_url)[2].decode("latin-1"))
        check(host.stop() == 0, "the receiver program did not end cleanly")
        check(wait_until(lambda: "pulling it again" in relay_output(), 30),
              "the relay did not notice the stream end:\n" + relay_output())
        check(host.start(), "the receiver program did not start again")

        def went_on():
            text = get(playlist_url, 2)[2].decode("latin-1")
            sequence, names = segments_of(text)
            return text if sequence + len(names) >= before[0] + len(before[1]) + 2 else None

        after = wait_until(went_on, 90)
        check(after is not None, "no new segments after the receiver program came back:\n" + relay_output())
        if after:
            check("#EXT-X-DISCONTINUITY" in after.split(before[1][-1])[-1],
                  "no discontinuity after %s:\n%s" % (before[1][-1], after))
        check(host.http_clients() == 1, "the plug-in serves %d HTTP clients after the restart" % host.http_clients())

        # SIGTERM to the relay itself (runuser's child) stops it and what it started.
        script = children(relay.pid)
        check(len(script) == 1, "runuser has children %s" % script)
        for pid in script:
            os.kill(pid, signal.SIGTERM)
        try:
            relay.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass
        check(relay.returncode == 0, "the relay ended with %s on SIGTERM:\n%s" % (relay.returncode, relay_output()))
        check(wait_until(lambda: not processes_using(relay_dir), 10) is True,
              "still running after the relay: %s" % processes_using(relay_dir))
        check(get(playlist_url, 2)[0] == 0, "nginx still answers after the relay stopped")
    finally:
        if relay is not None and relay.poll() is None:
            os.killpg(relay.pid, signal.SIGKILL)
            relay.wait()
        for pid in processes_using(relay_dir):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        relay_log.close()
        host.stop()
        if failures:
            print("--- relay output ---\n" + relay_output())
        host.remove()
        shutil.rmtree(work, ignore_errors=True)
    print("%d failed" % len(failures) if failures else "relay: all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("SKIP: needs root, for a network namespace of its own and to run the relay as an ordinary user")
        sys.exit(SKIP)
    if os.environ.get("ORBICAST_IN_NETNS") != "1":
        os.environ["ORBICAST_IN_NETNS"] = "1"
        inner = "ip link set lo up && exec \"$0\" \"$@\""
        sys.exit(subprocess.call(["unshare", "-n", "sh", "-c", inner, sys.executable, os.path.abspath(__file__)]
                                 + sys.argv[1:]))
    sys.exit(main())
