"""The built zavrik-agent as a child process, driven like a dashboard and an operator would.

    with Agent(scenario=sc.scenario(sc.device_list([]))) as agent:    # started and listening
        ws = await agent.authed()                                   # "auth_ok" already read
        await send_frame(ws, {"type": "list_devices"})
        assert await recv_text(ws) == '{"items":[],"type":"devices"}'
        frames = await agent.settle(ws)      # later frames; the agent's log has caught up
        agent.lines_since(mark)              # (level, target, message) as the operator reads them
        agent.calls("ideviceinfo")           # argv of each stand-in run

Every agent gets a fresh root folder holding its TMPDIR, HOME, the stand-in tools
(installed from the scenario) and a folder of links to the few system commands it
runs (ps, pgrep). PATH is made of those two folders only, so the real
libimobiledevice tools in /usr/bin stay out of reach unless a test asks for
them (real_tools=True). The stand-ins name /usr/bin/python3 in their first line.

The agent leads a process group of its own. At the end it gets SIGTERM, then
SIGKILL on time-out; every process that still carries this agent's marker in
its environment (stand-ins it started, a real go-ios tunnel) is killed too, so
nothing is left behind.

Environment: ZAVRIK_AGENT_BIN (the agent) and ZAVRIK_FIXTURES (test/fixtures).
"""

import array
import asyncio
import fcntl
import json
import unittest
import logging
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import uuid

import jwt
import websockets

# The test cases' event loops run in debug mode; short blocking waits on the agent's log are expected.
logging.getLogger("asyncio").setLevel(logging.ERROR)

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.environ.get("ZAVRIK_FIXTURES") or os.path.join(os.path.dirname(HERE), "fixtures")
sys.path.insert(0, os.path.join(FIXTURES, "standin"))

import scenario as sc  # noqa: E402  (the stand-ins' scenario builders)

AGENT_BIN = os.environ.get("ZAVRIK_AGENT_BIN") or os.path.join(
    os.path.dirname(os.path.dirname(HERE)), "build-e2e", "zavrik-agent")

PORT = 58211
WS_URL = f"ws://127.0.0.1:{PORT}"
DEFAULT_SECRET = "e2e-segreto-condiviso"
MARKER_ENV = "ZAVRIK_E2E_AGENT_RUN"
# The agent's test knob that shortens the upgrade-request deadline (milliseconds, at most 30000).
TEST_UPGRADE_DEADLINE_ENV = "ZAVRIK_TEST_UPGRADE_DEADLINE_MS"
SYSTEM_COMMANDS = ("ps", "pgrep")
# The agent's pause between two listings of one dashboard's device watcher, in seconds. Tests
# wait for the watcher's own events (its listings, its log lines); this bounds those waits.
HOTPLUG_INTERVAL = 5.0
# What a loaded machine (a parallel suite, the sanitizer builds) may add to one watcher cycle: its
# stand-in runs start a Python each, which then takes seconds. Waits on cycles use cycles_bound,
# which only a hang reaches; what a test asserts of the order of cycles it counts in listings.
CYCLE_SLACK = 20.0
# How many of the agent's last log lines a failing test shows.
LOG_TAIL_LINES = 60

FATAL_SECRET_LINE = ("FATALE: variabile d'ambiente AGENT_JWT_SECRET non impostata. In una build di "
                     "release è obbligatoria e non esiste un default sicuro.")
START_LINE = ("INFO", "zavrik_agent", "Zavrik Agent avviato — WS porta 58211")
LISTEN_LINE = ("INFO", "zavrik_agent::ws_server", "WebSocket server in ascolto su ws://127.0.0.1:58211")

# "2024-06-10T09:15:02.123456Z  WARN zavrik_agent::ws_server: text"
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z) +(ERROR|WARN|INFO|DEBUG|TRACE) ([^ :]+(?:::[^ :]+)*): (.*)$",
                      re.S)


