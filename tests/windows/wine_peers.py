#!/usr/bin/env python3
"""Peer tests of the Windows build: vistrel-host.exe with Orbicast.dll runs under Wine, and
Linux programs (ffprobe, ffmpeg, xns-client, Xvfb with xdotool) consume what it serves over
loopback, as they would from a Windows PC on the network.

The client side runs under Wine as well: Orvelsrc.ax registered with Wine's regsvr32, and
orvel-play.exe on Wine's own filter graph manager, receiving the broadcast of the native
receiver or of the Windows one under Wine.

Usage: wine_peers.py CASE --build BUILD_DIR --source SOURCE_DIR --xns-client PATH --probe PATH
                     [--native-host DIR] [--test-servers DIR]
CASE: http, pages, udp, rtp-ts, rtsp, xns, dialog, filter-registration, client-native, client-wine
"""
import argparse
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

START_TIMEOUT = 90       # a first start in a new prefix loads the whole of Wine
REPLY_TIMEOUT = 60
DIALOG_CAPTION = "Orbicast 0.2"
IDC_BROADCAST, IDOK, IDC_ALWAYS_BROADCAST = 3, 1, 33


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port(kind=socket.SOCK_STREAM, pair=False):
    """A port free now on loopback; with pair, an even one whose +1 to +3 are free as well."""
    for _ in range(200):
        s = socket.socket(socket.AF_INET, kind)
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        if not pair:
            return port
        if port % 2 or port > 65000:
            continue
        try:
            held = []
            for p in range(port, port + 4):
                t = socket.socket(socket.AF_INET, kind)
                held.append(t)
                t.bind(("127.0.0.1", p))
            return port
        except OSError:
            continue
        finally:
            for t in held:
                t.close()
    raise Failure("no free port on loopback")


