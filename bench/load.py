#!/usr/bin/python3
"""A load test of the built agent that shows whether anything grows: descriptors, threads,
children, memory, orphaned watchers, round trips.

Run through scripts/load.sh, which builds the agent and the stand-in tool and runs this inside
network and process namespaces of its own (port 58211 is then free whatever else runs here,
and every process left behind ends with the namespace).

    load.py --build-dir build [--phones 50] [--dashboards 20] [--reconnects 100] ...

What it does, in order:
1. Starts the agent (own TMPDIR and HOME, AGENT_JWT_SECRET, the native stand-in tools of
   bench/load_tool.cpp for every device tool) with all phones listed, connects one dashboard that
   stays to the end (the "stayer") and waits until it has seen every phone announced and linked.
2. Baseline: the agent's open descriptors, RSS, threads, live children (its descendants,
   grandchildren included, by name) and the dashboard connections it holds a socket of, each
   the least seen over a sampling window, so that a tool run of a listing in flight does not
   count; how often the watchers list the phones in that window (shown only: it depends on the
   machine's speed); and the stayer's "ping" round trips.
3. Load, for --load-seconds: --dashboards more dashboards that read everything and send
   "list_devices", "ping" and on-phone tests; phones flapping (some leave the listing, others
   come back, every --flap-interval); --reconnects connections of one dashboard that
   authenticates and leaves at once; --enables "enable_dev_mode" on each of --enable-phones
   phones whose idevicedevmodectl never ends; and one dashboard that authenticates, sends enough
   commands for their replies to fill the agent's send buffer and then the connection's queue,
   and never reads (a raw socket with a small SO_RCVBUF): the agent must close it once its queue
   has stayed full for the slow-consumer bound (30 s, or --slow-consumer-ms), while the others
   go on.
4. The load dashboards leave, every phone is listed again, and after --settle-seconds the same
   figures are taken again; the stayer must see exactly the listed phones, answer "list_devices"
   with all of them, and get the result of an on-phone test.

It prints both sets of figures and exits 1 when one grew beyond its stated slack, naming which.
"""

import argparse
import asyncio
import base64
import collections
import hashlib
import hmac
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import websockets

from bench import rss_kib, stop  # the benchmark driver's; stop: SIGTERM, then SIGKILL after 10 s

PORT = 58211
URL = f"ws://127.0.0.1:{PORT}"
SECRET = "load-secret"
# Every device tool the agent may run on Linux; all of them are the stand-in.
TOOLS = ("idevice_id", "ideviceinfo", "ideviceinstaller", "idevicepair", "idevicediagnostics",
         "idevicecrashreport", "idevicedevmodectl", "iproxy", "ios")
SYSTEM_COMMANDS = ("ps", "pgrep")   # what the agent runs at start-up, from the system
LISTING = b"idevice_id\t-l"
PROBE_PERIOD_S = 0.1
TEST_PHONE = 0          # never flaps: the stayer's on-phone test after the load runs on it
ON_PHONE_TEST = "gps"