def frame_text(obj):
    """The agent's text form of a frame: compact, keys in byte order at every depth, UTF-8."""
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def base_rules():
    """What the stand-ins answer when a scenario says nothing more specific (put last).

    libimobiledevice answering "--version", a running usbmuxd without phones,
    a Mac without iPhones on USB, a go-ios
    tunnel that keeps running, and every per-phone query failing as the real
    tools do when the phone is not there."""
    no_device = dict(stderr="ERROR: No device found!\n", exit=255)
    return [
        # The tools set-up of every authenticated connection finds libimobiledevice in place.
        sc.rule("ideviceinfo", ["--version"], stdout="ideviceinfo 1.3.0\n"),
        sc.rule("ideviceinstaller", ["--version"], stdout="ideviceinstaller 1.1.1\n"),
        sc.rule("ios", ["tunnel", "start", "--userspace"], id="tunnel", stderr=sc.GO_IOS_WARN, hang=True),
        sc.rule("idevice_id", ["-l"], stdout=""),
        sc.rule("ioreg", ["-p", "IOUSB", "-l"], stdout=sc.ioreg_usb_text(devices=())),
        sc.rule("ideviceinfo", ["**"], **no_device),
        sc.rule("idevicediagnostics", ["**"], **no_device),
        sc.rule("idevicecrashreport", ["**"], **no_device),
        sc.rule("ideviceinstaller", ["**"], stderr="No device found.\n", exit=1),
        sc.rule("idevicepair", ["**"], stdout="No device found.\n", exit=1),
        sc.go_ios_fail(["**"], "failed to get device", "device not found"),
    ]


def unpaired_phone(udid, error="invalid_host_id"):
    """Rules for a phone on USB that has not trusted this Mac: every tool fails for it."""
    return sc.needs_pairing(udid, error) + [
        sc.rule("idevicediagnostics", ["-u", udid, "**"],
                stderr="ERROR: Could not connect to lockdownd: Invalid HostID (-21)\n", exit=255),
        sc.rule("ideviceinstaller", ["-u", udid, "**"], stderr="Could not connect to lockdownd. Exiting.\n", exit=1),
        sc.go_ios_fail(["**", {"re": f"(--udid=)?{re.escape(udid)}"}, "**"], "failed getting pair record",
                       "ReadPair failed"),
    ]


def cycles_bound(n):
    """A bound on waiting for n of a watcher's cycles, each a pause and its listing's tool runs."""
    return n * (HOTPLUG_INTERVAL + CYCLE_SLACK)


def listing_that_never_ends():
    """A device listing that never ends: no watcher finishes a listing, so none tidies the link a
    test opened for a phone that no listing shows. For tests of the link itself."""
    return [sc.rule("idevice_id", ["-l"], hang=True)]


# Frames that only the device watcher of a connection and the tasks it starts send: every
# authenticated dashboard gets them, unasked, whenever phones come and go.
WATCHER_EVENTS = frozenset({
    "device_connected", "device_disconnected", "device_pairing_required", "device_paired",
    "device_pairing_failed", "companion_setup_failed",
})
# Every unrequested frame a dashboard may get besides its replies: the watcher's, and those of
# the companion set-up it starts (install, link, Wi-Fi hand-over), which other commands send too.
ALL_EVENTS = WATCHER_EVENTS | frozenset({
    "setup_status", "companion_connected", "install_started", "install_progress", "install_result",
    "wifi_status", "wifi_error",
})

# Log lines of the watcher and of the tasks it starts (pairing, companion set-up), which every
# authenticated connection runs beside whatever a test is about.
WATCHER_LOG_PREFIXES = (
    "Hotplug: ", "Pairing completato per ", "Pairing fallito per ", "Auto-install companion fallita per ",
    "Auto-connect companion fallito per ", "Companion auto-connessa per ", "Installazione libimobiledevice fallita: ",
    "Installazione ideviceinstaller fallita ", "ideviceinstaller installato",
    # A watcher's frame that meets a dashboard which has just left.
    "writer_task: errore scrittura WebSocket: ",
)


def without_watcher(lines):
    """(level, target, message) lines without those of the device watcher and its tasks."""
    return [line for line in lines
            if line[1] != "zavrik_agent::ios::setup"
            and not (line[1] == "zavrik_agent::ws_server" and line[2].startswith(WATCHER_LOG_PREFIXES))]


class Dashboard:
    """A dashboard connection whose recv() skips the unrequested event frames of `hide`.

    The skipped frames are kept, in arrival order, in `events` (texts). Everything else is
    the websockets connection's own (send, close, wait_closed, close_code...)."""

    def __init__(self, ws, hide=WATCHER_EVENTS):
        self.ws = ws
        self.hide = frozenset(hide)
        self.events = []

    async def recv(self):
        while True:
            msg = await self.ws.recv()
            if isinstance(msg, str) and self.hide:
                try:
                    kind = json.loads(msg).get("type")
                except (ValueError, AttributeError):
                    kind = None
                if kind in self.hide:
                    self.events.append(msg)
                    continue
            return msg

    def __getattr__(self, name):
        return getattr(self.ws, name)