class WineHost:
    """A copy of the build's receiver folder with its own Settings.ini, run under Wine."""

    def __init__(self, opts, settings, console=True, env=None, prefix=None):
        self.opts = opts
        self.dir = tempfile.mkdtemp(prefix="wine-host-")
        shutil.copytree(os.path.join(opts.build, "host"), self.dir, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("CMakeFiles", "*.cmake", "*.a", "Settings.ini"))
        self.settings_path = os.path.join(self.dir, "Settings.ini")  # beside Vistrel.dll
        with open(self.settings_path, "w", newline="\r\n") as f:
            f.write("[Orbicast]\n" + "".join(f"{k}={v}\n" for k, v in settings.items()))
        self.env = dict(os.environ, **(env or {}))
        self.lines = []
        args = [opts.wine_run, prefix or opts.prefix, os.path.join(self.dir, "vistrel-host.exe")]
        if console:
            args.append("--console")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=self.env, bufsize=0,
                                     start_new_session=True)
        self.buffer = b""
        self.wait_for(r"^running;", START_TIMEOUT)
        print("receiver:", *self.lines, sep="\n  ")

    def wait_for(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        seen = 0
        while True:
            for line in self.lines[seen:]:
                if regex.search(line):
                    return line
            seen = len(self.lines)
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise Failure(f"the receiver did not print /{pattern}/; it printed:\n" + "\n".join(self.lines))
            ready, _, _ = select.select([self.proc.stdout], [], [], min(left, 0.5))
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    continue
                self.buffer += chunk
                *done, self.buffer = self.buffer.split(b"\n")
                self.lines += [d.decode("latin-1").rstrip("\r") for d in done]

    def command(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.command("quit")
                self.wait_for(r"^stopped", 30)
                self.proc.wait(30)
            except (Failure, OSError, subprocess.TimeoutExpired):
                pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def run(args, timeout, **kw):
    try:
        return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        raise Failure(f"{args[0]} did not end within {timeout} s: {' '.join(args)}") from e


def probe_streams(source, extra=()):
    r = run(["ffprobe", "-v", "error", *extra, "-show_entries", "stream=codec_type,codec_name,width,height,sample_rate",
             "-of", "json", source], 60)
    check(r.returncode == 0, f"ffprobe failed on {source}: {r.stderr}")
    return json.loads(r.stdout).get("streams", [])


def expect_programme(streams, what):
    video = [s for s in streams if s.get("codec_type") == "video"]
    audio = [s for s in streams if s.get("codec_type") == "audio"]
    check(any(s.get("codec_name") == "mpeg2video" and s.get("width") == 720 and s.get("height") == 576 for s in video),
          f"{what}: no MPEG-2 video 720x576 in {streams}")
    check(any(s.get("codec_name") == "mp2" and s.get("sample_rate") == "48000" for s in audio),
          f"{what}: no MPEG audio at 48 kHz in {streams}")


def decoded_frames(source, seconds, extra=()):
    """Decodes the source for the given seconds of stream; the number of video frames."""
    r = run(["ffmpeg", "-nostdin", "-v", "error", *extra, "-i", source, "-t", str(seconds), "-map", "0:v:0",
             "-f", "null", "-", "-nostats", "-progress", "pipe:1"], seconds * 4 + 60)
    check(r.returncode == 0, f"ffmpeg could not decode {source}: {r.stderr}")
    frames = [int(m) for m in re.findall(r"^frame=(\d+)$", r.stdout, re.M)]
    return frames[-1] if frames else 0


def receive_datagrams(sock, seconds):
    sock.settimeout(0.5)
    datagrams = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            datagrams.append(sock.recv(65536))
        except socket.timeout:
            pass
    return datagrams


def udp_socket(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("127.0.0.1", port))
    return s


def get(url, timeout=REPLY_TIMEOUT):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.headers, r.read()


# The cases ---------------------------------------------------------------------------------

def case_http(opts):
    port = free_port()
    with WineHost(opts, {"HTTP_PORT": port, "AlwaysBroadcast": 0}):
        url = f"http://127.0.0.1:{port}/vistrel.mpg"
        expect_programme(probe_streams(url), "the HTTP stream")
        frames = decoded_frames(url, 10)
        check(frames >= 200, f"ffmpeg decoded {frames} video frames of 10 s of the HTTP stream")
        print(f"HTTP stream: MPEG-2 720x576 and MP2; {frames} frames decoded in 10 s")
        # The same stream as a transport stream, made by the plug-in's remultiplexer on Windows.
        ts = f"http://127.0.0.1:{port}/vistrel.ts"
        expect_programme(probe_streams(ts), "the HTTP transport stream")
        frames = decoded_frames(ts, 10)
        check(frames >= 200, f"ffmpeg decoded {frames} video frames of 10 s of the HTTP transport stream")
        print(f"HTTP transport stream: MPEG-2 720x576 and MP2; {frames} frames decoded in 10 s")


def case_pages(opts):
    port = free_port()
    with WineHost(opts, {"HTTP_PORT": port}):
        status, headers, body = get(f"http://127.0.0.1:{port}/channels.htm")
        check(status == 200 and b"<html" in body.lower() and b"Test" in body, f"/channels.htm: {status} {body[:300]}")
        status, headers, body = get(f"http://127.0.0.1:{port}/status.json")
        document = json.loads(body)
        check(document["broadcast"]["running"] is True, f"status: {document}")
        check(document["servers"]["http"]["listening"] is True and document["servers"]["http"]["port"] == port,
              f"status: {document}")
        check("Test" in document["channel"]["name"], f"status: {document}")
        print("pages: /channels.htm lists the channels; /status.json:", json.dumps(document["broadcast"]))


def case_udp(opts):
    port = free_port(socket.SOCK_DGRAM, pair=True)
    sock = udp_socket(port)
    with WineHost(opts, {"HTTP_PORT": free_port(), "UDPPort": port}):
        datagrams = receive_datagrams(sock, 8)
    check(len(datagrams) > 100, f"{len(datagrams)} datagrams of the default broadcast in 8 s")
    with tempfile.NamedTemporaryFile(suffix=".mpg") as f:
        f.write(b"".join(datagrams))
        f.flush()
        expect_programme(probe_streams(f.name), "the UDP broadcast")
        frames = decoded_frames(f.name, 30)
    check(frames >= 100, f"ffmpeg decoded {frames} video frames of the UDP broadcast")
    print(f"UDP broadcast: {len(datagrams)} datagrams in 8 s, {frames} frames decoded")


def case_rtp_ts(opts):
    port = free_port(socket.SOCK_DGRAM, pair=True)
    with WineHost(opts, {"HTTP_PORT": free_port(), "UDPPort": port, "mcProto": 1, "mcStreamType": 1}):
        source = f"rtp://127.0.0.1:{port}"
        expect_programme(probe_streams(source), "the transport stream over RTP")
        frames = decoded_frames(source, 8)
    check(frames >= 150, f"ffmpeg decoded {frames} video frames of 8 s of the transport stream over RTP")
    print(f"TS over RTP: MPEG-2 720x576 and MP2; {frames} frames decoded in 8 s")


def case_rtsp(opts):
    http = free_port()
    port = free_port(socket.SOCK_DGRAM, pair=True)
    with WineHost(opts, {"HTTP_PORT": http, "UDPPort": port, "mcProto": 1, "mcStreamType": 0,
                         "AlwaysBroadcast": 0}):
        url = f"rtsp://127.0.0.1:{http}/"
        r = run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                 *opts.rtsp_options, url], 90)
        check(r.returncode == 0, f"ffprobe {url}: {r.stderr}")
        names = set(re.split(r"[\s,]+", r.stdout.strip())) - {""}
        check({"mpeg2video", "mp2"} <= names, f"ffprobe found {names} through RTSP")
        frames = decoded_frames(url, 6, opts.rtsp_options)
        check(frames >= 100, f"ffmpeg decoded {frames} video frames through RTSP")
        status = json.loads(get(f"http://127.0.0.1:{http}/status.json")[2])
        print(f"RTSP: DESCRIBE/SETUP/PLAY gave {sorted(names)}, {frames} frames decoded; broadcast now",
              json.dumps(status["broadcast"]))