def token(secret=SECRET, user="load"):
    """A dashboard token, HS256, valid for a day."""
    def b64(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
    head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = b64(json.dumps({"sub": user, "tenant_id": "load", "user_id": user,
                           "exp": int(time.time()) + 86400}).encode())
    sig = b64(hmac.new(secret.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest())
    return f"{head}.{body}.{sig}"


def phone_udid(index):
    """The stand-in's phones' UDIDs (bench/phone_text.hpp)."""
    return f"00008110-{index:016X}"


# --- the agent as the kernel sees it ----------------------------------------------------------

def count_entries(path):
    try:
        return len(os.listdir(path))
    except FileNotFoundError:
        return 0


def descendants(pid):
    """(pid, name) of every live process below pid: children, grandchildren and so on. Zombies
    count: a child nobody reaps is a leak too."""
    parent, name = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except OSError:
            continue
        head, _, rest = text.rpartition(")")
        fields = rest.split()
        p = int(entry)
        name[p] = head.split("(", 1)[1] + (" (zombie)" if fields[0] == "Z" else "")
        parent[p] = int(fields[1])
    below = collections.defaultdict(list)
    for p, pp in parent.items():
        below[pp].append(p)
    found, todo = [], list(below[pid])
    while todo:
        p = todo.pop()
        found.append((p, name[p]))
        todo.extend(below[p])
    return found


# States of /proc/net/tcp that a socket the agent holds may be in besides LISTEN (0A).
TCP_STATES = {"01": "established", "02": "syn-sent", "03": "syn-received", "04": "fin-wait-1",
              "05": "fin-wait-2", "06": "time-wait", "07": "closed", "08": "close-wait", "09": "last-ack",
              "0B": "closing"}


def dashboard_connections(pid):
    """(state, the dashboard's port, bytes the agent has not yet read from it) of each dashboard
    connection the agent still holds a descriptor of: its sockets on port 58211 other than the
    listener. A connection the dashboard left but whose writer lives on stays here in close-wait."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local_port = int(fields[1].rsplit(":", 1)[1], 16)
            if local_port == PORT and fields[3] != "0A" and fields[9] in inodes:
                found.append((TCP_STATES.get(fields[3], fields[3]), int(fields[2].rsplit(":", 1)[1], 16),
                              int(fields[4].split(":")[1], 16)))
    return found


def dashboard_sockets(pid):
    """How many dashboard connections the agent holds, by state."""
    return collections.Counter(st for st, _, _ in dashboard_connections(pid))


class Snapshot:
    """The agent's figures over one sampling window: the least of each count (what stays), the
    median RSS, and how often the watchers listed the phones in that window."""

    def __init__(self, pid, calls_log, window_s):
        self.fds = self.threads = self.children = self.sockets = None
        by_name, by_state, rss = None, None, []
        start_size = os.path.getsize(calls_log)
        start = time.monotonic()
        while time.monotonic() - start < window_s:
            fds = count_entries(f"/proc/{pid}/fd")
            threads = count_entries(f"/proc/{pid}/task")
            kids = descendants(pid)
            rss.append(rss_kib(pid))
            self.fds = fds if self.fds is None else min(self.fds, fds)
            self.threads = threads if self.threads is None else min(self.threads, threads)
            if self.children is None or len(kids) < self.children:
                self.children = len(kids)
                by_name = collections.Counter(n for _, n in kids)
            states = dashboard_sockets(pid)
            if self.sockets is None or sum(states.values()) < self.sockets:
                self.sockets = sum(states.values())
                by_state = states
            time.sleep(PROBE_PERIOD_S)
        elapsed = time.monotonic() - start
        with open(calls_log, "rb") as f:
            f.seek(start_size)
            listings = sum(1 for line in f.read().splitlines() if line == LISTING)
        self.children_by_name = dict(sorted(by_name.items()))
        self.sockets_by_state = dict(sorted(by_state.items()))
        self.rss_mib = statistics.median(rss) / 1024
        # Each running watcher lists once per cycle: a listing of every phone, then 5 s. How long
        # a listing takes depends on the machine, so this is shown, not judged; a watcher left
        # running holds its connection's socket, which is judged.
        self.listings_per_min = listings * 60 / elapsed


# --- dashboards -------------------------------------------------------------------------------

async def connect(user="load"):
    ws = await websockets.connect(URL, open_timeout=10, close_timeout=2, compression=None, max_size=None,
                                  ping_interval=None)
    await ws.send(json.dumps({"type": "auth", "token": token(user=user)}))
    first = json.loads(await asyncio.wait_for(ws.recv(), 10))
    if first.get("type") != "auth_ok":
        raise RuntimeError(f"auth failed: {first}")
    return ws


class Stayer:
    """The dashboard connected from start to end: tracks which phones it was told are there and
    which were linked, and measures "ping" round trips."""

    def __init__(self):
        self.ws = None
        self.present = set()
        self.linked = set()
        self.frames = collections.Counter()
        self.replies = asyncio.Queue()   # "pong", "devices", "test_result": the replies waited for
        self.unanswered = 0               # pings whose "pong" did not come in time
        self.reader = None

    async def start(self):
        self.ws = await connect("stayer")
        self.reader = asyncio.create_task(self._read())

    async def _read(self):
        try:
            async for text in self.ws:
                frame = json.loads(text)
                kind = frame.get("type")
                self.frames[kind] += 1
                udid = frame.get("udid")
                if kind == "device_connected":
                    self.present.add(udid)
                elif kind == "device_disconnected":
                    self.present.discard(udid)
                    self.linked.discard(udid)
                elif kind == "companion_connected":
                    self.linked.add(udid)
                elif kind in ("pong", "devices", "test_result"):
                    await self.replies.put((kind, time.perf_counter(), frame))
        except websockets.ConnectionClosed:
            pass

    async def reply(self, kind, timeout):
        deadline = time.monotonic() + timeout
        while True:
            got = await asyncio.wait_for(self.replies.get(), max(0.001, deadline - time.monotonic()))
            if got[0] == kind:
                return got

    async def round_trips(self, count, timeout_s=30):
        """Milliseconds of up to count "ping"/"pong" round trips, one after the other, and whether
        each was answered: the series stops at the first "pong" that does not come in time."""
        rtts = []
        for _ in range(count):
            t0 = time.perf_counter()
            await self.ws.send('{"type":"ping"}')
            try:
                _, t1, _ = await self.reply("pong", timeout_s)
            except asyncio.TimeoutError:
                self.unanswered += 1
                return rtts, False
            rtts.append((t1 - t0) * 1000)
        return rtts, True

    async def listed_by_agent(self):
        await self.ws.send('{"type":"list_devices"}')
        _, _, frame = await self.reply("devices", 60)
        return {d.get("udid") for d in frame.get("items", [])}

    async def on_phone_test(self, udid, timeout):
        """Whether an on-phone test of udid reports its result within timeout."""
        await self.ws.send(json.dumps({"type": "run_test", "udid": udid, "test_code": ON_PHONE_TEST, "timeout": 10}))
        try:
            _, _, frame = await self.reply("test_result", timeout)
        except asyncio.TimeoutError:
            return None
        return frame


class SlowReader:
    """A dashboard that authenticates, sends more commands than the agent's send buffer and its
    queue hold the replies of, and never reads: a raw socket whose receive buffer is small, so
    the replies fill it, then the agent's send buffer, then the connection's queue.

    The commands are of a type the agent does not know, whose error reply repeats the type: a
    4 KB reply that costs the agent nothing but its parse. A listing of 50 phones costs some 100
    tool runs, and a "ping" gets a 17-byte reply, so the quarter of a million pings it takes to
    fill 4 MB hold every dashboard's one loop thread for minutes on a loaded machine."""

    def __init__(self, rcvbuf):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(60)   # a swamped agent upgrades late
        self.sock.connect(("127.0.0.1", PORT))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)   # byte by byte: nothing of the frames after it is taken
            if not chunk:
                raise RuntimeError("the agent closed the slow reader's upgrade")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"upgrade refused: {head!r}")
        self.sock.sendall(masked_text_frame(json.dumps({"type": "auth", "token": token(user="slow")}).encode()))
        self.port = self.sock.getsockname()[1]
        self.commands = commands_to_fill(rcvbuf)
        self.started = time.monotonic()
        # The agent stops reading once the queue is full, so the last commands may never leave:
        # they are sent from a thread of their own, which ends when the agent closes the socket.
        self.sender = threading.Thread(target=self._send_commands, daemon=True)
        self.sender.start()

    def _send_commands(self):
        frame = masked_text_frame(json.dumps({"type": UNKNOWN_TYPE}).encode())
        try:
            self.sock.sendall(frame * self.commands)
        except OSError:
            pass

    def unread_by(self, agent_pid):
        """The bytes of this connection the agent has not read, or None once it let it go."""
        for _, port, unread in dashboard_connections(agent_pid):
            if port == self.port:
                return unread
        return None

    def closed_by_agent(self):
        """Reads what the agent sent until its end: true when the agent closed the connection (an
        end of stream or a reset), false when it still sends or holds it open after 10 s."""
        self.sock.settimeout(10)
        try:
            while self.sock.recv(1 << 16):
                pass
            return True
        except ConnectionResetError:
            return True
        except OSError:
            return False

    def close(self):
        self.sock.close()
        self.sender.join(5)