def wait_until(predicate, timeout, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def port_is_free(port=PORT):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) != 0


class LogRecord:
    def __init__(self, raw):
        self.raw = raw
        m = LOG_LINE.match(raw)
        self.time, self.level, self.target, self.message = (m.groups() if m else (None, None, None, raw))

    def key(self):
        return (self.level, self.target, self.message)

    def __repr__(self):
        return f"LogRecord({self.level} {self.target}: {self.message[:300]!r})"


class _Stream:
    """Lines of one pipe, collected by a thread; a log line may span several text lines."""

    def __init__(self, pipe, parse):
        self.lines = []       # raw text lines, line ends removed
        self.records = []     # parsed log records (stdout only)
        self.closed = False
        self._busy = False
        self._fd = pipe.fileno()
        self._parse = parse
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._pump, args=(pipe,), daemon=True)
        self._thread.start()

    def _take(self, raw):
        text = raw.decode("utf-8", "replace")
        self.lines.append(text)
        if self._parse:
            if LOG_LINE.match(text) or not self.records:
                self.records.append(LogRecord(text))
            else:  # a message with line ends goes on in the next text lines
                last = self.records[-1]
                self.records[-1] = LogRecord(last.raw + "\n" + text)

    def _pump(self, pipe):
        # Raw reads after a readiness wait, so that settle() can tell "all taken" from "some
        # bytes still in the pipe or in our hands".
        fd = pipe.fileno()
        rest = b""
        while True:
            select.select([fd], [], [])
            with self._cond:
                self._busy = True
            chunk = os.read(fd, 65536)
            with self._cond:
                if chunk:
                    *whole, rest = (rest + chunk).split(b"\n")
                    for raw in whole:
                        self._take(raw)
                elif rest:
                    self._take(rest)
                self._busy = False
                if not chunk:
                    self.closed = True
                self._cond.notify_all()
            if not chunk:
                break
        pipe.close()

    def settle(self, timeout=2.0):
        """Waits until every byte written to the pipe so far has been taken into lines: the agent
        logs a line before the frame that follows it, but this thread may not have read it yet."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self.closed:
                waiting = array.array("i", [0])
                fcntl.ioctl(self._fd, termios.FIONREAD, waiting)
                if not self._busy and waiting[0] == 0:
                    return
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self._cond.wait(min(left, 0.01))

    def wait(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate()
                if value or self.closed:
                    return value or predicate()
                left = deadline - time.monotonic()
                if left <= 0:
                    return value
                self._cond.wait(left)

    def join(self, timeout):
        self._thread.join(timeout)


class Agent:
    """One zavrik-agent child. Use as a context manager."""

    def __init__(self, scenario=None, secret=DEFAULT_SECRET, env=None, real_tools=False, root=None,
                 tmpdir=None, wait_ready=True, autostart=True, with_base_rules=True, require_free_port=True,
                 system_commands=SYSTEM_COMMANDS, agent_bin=None, own_group=True):
        self.secret = secret
        self.agent_bin = agent_bin or AGENT_BIN  # a copy inside an application bundle, say
        self.real_tools = real_tools
        self._own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="zavrik-e2e-")
        self.tmpdir = tmpdir or os.path.join(self.root, "tmp")
        self.home = os.path.join(self.root, "home")
        self.sysbin = os.path.join(self.root, "sysbin")
        for d in (self.tmpdir, self.home, self.sysbin):
            os.makedirs(d, exist_ok=True)
        for name in system_commands:
            target = shutil.which(name, path="/usr/bin:/bin")
            if target is None:
                raise RuntimeError(f"system command {name} not found")
            link = os.path.join(self.sysbin, name)
            if not os.path.lexists(link):
                os.symlink(target, link)
        self.standins = None
        if not real_tools:
            os.makedirs(os.path.join(self.root, "standin"), exist_ok=True)
            self.standins = sc.Standins(os.path.join(self.root, "standin"))
            self.write_scenario(scenario or sc.scenario(), with_base_rules)
        self.marker = uuid.uuid4().hex
        self._extra_env = dict(env or {})
        self._wait_ready = wait_ready
        self._autostart = autostart
        self._require_free_port = require_free_port and wait_ready
        # False: the agent stays in the test's process group, as one started from a shell script.
        self._own_group = own_group
        self.proc = None
        self.out = self.err = None
        self._barriers = 0

    # -- life cycle -------------------------------------------------------

    def write_scenario(self, scenario, with_base_rules=True):
        s = dict(scenario)
        s["rules"] = list(scenario.get("rules", [])) + (base_rules() if with_base_rules else [])
        self.standins.write(s)

    def environ(self):
        env = {
            "HOME": self.home,
            "TMPDIR": self.tmpdir,
            "NO_COLOR": "1",
            "LANG": "C.UTF-8",
            MARKER_ENV: self.marker,
        }
        if self.real_tools:
            env["PATH"] = os.pathsep.join([self.sysbin, "/usr/bin", "/bin"])
        else:
            env["PATH"] = os.pathsep.join([self.standins.bin_dir, self.sysbin])
            env["ZAVRIK_STANDIN_SCENARIO"] = self.standins.scenario_path
            env["ZAVRIK_STANDIN_LOG"] = self.standins.log_path
        # A sanitizer build's agent reports (and, as the suite sets it, stops) under the suite's options.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        if self.secret is not None:
            env["AGENT_JWT_SECRET"] = self.secret
        for k, v in self._extra_env.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def start(self):
        if self._require_free_port and not wait_until(port_is_free, 10):
            raise RuntimeError(f"port {PORT} is held by another process; e2e tests need it free")
        _agents_of_this_test.append(self)
        self.proc = subprocess.Popen([self.agent_bin], env=self.environ(), cwd=self.root, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=self._own_group)
        self.pid = self.proc.pid
        self.out = _Stream(self.proc.stdout, parse=True)
        self.err = _Stream(self.proc.stderr, parse=False)
        if self._wait_ready:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=10):
        if not self.out.wait(lambda: self._find_log(*LISTEN_LINE) and self._find_log(*START_LINE), timeout):
            raise AssertionError("agent did not start listening; stdout:\n" + "\n".join(self.out.lines)
                                 + "\nstderr:\n" + "\n".join(self.err.lines))

    def __enter__(self):
        try:
            return self.start() if self._autostart else self
        except BaseException:
            self.close()
            raise

    def __exit__(self, *exc):
        self.close()
        return False

    def wait_exit(self, timeout=10):
        """The exit status, once the agent has ended (and its pipes are drained)."""
        code = self.proc.wait(timeout)
        self.out.join(5)
        self.err.join(5)
        return code

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=5):
        """SIGTERM, then SIGKILL when it does not end in time; returns the exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
            except ProcessLookupError:
                pass
        return self.proc.wait(5)

    def close(self):
        try:
            self.stop()
        finally:
            kill_marked(self.marker)
            if self.out:
                self.out.join(5)
                self.err.join(5)
            if self._own_root:
                shutil.rmtree(self.root, ignore_errors=True)

    # -- operator's view: log lines ------------------------------------------

    @property
    def records(self):
        return list(self.out.records)

    def mark(self):
        """A position in the log, for find_log/wait_for_log(since=...), after every line so far."""
        self.out.settle()
        return len(self.out.records)

    def find_log(self, level=None, target=None, message=None, prefix=None, since=0):
        """Records matching the given fields (message exact, or its start with prefix), once every
        line the agent has written so far is read."""
        if self.out:
            self.out.settle()
        return self._find_log(level, target, message, prefix, since)

    def _find_log(self, level=None, target=None, message=None, prefix=None, since=0):
        found = []
        for r in list(self.out.records)[since:]:
            if level is not None and r.level != level:
                continue
            if target is not None and r.target != target:
                continue
            if message is not None and r.message != message:
                continue
            if prefix is not None and not r.message.startswith(prefix):
                continue
            found.append(r)
        return found

    def wait_for_log(self, level=None, target=None, message=None, prefix=None, timeout=10, count=1, since=0):
        def enough():
            found = self._find_log(level, target, message, prefix, since)
            return found if len(found) >= count else None
        found = self.out.wait(enough, timeout)
        if not found or len(found) < count:
            raise AssertionError(f"no log line {level} {target}: {message or prefix!r} (x{count}); last lines:\n"
                                 + "\n".join(r.raw[:200] for r in self.records[-40:]))
        return found

    async def await_log(self, *args, **kw):
        """wait_for_log without holding up the event loop."""
        return await asyncio.to_thread(self.wait_for_log, *args, **kw)

    def log_tail(self, count=LOG_TAIL_LINES):
        """The agent's last log lines and its standard error, as a failing test shows them."""
        lines = self.out.lines[-count:] if self.out else []
        text = f"--- the agent's last {len(lines)} log lines (pid {getattr(self, 'pid', '?')}) ---\n"
        text += "".join(line + "\n" for line in lines)
        if self.err and self.err.lines:
            text += "--- its standard error ---\n" + "".join(line + "\n" for line in self.err.lines[-count:])
        return text

    def stderr_text(self):
        return "".join(line + "\n" for line in self.err.lines)

    # -- the stand-ins' argv log -------------------------------------------------

    def calls(self, tool=None):
        """argv of every stand-in run (of one tool when given), oldest first."""
        return self.standins.calls(tool) if self.standins else []

    def live_tools(self, tool):
        """argv of each stand-in of `tool` that this agent started and that still runs."""
        needle = f"{MARKER_ENV}={self.marker}".encode()
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or not _environ_has(pid, needle):
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = [a.decode("utf-8", "replace") for a in f.read().split(b"\0")[:-1]]
            except OSError:
                continue
            # A stand-in runs as "python3 <its link> args...".
            if len(argv) >= 2 and os.path.basename(argv[1]) == tool:
                found.append(argv[2:])
        return found

    def listings(self):
        """How many listings the device watchers have started (one idevice_id run each)."""
        return len(self.calls("idevice_id"))

    def tool_calls(self):
        """(tool, argv) of every stand-in run except the go-ios tunnel, oldest first."""
        if not self.standins:
            return []
        return [(c["tool"], c["argv"]) for c in sc.read_calls(self.standins.log_path)
                if c["rule"] != "tunnel"]

    # -- dashboard's view: tokens and connections -----------------------------------

    def token(self, **kw):
        kw.setdefault("secret", self.secret)
        return mint_token(**kw)

    async def connect(self, origin=None, **kw):
        kw.setdefault("open_timeout", 5)
        kw.setdefault("close_timeout", 5)
        kw.setdefault("compression", None)
        kw.setdefault("max_size", None)
        kw.setdefault("ping_interval", None)
        return await websockets.connect(WS_URL, origin=origin, **kw)

    async def authed(self, token=None, hide=WATCHER_EVENTS, **kw):
        """A connection after a successful "auth" (its "auth_ok" frame and log line seen).

        It is a Dashboard whose recv() skips the event frames of `hide` (the device
        watcher's, by default); hide=() gives every frame in order."""
        token = token or self.token()
        mark = self.mark()
        ws = Dashboard(await self.connect(**kw), hide)
        await ws.send(json.dumps({"type": "auth", "token": token}))
        text = await recv_text(ws)
        if text != '{"agent_version":"0.1.0","platform":"macos","type":"auth_ok"}':
            await ws.close()
            raise AssertionError(f"auth failed: {text}")
        tenant = jwt.decode(token, options={"verify_signature": False})["tenant_id"]
        await asyncio.to_thread(self.wait_for_log, "INFO", "zavrik_agent::ws_server",
                                f"Agent autenticato — tenant: {tenant}", since=mark)
        return ws

    async def settle(self, ws, timeout=10):
        """Frames (texts) that arrive before a barrier command's reply, once the agent has also
        logged the barrier, so every log line of the session's earlier frames is in place."""
        self._barriers += 1
        name = f"~barriera-{self._barriers}"
        mark = self.mark()
        await ws.send(json.dumps({"type": name}))
        reply = frame_text({"type": "error", "reason": f"unknown command: {name}"})
        frames = []
        while True:
            text = await recv_text(ws, timeout)
            if text == reply:
                break
            frames.append(text)
        await asyncio.to_thread(self.wait_for_log, "WARN", "zavrik_agent::ws_server",
                                f"Comando sconosciuto: {name}", since=mark, timeout=timeout)
        return frames

    async def first_cycle(self, mark, udids=()):
        """Waits until the watcher of a connection authenticated after mark has ended its first
        listing: each of udids announced (its INFO line), or, with none, the USB registry asked."""
        if udids:
            for udid in udids:
                await self.await_log("INFO", "zavrik_agent::ws_server", f"Hotplug: nuovo device iOS rilevato — {udid}",
                                     since=mark, timeout=30)
            return
        await asyncio.to_thread(wait_until, lambda: self.calls("ioreg"), 10)
        await asyncio.sleep(0.3)

    def lines_since(self, mark):
        """(level, target, message) an operator sees after mark: no DEBUG lines, no barriers."""
        return [r.key() for r in self.find_log(since=mark)
                if r.level != "DEBUG" and not r.message.startswith("Comando sconosciuto: ~barriera-")]