def case_xns(opts):
    xns = free_port()
    with WineHost(opts, {"HTTP_PORT": free_port(), "EnableXNS": 1, "XNS_PORT": xns, "AlwaysBroadcast": 0}):
        r = run([opts.xns_client, "127.0.0.1", str(xns), "ls"], 60)
        check(r.returncode == 0, f"xns-client ls: {r.stderr}")
        folders = [line.split("\t", 1)[1] for line in r.stdout.splitlines() if line.startswith("folder\t")]
        check(folders, f"no folder in the root listing:\n{r.stdout}")
        r = run([opts.xns_client, "127.0.0.1", str(xns), "ls", folders[0]], 60)
        check(r.returncode == 0, f"xns-client ls {folders[0]}: {r.stderr}")
        files = [line.split("\t", 1)[1] for line in r.stdout.splitlines() if line.startswith("file\t")]
        check(files, f"no file in {folders[0]}:\n{r.stdout}")
        with tempfile.NamedTemporaryFile(suffix=".mpg") as f:
            r = run([opts.xns_client, "127.0.0.1", str(xns), "get", files[0], "--seconds", "6", "-o", f.name], 90)
            check(r.returncode == 0, f"xns-client get {files[0]}: {r.stderr}")
            streams = probe_streams(f.name)
            size = os.path.getsize(f.name)
        check(any(s.get("codec_name") == "mpeg2video" for s in streams), f"{files[0]}: {streams}")
        print(f"XNS: root {folders}, {len(files)} files in {folders[0]}; '{files[0]}' gave {size} bytes,",
              [s.get("codec_name") for s in streams])


def start_xvfb():
    for number in range(90, 140):
        if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
            continue
        proc = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{number}"):
                return proc, f":{number}"
            if proc.poll() is not None:
                break
            time.sleep(0.1)
        proc.kill()
        proc.wait()
    raise Failure("could not start Xvfb")