UNKNOWN_TYPE = "load-unknown-" + "x" * 4000   # answered "unknown command: " and the type


def commands_to_fill(rcvbuf):
    """Enough commands for their replies (each longer than its type) to fill the dashboard's
    receive buffer, the agent's send buffer at the largest the kernel lets it grow, and the
    connection's queue of 256 frames, with room to spare."""
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        send_buffer_max = int(f.read().split()[2])
    return (send_buffer_max + 4 * rcvbuf) // len(UNKNOWN_TYPE) + 2 * 256 + 100


def masked_text_frame(payload):
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = bytes([0x81, 0x80 | n])
    elif n < 65536:
        head = bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x81, 0x80 | 127]) + n.to_bytes(8, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


async def load_dashboard(index, stop, phones, errors, commands):
    """One dashboard that reads every frame and keeps sending commands until stop is set."""
    rng = random.Random(index)
    try:
        ws = await connect(f"load-{index}")
    except Exception as e:   # noqa: BLE001 - reported in the figures
        errors.append(f"dashboard {index}: {e}")
        return

    async def drain():
        try:
            async for _ in ws:
                pass
        except websockets.ConnectionClosed:
            pass

    reader = asyncio.create_task(drain())
    try:
        while not stop.is_set():
            pick = rng.random()
            if pick < 0.4:
                await ws.send('{"type":"ping"}')
            elif pick < 0.7:
                await ws.send('{"type":"list_devices"}')
            else:
                udid = phone_udid(rng.randrange(phones))
                await ws.send(json.dumps({"type": "run_test", "udid": udid, "test_code": ON_PHONE_TEST, "timeout": 5}))
            while commands and not stop.is_set():
                await ws.send(commands.popleft())
            try:
                await asyncio.wait_for(stop.wait(), rng.uniform(0.5, 2.0))
            except asyncio.TimeoutError:
                pass
    except websockets.ConnectionClosed as e:
        errors.append(f"dashboard {index} closed by the agent: {e}")
    finally:
        await ws.close()
        reader.cancel()


async def reconnects(count, give_up, errors, times):
    """One dashboard that authenticates and leaves, count times over, one after the other, until
    give_up is set; the milliseconds from connecting to "auth_ok" of each go to times."""
    for i in range(count):
        if give_up.is_set():
            break
        t0 = time.perf_counter()
        try:
            ws = await connect("reconnecting")
            times.append((time.perf_counter() - t0) * 1000)
            await ws.close()
        except Exception as e:   # noqa: BLE001 - reported in the figures
            errors.append(f"reconnect {i}: {e}")
        await asyncio.sleep(0.05)


class Listing:
    """Which phones the stand-in's `idevice_id -l` lists: one character per phone."""

    def __init__(self, path, phones):
        self.path = path
        self.mask = ["1"] * phones
        self.write()

    def write(self):
        with open(self.path + ".new", "w") as f:
            f.write("".join(self.mask))
        os.replace(self.path + ".new", self.path)   # a call reads the old listing or the new one

    def listed(self):
        return {phone_udid(i) for i, c in enumerate(self.mask) if c == "1"}

    def restore(self):
        self.mask = ["1"] * len(self.mask)
        self.write()


async def flap(listing, flappable, count, interval_s, stop, rng):
    """Every interval, count phones change sides: listed ones leave, absent ones come back."""
    flaps = 0
    while not stop.is_set():
        for i in rng.sample(flappable, min(count, len(flappable))):
            listing.mask[i] = "0" if listing.mask[i] == "1" else "1"
            flaps += 1
        listing.write()
        try:
            await asyncio.wait_for(stop.wait(), interval_s)
        except asyncio.TimeoutError:
            pass
    return flaps


# --- the run -----------------------------------------------------------------------------------

def start_agent(args, work, calls_log, listed_file):
    tools = os.path.join(work, "tools")
    sysbin = os.path.join(work, "sysbin")
    home = os.path.join(work, "home")
    tmp = os.path.join(work, "tmp")
    for d in (tools, sysbin, home, tmp):
        os.makedirs(d, exist_ok=True)
    for name in TOOLS:
        os.symlink(args.tool, os.path.join(tools, name))
    for name in SYSTEM_COMMANDS:
        os.symlink(shutil.which(name, path="/usr/bin:/bin"), os.path.join(sysbin, name))
    env = {"PATH": f"{tools}:{sysbin}", "HOME": home, "TMPDIR": tmp, "LANG": "C.UTF-8", "NO_COLOR": "1",
           "AGENT_JWT_SECRET": SECRET, "ZAVRIK_LOAD_PHONES": str(args.phones), "ZAVRIK_LOAD_LOG": calls_log,
           "ZAVRIK_LOAD_LISTED_FILE": listed_file}
    if args.slow_consumer_ms:
        env["ZAVRIK_TEST_SLOW_CONSUMER_MS"] = str(args.slow_consumer_ms)
    out = open(os.path.join(work, "agent.log"), "ab")
    proc = subprocess.Popen([args.agent], env=env, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
    out.close()
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"the agent ended with {proc.returncode} before it listened")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", PORT)) == 0:
                return proc
        time.sleep(0.02)
    raise RuntimeError("the agent does not listen on 58211")


def stop_agent(proc):
    # Its children first (stand-ins it left running), each by its own pid.
    for pid, _ in descendants(proc.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    stop(proc)


async def watch_closing(slow, agent_pid, closed):
    """Sets closed["stalled"] once the agent stopped reading the slow reader's commands (its
    queue is full: commands wait unread, the same count for 2 s), and closed["after"], the
    seconds from then, once it let the connection go. A loaded machine takes a while to answer
    them, so the slow-consumer bound is counted from the stall."""
    last, same_since = None, None
    while (unread := slow.unread_by(agent_pid)) is not None:
        now = time.monotonic()
        if unread == 0 or unread != last:
            last, same_since = unread, now
        elif "stalled" not in closed and now - same_since >= 2:
            closed["stalled"] = same_since
        await asyncio.sleep(0.25)
    closed["after"] = time.monotonic() - closed.get("stalled", slow.started)


def agent_log_count(work, text):
    with open(os.path.join(work, "agent.log"), encoding="utf-8", errors="replace") as f:
        return sum(1 for line in f if text in line)


async def wait_for(predicate, timeout_s):
    deadline = time.monotonic() + timeout_s
    while not predicate():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.1)
    return True


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def say(text):
    print(text, file=sys.stderr, flush=True)


async def run(args, work):
    calls_log = os.path.join(work, "calls.log")
    open(calls_log, "w").close()
    listing = Listing(os.path.join(work, "listed"), args.phones)
    every = listing.listed()
    agent = start_agent(args, work, calls_log, listing.path)
    problems, notes = [], []
    slow = None
    try:
        stayer = Stayer()
        await stayer.start()
        say(f"agent {agent.pid} up; waiting for {args.phones} phones to be announced and linked")
        if not await wait_for(lambda: stayer.present == every and stayer.linked == every, args.ready_timeout):
            raise RuntimeError(f"before the load the stayer saw {len(stayer.present)} phones and "
                               f"{len(stayer.linked)} links of {args.phones}")
        await asyncio.sleep(args.quiet_seconds)

        say("baseline")
        before = await asyncio.to_thread(Snapshot, agent.pid, calls_log, args.window_seconds)
        rtt_before, answered = await stayer.round_trips(args.pings)
        if not answered:
            raise RuntimeError("a ping of the stayer went unanswered before the load")

        say(f"load: {args.dashboards} dashboards, flapping, {args.reconnects} reconnects, "
            f"{args.enables} enables on {args.enable_phones} phones, one dashboard that never reads; "
            f"{args.load_seconds} s")
        stop = asyncio.Event()
        errors = []
        rng = random.Random(args.seed)
        enable_phones = list(range(1, 1 + args.enable_phones))
        flappable = [i for i in range(args.phones) if i != TEST_PHONE and i not in enable_phones]
        commands = collections.deque(
            json.dumps({"type": "enable_dev_mode", "udid": phone_udid(i)})
            for _ in range(args.enables) for i in enable_phones)
        slow = await asyncio.to_thread(SlowReader, args.slow_rcvbuf)
        slow_closed = {}   # "after": seconds from its queue filling to the agent's letting it go
        slow_watch = asyncio.create_task(watch_closing(slow, agent.pid, slow_closed))
        dashboards = [asyncio.create_task(load_dashboard(i, stop, args.phones, errors, commands))
                      for i in range(args.dashboards)]
        flapper = asyncio.create_task(flap(listing, flappable, args.flap_count, args.flap_interval, stop, rng))
        give_up = asyncio.Event()
        reconnect_ms = []
        reconnector = asyncio.create_task(reconnects(args.reconnects, give_up, errors, reconnect_ms))
        load_start = time.monotonic()
        rtt_during = []
        while time.monotonic() - load_start < args.load_seconds:
            got, _ = await stayer.round_trips(1, max(5.0, args.load_seconds - (time.monotonic() - load_start)))
            rtt_during += got
            await asyncio.sleep(0.05)
        stop.set()
        flaps = await flapper
        # The reconnects go on after the rest of the load, within a bound: each waits for its
        # "auth_ok", which a swamped agent sends late.
        try:
            await asyncio.wait_for(asyncio.shield(reconnector), args.reconnect_grace)
        except asyncio.TimeoutError:
            give_up.set()
            await reconnector
        if len(reconnect_ms) < args.reconnects:
            errors.append(f"only {len(reconnect_ms)} of {args.reconnects} reconnects within the load and "
                          f"{args.reconnect_grace:.0f} s more")
        await asyncio.gather(*dashboards)
        # The bound counts from when the queue filled; a queue that never fills fails below.
        slow_bound_s = (args.slow_consumer_ms or 30_000) / 1000

        def slow_verdict_due():
            if slow_watch.done():
                return True
            if "stalled" in slow_closed:
                return time.monotonic() - slow_closed["stalled"] > slow_bound_s + args.slow_grace
            return time.monotonic() - slow.started > args.slow_fill_timeout

        await wait_for(slow_verdict_due, args.slow_fill_timeout + slow_bound_s + args.slow_grace)
        slow_watch.cancel()
        slow_end_seen = await asyncio.to_thread(slow.closed_by_agent) if "after" in slow_closed else False
        if commands:
            errors.append(f"{len(commands)} enable_dev_mode frames were never sent")
        listing.restore()

        say(f"settling: every phone listed again; {args.settle_seconds} s")
        seen_all = await wait_for(lambda: stayer.present == every, args.ready_timeout)
        await asyncio.sleep(args.settle_seconds)

        say("after")
        after = await asyncio.to_thread(Snapshot, agent.pid, calls_log, args.window_seconds)
        rtt_after, pongs_after = await stayer.round_trips(args.pings)
        try:
            listed = await stayer.listed_by_agent()
        except asyncio.TimeoutError:
            listed = None
        result = await stayer.on_phone_test(phone_udid(TEST_PHONE), args.test_timeout)
        alive = agent.poll() is None
    finally:
        if slow:
            slow.close()
        stop_agent(agent)

    # --- figures and verdicts ---
    rows = []

    def check(name, b, a, limit, ok, fmt="{}"):
        rows.append((name, fmt.format(b), fmt.format(a), limit, "ok" if ok else "GREW"))
        if not ok:
            problems.append(f"{name}: {fmt.format(b)} before, {fmt.format(a)} after (limit {limit})")

    # An enable whose idevicedevmodectl never ends may leave that one process per phone running,
    # with its two output pipes open in the agent.
    enable_slack = args.enable_phones if args.enables else 0
    fd_limit = args.fd_slack + 2 * enable_slack
    check("open descriptors", before.fds, after.fds,
          f"≤ before + {fd_limit} ({args.fd_slack}, 2 pipes a never-ending enable)",
          after.fds <= before.fds + fd_limit)
    check("threads", before.threads, after.threads, f"≤ before + {args.thread_slack}",
          after.threads <= before.threads + args.thread_slack)
    check("live children", before.children, after.children,
          f"≤ before + {enable_slack} (one never-ending enable per phone)", after.children <= before.children + enable_slack)
    for n in sorted(set(before.children_by_name) | set(after.children_by_name)):
        allowed = enable_slack if n == "idevicedevmodec" else 0   # the kernel keeps 15 bytes of a name
        check(f"  children named {n}", before.children_by_name.get(n, 0), after.children_by_name.get(n, 0),
              f"≤ before + {allowed}", after.children_by_name.get(n, 0) <= before.children_by_name.get(n, 0) + allowed)
    rss_limit = before.rss_mib * (1 + args.rss_margin / 100) + args.rss_slack_mib
    check("RSS (MiB)", before.rss_mib, after.rss_mib, f"≤ before × {1 + args.rss_margin / 100:.2f} + {args.rss_slack_mib} "
          f"= {rss_limit:.1f}", after.rss_mib <= rss_limit, "{:.1f}")
    check("dashboard connections held", before.sockets, after.sockets,
          "≤ before (the one that never reads closed)", after.sockets <= before.sockets)
    for st in sorted(set(before.sockets_by_state) | set(after.sockets_by_state)):
        rows.append((f"  connections {st}", before.sockets_by_state.get(st, 0), after.sockets_by_state.get(st, 0), "", ""))
    rows.append(("watchers' listings per minute", f"{before.listings_per_min:.1f}", f"{after.listings_per_min:.1f}",
                 "(one per cycle of each running watcher)", ""))
    rtt_limit = statistics.median(rtt_before) * args.rtt_factor + args.rtt_slack_ms
    if rtt_after:
        check("ping round trip p50 (ms)", statistics.median(rtt_before), statistics.median(rtt_after),
              f"≤ before × {args.rtt_factor} + {args.rtt_slack_ms} = {rtt_limit:.2f}",
              statistics.median(rtt_after) <= rtt_limit, "{:.2f}")
        rows.append(("ping round trip p99 (ms)", f"{percentile(rtt_before, 0.99):.2f}",
                     f"{percentile(rtt_after, 0.99):.2f}", "", ""))
    if reconnect_ms:
        rows.append(("reconnect, connect to auth_ok p50 / max (ms)", "",
                     f"{statistics.median(reconnect_ms):.1f} / {max(reconnect_ms):.1f}", "", ""))
    if rtt_during:
        rows.append(("ping during the load p50 / p99 (ms)", "",
                     f"{statistics.median(rtt_during):.2f} / {percentile(rtt_during, 0.99):.2f}", "", ""))

    def state(name, ok, text):
        rows.append((name, "", text, "", "ok" if ok else "WRONG"))
        if not ok:
            problems.append(f"{name}: {text}")

    state("agent still running", alive, "yes" if alive else "no")
    state("stayer's pings answered (each within 30 s; during the load within it)", stayer.unanswered == 0,
          f"{stayer.unanswered} unanswered" + ("" if pongs_after else f"; {len(rtt_after)} of {args.pings} after the load"))
    state("stayer's phones after the load", seen_all and stayer.present == every,
          f"{len(stayer.present)} of {len(every)} announced" + ("" if seen_all else " (not all within the time-out)"))
    links = after.children_by_name.get("iproxy", 0)
    state("iproxy per listed phone after the load", links == len(every), f"{links} for {len(every)} phones")
    state("stayer's list_devices after the load", listed == every,
          "no reply within 60 s" if listed is None else f"{len(listed)} of {len(every)} phones")
    state("stayer's on-phone test after the load", result is not None and result.get("status") == "pass",
          "no result within the time-out" if result is None else f"status {result.get('status')}")
    closed_after = slow_closed.get("after")
    stalled = "stalled" in slow_closed
    state(f"dashboard that never reads ({slow.commands} commands) closed by the agent",
          stalled and closed_after is not None and closed_after <= slow_bound_s + args.slow_grace and slow_end_seen,
          ("" if stalled else "its queue never filled; ") +
          ("still held" if closed_after is None else
           f"{closed_after:.1f} s after its queue filled (bound {slow_bound_s:g} s + {args.slow_grace:g} s), "
           f"{slow_closed['stalled'] - slow.started if stalled else 0:.1f} s into the load")
          + ("" if slow_end_seen else "; the dashboard saw no end of its connection"))
    slow_lines = agent_log_count(work, "la dashboard non legge e la sua coda è piena")
    state("agent's warnings of a dashboard that does not read", slow_lines == 1, f"{slow_lines}")
    state("load clients' errors", not errors, f"{len(errors)}" + (f": {errors[0]}" if errors else ""))
    notes.append(f"{flaps} flaps, {len(reconnect_ms)} of {args.reconnects} reconnects, "
                 f"{len(rtt_during)} pings during the load; "
                 f"1-minute load average at the end {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")

    widths = [max(len(str(r[i])) for r in rows + [("figure", "before", "after", "limit", "")]) for i in range(5)]
    lines = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
             for r in [("figure", "before", "after", "limit", "")] + rows]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    print("\n".join(lines))
    for n in notes:
        print(n)
    if problems:
        print("\nGREW OR WRONG:\n" + "\n".join("- " + p for p in problems))
        return 1
    print("\nnothing grew")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--agent", help="the agent (default: BUILD/zavrik-agent)")
    ap.add_argument("--tool", help="the stand-in tool (default: BUILD/bench/load_tool)")
    ap.add_argument("--phones", type=int, default=50)
    ap.add_argument("--dashboards", type=int, default=20, help="dashboards beside the one that stays")
    ap.add_argument("--reconnects", type=int, default=100)
    ap.add_argument("--enables", type=int, default=10, help="enable_dev_mode frames per enable phone")
    ap.add_argument("--enable-phones", type=int, default=2)
    ap.add_argument("--flap-count", type=int, default=5, help="phones that change sides at each flap")
    ap.add_argument("--flap-interval", type=float, default=2.0, help="seconds between flaps")
    ap.add_argument("--load-seconds", type=float, default=60)
    ap.add_argument("--reconnect-grace", type=float, default=60,
                    help="seconds the reconnects may go on after the rest of the load")
    ap.add_argument("--settle-seconds", type=float, default=20)
    ap.add_argument("--quiet-seconds", type=float, default=5, help="pause before the baseline")
    ap.add_argument("--window-seconds", type=float, default=15, help="sampling window of each set of figures")
    ap.add_argument("--ready-timeout", type=float, default=300,
                    help="bound on waiting for the phones to be announced and linked, before and after")
    ap.add_argument("--test-timeout", type=float, default=30)
    ap.add_argument("--pings", type=int, default=300)
    ap.add_argument("--slow-rcvbuf", type=int, default=4096)
    ap.add_argument("--slow-consumer-ms", type=int,
                    help="the agent's slow-consumer bound through its test knob (default: its own 30 s)")
    ap.add_argument("--slow-grace", type=float, default=10,
                    help="seconds beyond that bound, from its queue's filling, within which the dashboard "
                         "that never reads must be closed")
    ap.add_argument("--slow-fill-timeout", type=float, default=180,
                    help="seconds from its first command within which the queue of the dashboard that never "
                         "reads must fill (the kernel lets the agent's send buffer grow slowly)")
    ap.add_argument("--fd-slack", type=int, default=4)
    ap.add_argument("--thread-slack", type=int, default=0)
    ap.add_argument("--rss-margin", type=float, default=25, help="percent")
    ap.add_argument("--rss-slack-mib", type=float, default=8)
    ap.add_argument("--rtt-factor", type=float, default=2)
    ap.add_argument("--rtt-slack-ms", type=float, default=1)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", action="store_true", help="keep the work folder (agent.log, calls.log)")
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    args.agent = args.agent or os.path.join(build, "zavrik-agent")
    args.tool = os.path.abspath(args.tool or os.path.join(build, "bench", "load_tool"))
    if args.phones > 1000 or args.phones < 1 + args.enable_phones:
        ap.error("--phones must leave a test phone and the enable phones, and be at most 1000")
    work = tempfile.mkdtemp(prefix="zavrik-load-")
    try:
        code = asyncio.run(run(args, work))
    except (RuntimeError, OSError, asyncio.TimeoutError, websockets.WebSocketException) as e:
        print(f"load test could not run to its end: {type(e).__name__}: {e}", file=sys.stderr)
        code = 1
    finally:
        if args.keep:
            print(f"work folder kept: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(code)


if __name__ == "__main__":
    main()