def mint_token(secret=DEFAULT_SECRET, algorithm="HS256", exp_in=3600, drop=(), sub="dashboard-user-7",
               tenant_id="tenant-officina-42", user_id="user-7", **extra):
    """A dashboard token (PyJWT) with the claims sub, tenant_id, user_id and exp.

    exp_in: seconds from now to the expiry (negative: already expired).
    drop: claims to leave out; extra: further claims (aud, nbf, iat...)."""
    claims = {"sub": sub, "tenant_id": tenant_id, "user_id": user_id, "exp": int(time.time()) + exp_in}
    claims.update(extra)
    for k in drop:
        claims.pop(k, None)
    return jwt.encode(claims, secret, algorithm=algorithm)


async def recv_text(ws, timeout=10):
    """The next text message, within the deadline."""
    msg = await asyncio.wait_for(ws.recv(), timeout)
    if not isinstance(msg, str):
        raise AssertionError(f"expected a text message, got {msg!r}")
    return msg


async def recv_frame(ws, timeout=10):
    """(parsed, text) of the next frame."""
    text = await recv_text(ws, timeout)
    return json.loads(text), text


async def send_frame(ws, obj):
    await ws.send(obj if isinstance(obj, str) else json.dumps(obj))


async def expect_closed(ws, timeout=5):
    """Wait for the end of the connection; returns the close code websockets saw."""
    try:
        msg = await asyncio.wait_for(ws.recv(), timeout)
        raise AssertionError(f"expected the connection to end, got a message {msg!r}")
    except websockets.ConnectionClosed:
        pass
    await asyncio.wait_for(ws.wait_closed(), timeout)
    return ws.close_code