def probe_window(opts, prefix, env, *ids):
    r = run([opts.wine_run, prefix, opts.probe, DIALOG_CAPTION, *map(str, ids)], 60, env=env)
    if r.returncode != 0:
        return None
    rects = {}
    for line in r.stdout.splitlines():
        parts = line.split()
        if len(parts) == 5:
            rects[parts[0]] = tuple(int(p) for p in parts[1:])
    return rects


def click(display_env, rect):
    x, y = (rect[0] + rect[2]) // 2, (rect[1] + rect[3]) // 2
    r = run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], 30, env=display_env)
    check(r.returncode == 0, f"xdotool: {r.stderr}")


def screenshot(display, path):
    r = run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "x11grab", "-video_size", "1024x768", "-i", display,
             "-frames:v", "1", path], 60)
    check(r.returncode == 0 and os.path.getsize(path) > 0, f"screenshot: {r.stderr}")


def case_dialog(opts):
    xvfb, display = start_xvfb()
    prefix = opts.prefix + "-x11"
    env = dict(os.environ, DISPLAY=display, ORBICAST_WINE_GRAPHICS="x11")
    port = free_port(socket.SOCK_DGRAM, pair=True)
    sock = udp_socket(port)
    try:
        with WineHost(opts, {"HTTP_PORT": free_port(), "UDPPort": port, "AlwaysBroadcast": 0},
                      console=False, env=env, prefix=prefix) as host:
            check(not receive_datagrams(sock, 2), "datagrams came before START BROADCAST")
            host.command("settings")
            rects = None
            deadline = time.monotonic() + REPLY_TIMEOUT
            while rects is None or "window" not in rects:
                check(time.monotonic() < deadline, "the settings dialog did not appear")
                time.sleep(0.5)
                rects = probe_window(opts, prefix, env, IDC_BROADCAST, IDOK, IDC_ALWAYS_BROADCAST)
            time.sleep(1)  # the first paint
            os.makedirs(opts.artefacts, exist_ok=True)
            shot = os.path.join(opts.artefacts, "settings-dialog-wine.png")
            screenshot(display, shot)
            click(env, rects[str(IDC_BROADCAST)])
            datagrams = receive_datagrams(sock, 6)
            check(len(datagrams) > 50, f"{len(datagrams)} datagrams in 6 s after a click on START BROADCAST")
            click(env, rects[str(IDC_ALWAYS_BROADCAST)])
            click(env, rects[str(IDOK)])
            deadline = time.monotonic() + REPLY_TIMEOUT
            while True:
                with open(host.settings_path, encoding="latin-1") as f:
                    saved = f.read()
                if "AlwaysBroadcast=1" in saved:
                    break
                check(time.monotonic() < deadline, f"OK did not save AlwaysBroadcast=1; Settings.ini:\n{saved}")
                time.sleep(0.5)
            check(re.search(rf"^UDPPort={port}\r?$", saved, re.M), f"Settings.ini lost the port:\n{saved}")
            print(f"dialog: drawn ({shot}), START BROADCAST gave {len(datagrams)} datagrams in 6 s, "
                  f"OK saved Settings.ini:\n{saved}")
    finally:
        sock.close()
        subprocess.run(["env", f"WINEPREFIX={prefix}", "wineserver", "-k"], capture_output=True)
        xvfb.kill()
        xvfb.wait()


# The client filter -----------------------------------------------------------------------

FILTER_CLSID = "{FB5803B5-135C-49D1-85A0-C801A54BF354}"
LEGACY_FILTER_CATEGORY = "{083863F1-70DE-11D0-BD40-00A0C911CE86}"


def wine(opts, *args, timeout=120, cwd=None):
    return run([opts.wine_run, opts.prefix, *args], timeout, cwd=cwd, stdin=subprocess.DEVNULL)


def reg_query(opts, key):
    """{value name: (type, data)} of the key and its subkeys, as Wine's reg.exe lists them, by
    subkey path relative to key; None when the key does not exist."""
    r = wine(opts, "reg", "query", key, "/s")
    if r.returncode != 0:
        return None
    found, current = {}, None
    for line in r.stdout.splitlines():
        if line.upper().startswith("HKEY_"):
            current = line.strip()[len(key):].lstrip("\\")
            found.setdefault(current, {})
            continue
        m = re.match(r"\s+(\S.*?)\s+(REG_\w+)\s*(.*)$", line)
        if m and current is not None:
            found[current][m.group(1)] = (m.group(2), m.group(3).strip())
    return found


def regsvr32(opts, library, unregister=False):
    r = wine(opts, "regsvr32", *(["/u"] if unregister else []), "/s", library)
    check(r.returncode == 0, f"regsvr32 {'/u ' if unregister else ''}{library} gave {r.returncode}: {r.stdout}{r.stderr}")


def orvelsrc(opts):
    return os.path.join(opts.build, "client", "Orvelsrc.ax")


def case_filter_registration(opts):
    server_key = f"HKEY_CLASSES_ROOT\\CLSID\\{FILTER_CLSID}"
    mapper_key = f"HKEY_CLASSES_ROOT\\CLSID\\{LEGACY_FILTER_CATEGORY}\\Instance\\{FILTER_CLSID}"
    regsvr32(opts, orvelsrc(opts))
    server = reg_query(opts, server_key)
    check(server is not None, f"{server_key} is missing after regsvr32")
    check(server.get("", {}).get("(Default)") == ("REG_SZ", "Orvel MPEG-2"), f"{server_key}: {server}")
    inproc = server.get("InprocServer32", {})
    path = inproc.get("(Default)", ("", ""))
    check(path[0] == "REG_SZ" and path[1].lower().endswith("\\client\\orvelsrc.ax") and path[1][1:3] == ":\\",
          f"InprocServer32 holds {path}, not the library's full path")
    check(inproc.get("ThreadingModel") == ("REG_SZ", "Both"), f"InprocServer32: {inproc}")
    mapper = reg_query(opts, mapper_key)
    check(mapper is not None, f"the filter mapper did not register the filter ({mapper_key} is missing)")
    values = mapper.get("", {})
    check(values.get("FriendlyName") == ("REG_SZ", "Orvel MPEG-2"), f"{mapper_key}: {values}")
    check(values.get("CLSID", ("", ""))[1].upper() == FILTER_CLSID, f"{mapper_key}: {values}")
    # REGFILTER2 as the mapper stores it: version, merit, pin count, little-endian.
    data = bytes.fromhex(values.get("FilterData", ("", ""))[1])
    check(len(data) >= 12 and struct.unpack_from("<3I", data)[1:] == (0x200000, 0),
          f"{mapper_key}: FilterData {data.hex()} does not hold merit 0x200000 and no pins")
    print(f"registered: {server_key} = Orvel MPEG-2, InprocServer32 = {path[1]}, Both; {mapper_key}: {values}")

    regsvr32(opts, orvelsrc(opts), unregister=True)
    check(reg_query(opts, server_key) is None, f"{server_key} is still there after regsvr32 /u")
    check(reg_query(opts, mapper_key) is None, f"{mapper_key} is still there after regsvr32 /u")
    # A second removal finds nothing to remove, which counts as done.
    regsvr32(opts, orvelsrc(opts), unregister=True)
    print("unregistered: both keys are gone; a second regsvr32 /u succeeds")