async def pong_roundtrip(ws, timeout=10):
    """Send "ping" and return every frame up to and including the "pong" (as texts)."""
    await send_frame(ws, {"type": "ping"})
    texts = []
    while True:
        text = await recv_text(ws, timeout)
        texts.append(text)
        if text == '{"type":"pong"}':
            return texts


def raw_request(lines, host=f"127.0.0.1:{PORT}"):
    """Bytes of an HTTP request with these header lines."""
    return ("GET / HTTP/1.1\r\n" + f"Host: {host}\r\n" + "".join(l + "\r\n" for l in lines) + "\r\n").encode()


UPGRADE_HEADERS = [
    "Upgrade: websocket",
    "Connection: Upgrade",
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
    "Sec-WebSocket-Version: 13",
]


def raw_exchange(request, timeout=5):
    """Send request bytes on a fresh socket; every byte until the agent closes, and whether it did."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        s.sendall(request)
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return data, False
            except ConnectionResetError:
                return data, True
            if not chunk:
                return data, True
            data += chunk
        return data, False


def _environ_has(pid, needle):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return needle in f.read().split(b"\0")
    except OSError:
        return False


def kill_marked(marker):
    """SIGKILL every process whose environment carries this agent run's marker."""
    needle = f"{MARKER_ENV}={marker}".encode()
    me = os.getpid()
    for _ in range(3):
        pids = [int(p) for p in os.listdir("/proc") if p.isdigit() and int(p) != me and _environ_has(p, needle)]
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)