class NativeHost:
    """The Linux receiver in a copy of its folder (stream files linked), with its own Settings.ini."""

    def __init__(self, folder, settings, args):
        self.dir = tempfile.mkdtemp(prefix="native-host-")
        folder = os.path.abspath(folder)
        for root, dirs, files in os.walk(folder):
            rel = os.path.relpath(root, folder)
            os.makedirs(os.path.join(self.dir, rel), exist_ok=True)
            for name in files:
                source, target = os.path.join(root, name), os.path.join(self.dir, rel, name)
                if name == "Settings.ini":
                    continue
                if rel.split(os.sep)[0] == "Channels" and not name.endswith(".ini"):
                    os.symlink(source, target)
                else:
                    shutil.copy2(source, target)
        with open(os.path.join(self.dir, "Settings.ini"), "w", newline="\r\n") as f:
            f.write("[Orbicast]\n" + "".join(f"{k}={v}\n" for k, v in settings.items()))
        self.log = open(os.path.join(self.dir, "host.log"), "wb")
        self.proc = subprocess.Popen([os.path.join(self.dir, "vistrel-host"), *args], cwd=self.dir,
                                     stdin=subprocess.PIPE, stdout=self.log, stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def sockets_on_port(port):
    with open("/proc/net/udp") as table:
        return sum(1 for line in list(table)[1:] if line.split()[1].endswith(f":{port:04X}"))


def summary_field(text, key):
    m = re.search(rf"\b{key}=(\d+)", text)
    return int(m.group(1)) if m else -1


class LoopbackCapture:
    """Counts the UDP datagrams to a port as loopback carries them (a packet socket on lo),
    beside the receiving socket rather than in its place: a unicast datagram reaches only
    one socket of a port, and on Windows (Wine alike) a socket that joined no group gets no
    multicast."""

    def __init__(self, port):
        self.port, self.sizes = port, []
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
        # Loopback shows each datagram twice (sent, then arriving): room for all of them.
        self.sock.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
        # The sender hands loopback whole batches (UDP segmentation offload), cut into
        # datagrams only on arrival: the virtio header says into what size.
        self.sock.setsockopt(263, 15, 1)  # SOL_PACKET, PACKET_VNET_HDR
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.5)

    def read(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                packet, address = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            gso_type, gso_size = packet[1], struct.unpack_from("<H", packet, 4)[0]
            packet = packet[10 + 14:]  # the virtio header, then loopback's Ethernet header
            if address[2] != socket.PACKET_HOST or packet[9] != 17:  # arriving UDP only, not its send
                continue
            at = (packet[0] & 0x0F) * 4
            dport, length = struct.unpack_from("!HH", packet, at + 2)
            if dport != self.port:
                continue
            payload = len(packet) - at - 8
            if gso_type == 0 or gso_size == 0:
                self.sizes.append(length - 8)
                continue
            while payload > 0:
                self.sizes.append(min(gso_size, payload))
                payload -= gso_size

    def dropped(self):
        """Packets the kernel could not queue for this socket (struct tpacket_stats)."""
        return struct.unpack("II", self.sock.getsockopt(263, 6, 8))[1]  # SOL_PACKET, PACKET_STATISTICS

    def close(self):
        self.sock.close()


def client_case(opts, receiver):
    """orvel-play.exe under Wine receives 10 s of the default broadcast (raw UDP, elementary
    streams, to 127.0.0.1); loopback's own count of the datagrams sent is held against what
    reached the demultiplexer."""
    servers = opts.test_servers
    check(servers and os.path.exists(os.path.join(servers, "mpeg2demux.dll")), "no test demultiplexer to register")
    regsvr32(opts, os.path.join(servers, "mpeg2demux.dll"))
    regsvr32(opts, orvelsrc(opts))
    port = free_port(socket.SOCK_DGRAM, pair=True)
    capture = LoopbackCapture(port)
    work = tempfile.mkdtemp(prefix="orvel-play-")
    settings = {"UDPPort": port, "EnableHTTP": 0, "EnableXNS": 0, "HTTP_PORT": free_port()}
    # The player's run covers the receiver's start and its 10 s of broadcast.
    seconds = 20 if receiver == "native" else 45
    log = open(os.path.join(work, "orvel-play.log"), "wb")
    player = subprocess.Popen([opts.wine_run, opts.prefix, os.path.join(opts.build, "client", "orvel-play.exe"),
                               "--source", f"port:{port}", "--seconds", str(seconds), "--quiet",
                               "--video", "v.m2v", "--audio", "a.mp2"],
                              cwd=work, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                              start_new_session=True)
    host = None
    try:
        deadline = time.monotonic() + START_TIMEOUT
        while sockets_on_port(port) < 1 and time.monotonic() < deadline and player.poll() is None:
            time.sleep(0.1)
        check(sockets_on_port(port) >= 1, f"orvel-play never bound UDP port {port}")
        time.sleep(0.5)  # its first receives are posted a little after the bind
        print(f"orvel-play bound port {port}; the receiver starts")
        if receiver == "native":
            host = NativeHost(opts.native_host, settings, ["--exit-after", "10"])
        else:
            host = WineHost(opts, settings)
        if receiver == "native":
            while host.proc.poll() is None:
                capture.read(0.5)
        else:
            capture.read(10)
            host.stop()
            host = None
        capture.read(1)
        dropped = capture.dropped()
        player.wait(timeout=seconds + 120)
    finally:
        if player.poll() is None:
            os.killpg(player.pid, signal.SIGKILL)
            player.wait()
        if host is not None:
            host.stop()
        capture.close()
        log.close()
    try:
        with open(os.path.join(work, "orvel-play.log"), encoding="latin-1") as f:
            output = f.read().replace("\r\n", "\n")
        print(output)
        sent, sent_bytes = len(capture.sizes), sum(capture.sizes)
        print(f"loopback carried {sent} datagrams, {sent_bytes} bytes to port {port}")
        check(player.returncode == 0, f"orvel-play ended with {player.returncode}")
        check(dropped == 0, f"the loopback count lost {dropped} packets")
        check(sent > 1000, f"loopback carried only {sent} datagrams of the broadcast")
        check(summary_field(output, "datagrams") == sent and summary_field(output, "bytes") == sent_bytes,
              f"the demultiplexer took in other datagrams than were sent ({sent}, {sent_bytes} bytes)")
        for name, kind in (("v.m2v", "video"), ("a.mp2", "audio")):
            streams = probe_streams(os.path.join(work, name))
            if kind == "video":
                check(any(s.get("codec_name") == "mpeg2video" and s.get("width") == 720 and s.get("height") == 576
                          for s in streams), f"{name}: no MPEG-2 video 720x576 in {streams}")
            else:
                check(any(s.get("codec_name") == "mp2" and s.get("sample_rate") == "48000" for s in streams),
                      f"{name}: no MPEG audio at 48 kHz in {streams}")
        frames = decoded_frames(os.path.join(work, "v.m2v"), 30)
        check(frames >= 200, f"ffmpeg decoded {frames} video frames of 10 s received")
        print(f"client ({receiver} receiver): {sent} datagrams in = at the demultiplexer; "
              f"v.m2v MPEG-2 720x576 ({frames} frames), a.mp2 MPEG audio 48 kHz")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def case_client_native(opts):
    check(opts.native_host and os.path.exists(os.path.join(opts.native_host, "vistrel-host")),
          "no native receiver (--native-host)")
    client_case(opts, "native")


def case_client_wine(opts):
    client_case(opts, "wine")


CASES = {"http": case_http, "pages": case_pages, "udp": case_udp, "rtp-ts": case_rtp_ts, "rtsp": case_rtsp,
         "xns": case_xns, "dialog": case_dialog, "filter-registration": case_filter_registration,
         "client-native": case_client_native, "client-wine": case_client_wine}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--xns-client", dest="xns_client")
    parser.add_argument("--probe")
    parser.add_argument("--artefacts")
    parser.add_argument("--rtsp-option", dest="rtsp_options", action="append", default=[])
    parser.add_argument("--native-host", dest="native_host", help="the native build's receiver folder")
    parser.add_argument("--test-servers", dest="test_servers", help="the COM servers of the tests' prefix")
    opts = parser.parse_args()
    opts.build = os.path.abspath(opts.build)
    opts.source = os.path.abspath(opts.source)
    opts.prefix = os.path.join(opts.build, "wine")
    opts.wine_run = os.path.join(opts.source, "cmake", "wine-run")
    try:
        CASES[opts.case](opts)
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