def run_async(coro):
    return asyncio.run(coro)


class SharedAgentCase(unittest.IsolatedAsyncioTestCase):
    """Test cases that share one agent, started once for the class."""

    agent_options = {}

    @classmethod
    def setUpClass(cls):
        cls.agent = Agent(**cls.agent_options)
        cls.agent.start()
        _shared_agents.append(cls.agent)

    @classmethod
    def tearDownClass(cls):
        _shared_agents.remove(cls.agent)
        cls.agent.close()


# A failing test's report ends with the tail of the log of each agent it ran (and of the agent
# its class shares), so that a failure on a loaded machine can be read without running it again.
_agents_of_this_test = []
_shared_agents = []


def _with_agent_logs(exc_info_to_string):
    def text(self, err, test):
        out = exc_info_to_string(self, err, test)
        for agent in dict.fromkeys(_shared_agents + _agents_of_this_test):
            out += "\n" + agent.log_tail()
        return out
    return text


def _forgetting_agents(start_test):
    def start(self, test):
        _agents_of_this_test.clear()
        return start_test(self, test)
    return start


unittest.TestResult._exc_info_to_string = _with_agent_logs(unittest.TestResult._exc_info_to_string)
unittest.TestResult.startTest = _forgetting_agents(unittest.TestResult.startTest)
