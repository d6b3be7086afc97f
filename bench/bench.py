#!/usr/bin/python3
"""The benchmarks' driver: each figure of the agent beside its floor, measured in the same run,
round by round, so that a machine busy with other work slows both alike.

Run through scripts/bench.sh, which builds the programs and runs this inside network and
process namespaces of its own (port 58211 is then free whatever else runs on the machine).

    bench.py --build-dir build [--rounds 5] [--idle-seconds 60] [--phones 1,10,50]

Prints one table and writes bench/results/LATEST.md with it and the machine's load.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PORT = 58211            # the agent's fixed port
ECHO_PORT = 58311       # the Beast echo server's
SECRET = "bench-secret"
TOOLS = ("idevice_id", "ideviceinfo", "ideviceinstaller", "idevicediagnostics", "ios")
IDEVICE_ID = ["idevice_id", "-l"]   # the first command of every listing, the watcher's included
SAMPLE_S = 0.05                     # the idle figures' sampling period
# How far from a tool call's logging the agent's wake-ups may still belong to that hotplug cycle.
# Measured at 50 ms sampling and load 8-13: every wake-up of a trivial cycle fell in the sampling
# interval in which its line was logged or in one of the two beside it. 300 ms leaves room for a
# busier machine and still leaves some 4 s of each 5 s pause to be counted.
CYCLE_MARGIN_S = 0.3


def token(secret=SECRET):
    """A dashboard token, HS256, valid for a day."""
    def b64(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
    head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = b64(json.dumps({"sub": "bench", "tenant_id": "bench", "user_id": "bench",
                           "exp": int(time.time()) + 86400}).encode())
    sig = b64(hmac.new(secret.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest())
    return f"{head}.{body}.{sig}"


def wait_port(port, proc, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} ended with {proc.returncode} before it listened")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.01)
    raise RuntimeError(f"nothing listens on {port}")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])   # utime, stime


def switches(pid):
    """Context switches of every thread of pid: each one is a thread going to sleep or woken."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def phone_udid(index):
    """The stand-in's phones' UDIDs (bench/phone_text.hpp)."""
    return f"00008110-{index:016X}"


def set_listed(path, phones):
    """How many phones the stand-in's `idevice_id -l` lists from now on; replaced whole, so a
    call never reads half a file."""
    with open(path + ".new", "w") as f:
        f.write(f"{phones}\n")
    os.replace(path + ".new", path)


class CallsLog:
    """The stand-ins' log of calls, read as it grows: one command line a line, words split by tabs."""

    def __init__(self, path):
        self.path = path
        self.truncate()

    def truncate(self):
        open(self.path, "w").close()   # the stand-ins append with O_APPEND: they go on at the new end
        self.offset, self.pending, self.unread = 0, b"", []

    def new_lines(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        *lines, self.pending = (self.pending + data).split(b"\n")
        got, self.unread = self.unread + [line.decode().split("\t") for line in lines], []
        return got

    def wait_for(self, words, timeout=60):
        """Reads on up to the next line that is words; returns the lines read, that one last.
        Lines read after it in the same pass are kept for the next read."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            lines = self.new_lines()
            for i, line in enumerate(lines):
                seen.append(line)
                if line == words:
                    self.unread = lines[i + 1:]
                    return seen
            if time.monotonic() > deadline:
                raise RuntimeError(f"no {' '.join(words)} in {self.path} within {timeout} s")
            time.sleep(0.002)


def check_listing(lines, phones):
    """A listing's own command lines, as recorded while the connection's watcher saw no phone:
    its `idevice_id -l`, then each phone's reads, one phone after another in the listed order,
    every phone read alike. Later `idevice_id -l` lines are the watcher's cycles, which found no
    phone and did nothing else: dropped. Any other line is some other task's work, which the
    floor must not replay: the run fails."""
    def foreign(why, line=None):
        shown = "\n".join("\t".join(l) for l in lines[:40])
        raise RuntimeError(f"the {phones}-phone listing's log holds foreign work ({why}"
                           + (f": {' '.join(line)}" if line else "") + f"); its first lines:\n{shown}")

    if not lines or lines[0] != IDEVICE_ID:
        foreign("it does not start with idevice_id -l")
    index = {phone_udid(i): i for i in range(phones)}
    body = [line for line in lines[1:] if line != IDEVICE_ID]
    groups = []   # [phone, [its lines with the UDID taken out]]
    for line in body:
        hits = {index[u] for u in (w.rsplit("=", 1)[-1] for w in line) if u in index}   # "-u U", "--udid=U"
        if len(hits) != 1:
            foreign("a line naming no phone, or several", line)
        phone = hits.pop()
        shape = [w.replace(phone_udid(phone), "UDID") for w in line]
        if groups and groups[-1][0] == phone:
            groups[-1][1].append(shape)
        else:
            groups.append([phone, [shape]])
    if [g[0] for g in groups] != list(range(phones)):
        foreign("the phones are not read once each, in order")
    for phone, shape in groups:
        if shape != groups[0][1]:
            foreign(f"phone {phone} is read otherwise than phone 0")
    return [IDEVICE_ID] + body


def wait_quiet(pid, timeout=5):
    """Until none of pid's threads has switched for 50 ms (or timeout): its own work is done."""
    deadline = time.monotonic() + timeout
    last = switches(pid)
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = switches(pid)
        if now == last:
            return
        last = now


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def machine_cpu():
    """(busy, total) jiffies of the whole machine."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]
    return sum(v) - idle, sum(v)


class Bench:
    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.ws_bench = os.path.join(build, "bench", "ws_bench")
        self.echo = os.path.join(build, "bench", "beast_echo")
        self.agent_bin = os.path.join(build, "zavrik-agent")
        self.tools = os.path.join(work, "tools")
        os.makedirs(self.tools, exist_ok=True)
        standin = os.path.join(build, "bench", "standin_tool")
        for name in TOOLS:
            os.symlink(standin, os.path.join(self.tools, name))
        self.token = token()
        # phones -> tool runs of an agent's first listing (its battery caches still empty), as
        # last recorded by listing()
        self.first_listing_runs = {}

    def env(self, phones, log, listed=None, separate_listings=False):
        home = os.path.join(self.work, "home")
        tmp = os.path.join(self.work, "tmp")
        os.makedirs(home, exist_ok=True)
        os.makedirs(tmp, exist_ok=True)
        env = {"PATH": f"{self.tools}:/usr/bin:/bin", "HOME": home, "TMPDIR": tmp, "LANG": "C.UTF-8",
               "AGENT_JWT_SECRET": SECRET, "ZAVRIK_BENCH_PHONES": str(phones), "ZAVRIK_BENCH_LOG": log}
        if listed:
            env["ZAVRIK_BENCH_LISTED_FILE"] = listed
        if separate_listings:
            env["ZAVRIK_TEST_SEPARATE_LISTINGS"] = "1"
        return env

    def tool(self, *args, env=None, stdin=None):
        out = subprocess.run([self.ws_bench, *map(str, args)], env=env, capture_output=True, text=True,
                             timeout=600, stdin=stdin)
        if out.returncode != 0:
            raise RuntimeError(f"ws_bench {args[0]}: {out.stderr.strip()}")
        return json.loads(out.stdout)

    def start_agent(self, phones=1, log=None, listed=None, separate_listings=False):
        log = log or os.path.join(self.work, "calls.log")
        out = open(os.path.join(self.work, "agent.log"), "ab")
        p = subprocess.Popen([self.agent_bin], env=self.env(phones, log, listed, separate_listings), stdout=out, stderr=out,
                             stdin=subprocess.DEVNULL)
        out.close()
        wait_port(PORT, p)
        return p, log

    def start_echo(self):
        p = subprocess.Popen([self.echo, str(ECHO_PORT)], stdin=subprocess.DEVNULL)
        wait_port(ECHO_PORT, p)
        return p

    # --- the figures of one round; each returns {name: (agent, floor)} ---------------------

    def round_trip(self, agent_first):
        # No phone listed: the dashboards' watchers then cycle without setting anything up, and
        # the frames measured are the only work.
        listed = os.path.join(self.work, "listed")
        set_listed(listed, 0)
        agent, _ = self.start_agent(listed=listed)
        echo = self.start_echo()
        try:
            runs = [("agent", lambda: self.tool("rtt", PORT, 20000, self.token)),
                    ("floor", lambda: self.tool("rtt", ECHO_PORT, 20000))]
            got = dict((k, f()) for k, f in (runs if agent_first else runs[::-1]))
            tcp = self.tool("tcp", 20000)
            pipe = [("agent", lambda: self.tool("pipeline", PORT, 64, 400, agent.pid, self.token)),
                    ("floor", lambda: self.tool("pipeline", ECHO_PORT, 64, 400, echo.pid))]
            piped = dict((k, f()) for k, f in (pipe if agent_first else pipe[::-1]))
        finally:
            stop(agent)
            stop(echo)
        return {
            "round trip p50 (µs)": (got["agent"]["p50_us"], got["floor"]["p50_us"]),
            "round trip p99 (µs)": (got["agent"]["p99_us"], got["floor"]["p99_us"]),
            "raw TCP round trip p50 (µs)": (got["agent"]["p50_us"], tcp["p50_us"]),
            "raw TCP round trip p99 (µs)": (got["agent"]["p99_us"], tcp["p99_us"]),
            "pipelined replies/s": (piped["agent"]["replies_per_s"], piped["floor"]["replies_per_s"]),
            "CPU per pipelined reply (µs)": (piped["agent"]["cpu_us_per_reply"], piped["floor"]["cpu_us_per_reply"]),
        }

    def listing(self, phones):
        # Every dashboard connection's watcher lists the phones at once and then every 5 s, and
        # sets up each phone it sees first. The stand-in's idevice_id therefore lists no phone
        # except while one of the cued listings below starts, so the watcher only ever runs
        # trivial cycles (one `idevice_id -l` each) and the log holds the listing's own work. A
        # watcher's cycle that comes while a long listing still runs would join it, see every
        # phone and set them all up: the test knob keeps the cycles' listings their own, which
        # list no phone, as before listings were shared.
        listed = os.path.join(self.work, "listed")
        set_listed(listed, 0)
        calls = CallsLog(os.path.join(self.work, f"calls-{phones}.log"))
        agent, _ = self.start_agent(phones, calls.path, listed, separate_listings=True)
        lister = None
        try:
            lister = subprocess.Popen([self.ws_bench, "list", str(PORT), self.token], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            if not lister.stdout.readline():
                raise RuntimeError("ws_bench list failed")
            calls.wait_for(IDEVICE_ID)   # the watcher's tools set-up, then its first, trivial cycle
            wait_quiet(agent.pid)

            def cued():
                """One listing of all the phones, with the log's lines from its cue to its answer."""
                set_listed(listed, phones)
                lister.stdin.write("\n")
                lister.stdin.flush()
                lines = calls.wait_for(IDEVICE_ID)   # the listing's own, read with all phones listed
                set_listed(listed, 0)
                answer = lister.stdout.readline()
                if not answer:
                    raise RuntimeError("ws_bench list failed")
                got = json.loads(answer)
                if got["items"] != phones:
                    raise RuntimeError(f"the listing gave {got['items']} phones, not {phones}")
                return got, check_listing(lines + calls.new_lines(), phones)

            _, first = cued()            # the first listing fills the battery caches
            self.first_listing_runs[phones] = len(first)
            # Cued just after a watcher cycle began, so that the next one is 5 s away.
            calls.wait_for(IDEVICE_ID)
            wait_quiet(agent.pid)
            calls.truncate()
            measured, lines = cued()
        finally:
            if lister:
                lister.stdin.close()
                lister.wait(10)
            stop(agent)
        recorded = os.path.join(self.work, f"listing-{phones}.log")
        with open(recorded, "w") as f:
            f.writelines("\t".join(line) + "\n" for line in lines)
        replayed = self.tool("replay", recorded, env=self.env(phones, os.path.join(self.work, "replay.log")))
        return {f"list_devices, {phones} phones (ms)": (measured["ms"], replayed["ms"])}

    def connect_runs(self, phones, dashboards):
        # A dashboard that connects sends "auth" and then "list_devices"; its watcher's first
        # cycle lists the phones too. Every tool process the agent starts from the first "auth"
        # to the last dashboard's first "devices" frame is counted (the tools set-up's two checks
        # per dashboard included), against the command lines of one listing of the same phones,
        # as a fresh agent's first listing runs them (its battery caches empty, as here).
        if phones not in self.first_listing_runs:
            self.listing(phones)
        listed = os.path.join(self.work, "listed")
        set_listed(listed, phones)
        calls = CallsLog(os.path.join(self.work, f"calls-connect-{dashboards}.log"))
        agent, _ = self.start_agent(phones, calls.path, listed)
        try:
            wait_quiet(agent.pid)   # the start-up's own tool runs (the go-ios tunnel) are done
            got = self.tool("connect", PORT, dashboards, self.token, calls.path)
        finally:
            stop(agent)
        if got["items"] != phones:
            raise RuntimeError(f"a dashboard's devices frame listed {got['items']} phones, not {phones}")
        name = "1 dashboard" if dashboards == 1 else f"{dashboards} dashboards at once"
        return {f"tool runs at connect, {name}, {phones} phones": (got["runs"], self.first_listing_runs[phones])}

    def exec_to_listening(self, agent_first):
        runs = [("agent", lambda: self.tool("listening", PORT, self.agent_bin, env=self.env(1, os.devnull))),
                ("floor", lambda: self.tool("listening", ECHO_PORT, self.echo, ECHO_PORT))]
        got = dict((k, f()["ms"]) for k, f in (runs if agent_first else runs[::-1]))
        return {"exec to listening (ms)": (got["agent"], got["floor"])}

    def idle(self, seconds):
        # Each dashboard's watcher lists the phones every 5 s: that is work, so besides the whole
        # window the agent's wake-ups are counted away from those cycles. The stand-in lists no
        # phone here, so each cycle is one `idevice_id -l` and sets nothing up.
        listed = os.path.join(self.work, "listed")
        set_listed(listed, 0)
        calls = CallsLog(os.path.join(self.work, "calls-idle.log"))
        agent, _ = self.start_agent(1, calls.path, listed)
        echo = self.start_echo()
        holders = []
        try:
            def hold(port, count, *tok):
                h = subprocess.Popen([self.ws_bench, "hold", str(port), str(count), *tok], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
                holders.append(h)
                if not h.stdout.readline():
                    raise RuntimeError("ws_bench hold failed")
                return h

            one = hold(PORT, 1, self.token)
            hold(ECHO_PORT, 1)
            # The first second lets the connection's set-up finish; the samples go on a second
            # past the window, so that a cycle at either edge is seen whole.
            samples = sample_idle(agent.pid, echo.pid, calls.path, seconds + 2)
            rss1 = (rss_kib(agent.pid), rss_kib(echo.pid))
            one.stdin.close()
            hold(PORT, 20, self.token)
            hold(ECHO_PORT, 20)
            time.sleep(1)
            rss20 = (rss_kib(agent.pid), rss_kib(echo.pid))
        finally:
            for h in holders:
                if h.stdin and not h.stdin.closed:
                    h.stdin.close()
                h.wait(10)
            stop(agent)
            stop(echo)
        t0 = samples[0].t
        window = [x for x in samples if t0 + 1 <= x.t <= t0 + 1 + seconds + SAMPLE_S / 2]
        first, last = window[0], window[-1]
        with open(calls.path, "rb") as f:
            f.seek(first.log_size)
            logged = [line.split(b"\t") for line in f.read(last.log_size - first.log_size).splitlines()]
        cycles = sum(1 for line in logged if line == [w.encode() for w in IDEVICE_ID])
        outside = wakeups_outside_cycles(samples, first.t, last.t, CYCLE_MARGIN_S)
        whole = (last.agent_switches - first.agent_switches, last.echo_switches - first.echo_switches)
        tick_ms = 1000 / os.sysconf("SC_CLK_TCK")
        return {
            f"idle CPU, 1 dashboard, {seconds} s (ms)": ((last.agent_cpu - first.agent_cpu) * tick_ms,
                                                         (last.echo_cpu - first.echo_cpu) * tick_ms),
            f"idle wakeups, 1 dashboard, {seconds} s": whole,
            f"idle wakeups outside hotplug cycles, 1 dashboard, {seconds} s": outside,
            f"hotplug cycles, 1 dashboard, {seconds} s": (cycles, None),
            "agent wakeups per hotplug cycle": ((whole[0] - outside[0]) / cycles if cycles else None, None),
            "RSS, 1 dashboard (MiB)": (rss1[0] / 1024, rss1[1] / 1024),
            "RSS, 20 dashboards (MiB)": (rss20[0] / 1024, rss20[1] / 1024),
        }

    def micro(self):
        out = subprocess.run([os.path.join(self.build, "bench", "micro_bench"), "--benchmark_format=json",
                              "--benchmark_min_time=0.2"], capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            raise RuntimeError(f"micro_bench: {out.stderr.strip()}")
        return {f"micro: {b['name']} (ns)": (b["real_time"], None) for b in json.loads(out.stdout)["benchmarks"]}


class Sample:
    """One look at the agent and the echo server during the idle figures."""
    __slots__ = ("t", "agent_switches", "echo_switches", "agent_cpu", "echo_cpu", "log_size")

    def __init__(self, agent_pid, echo_pid, log):
        self.t = time.monotonic()
        self.agent_switches, self.echo_switches = switches(agent_pid), switches(echo_pid)
        self.agent_cpu, self.echo_cpu = cpu_ticks(agent_pid), cpu_ticks(echo_pid)
        self.log_size = os.path.getsize(log)


def sample_idle(agent_pid, echo_pid, log, seconds):
    """Samples every SAMPLE_S for seconds, on a fixed schedule (a late sample does not shift the rest)."""
    start = time.monotonic()
    samples = []
    for k in range(int(round(seconds / SAMPLE_S)) + 1):
        time.sleep(max(0.0, start + k * SAMPLE_S - time.monotonic()))
        samples.append(Sample(agent_pid, echo_pid, log))
    return samples


def wakeups_outside_cycles(samples, begin, end, margin):
    """(agent, echo) switches in the sampling intervals within [begin, end] that lie more than
    margin away from every interval in which the calls log grew (a tool call of a cycle)."""
    pairs = list(zip(samples, samples[1:]))
    busy = [(a.t, b.t) for a, b in pairs if b.log_size != a.log_size]
    agent = echo = 0
    for a, b in pairs:
        if a.t < begin or b.t > end:
            continue
        if any(a.t < d + margin and b.t > c - margin for c, d in busy):
            continue
        agent += b.agent_switches - a.agent_switches
        echo += b.echo_switches - a.echo_switches
    return agent, echo


TARGETS = {
    "round trip p50 (µs)": ("≤ 1.2×", lambda r: r <= 1.2),
    "round trip p99 (µs)": ("≤ 1.5×", lambda r: r <= 1.5),
    "pipelined replies/s": ("≥ 0.7×", lambda r: r >= 0.7),
    "list_devices, 50 phones (ms)": ("≤ 1.08×", lambda r: r <= 1.08),
    "exec to listening (ms)": ("≤ 5×", lambda r: r <= 5),
    "tool runs at connect, 1 dashboard, 10 phones": ("≤ 1.1×", lambda r: r <= 1.1),
    "tool runs at connect, 3 dashboards at once, 10 phones": ("≤ 1.1×", lambda r: r <= 1.1),
}
FLOOR_NAMES = {
    "raw TCP": "raw TCP ping-pong", "list_devices": "replay of its command lines", "micro": "",
    "hotplug cycles": "", "agent wakeups per": "", "tool runs at connect": "one listing's tool runs",
}


def floor_name(figure):
    for prefix, name in FLOOR_NAMES.items():
        if figure.startswith(prefix):
            return name
    return "Beast echo"


def fmt(v):
    if v is None:
        return "—"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def table(results, rounds):
    rows = [("figure", "agent", "floor", "floor is", "ratio (median)", f"ratio spread, {rounds} rounds", "target", "")]
    for name, pairs in results.items():
        agents = [a for a, _ in pairs if a is not None]
        floors = [f for _, f in pairs if f is not None]
        ratios = [a / f for a, f in pairs if f]
        target, check = TARGETS.get(name, ("", None))
        if name.startswith("idle wakeups outside"):
            target, check = "no wakeups without work", None
        ratio = statistics.median(ratios) if ratios else None
        verdict = ""
        if check and ratio is not None:
            verdict = "ok" if check(ratio) else "MISSED"
        elif name.startswith("idle wakeups outside"):
            verdict = "ok" if statistics.median(agents) == 0 else "MISSED"
        rows.append((name, fmt(statistics.median(agents)) if agents else "—",
                     fmt(statistics.median(floors)) if floors else "—", floor_name(name), f"{ratio:.2f}×" if ratio is not None else "—",
                     f"{min(ratios):.2f}–{max(ratios):.2f}" if ratios else "—", target, verdict))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines = []
    for i, r in enumerate(rows):
        lines.append("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
        if i == 0:
            lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--phones", default="1,10,50")
    ap.add_argument("--results", default=os.path.join(HERE, "results", "LATEST.md"))
    args = ap.parse_args()
    phones = [int(p) for p in args.phones.split(",")]

    work = tempfile.mkdtemp(prefix="zavrik-bench-")
    bench = Bench(os.path.abspath(args.build_dir), work)
    results = {}
    loads, busy = [], []
    started = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
    try:
        for r in range(args.rounds):
            m0 = machine_cpu()
            loads.append(os.getloadavg())
            agent_first = r % 2 == 0   # alternate the order, so neither side always runs first
            figures = {}
            figures.update(bench.round_trip(agent_first))
            for n in phones:
                figures.update(bench.listing(n))
            for dashboards in (1, 3):
                figures.update(bench.connect_runs(10, dashboards))
            figures.update(bench.exec_to_listening(agent_first))
            figures.update(bench.micro())
            figures.update(bench.idle(args.idle_seconds))
            m1 = machine_cpu()
            busy.append(100 * (m1[0] - m0[0]) / max(1, m1[1] - m0[1]))
            for k, v in figures.items():
                results.setdefault(k, []).append(v)
            print(f"round {r + 1}/{args.rounds} done: load {loads[-1][0]:.1f}, machine busy {busy[-1]:.0f} %",
                  file=sys.stderr, flush=True)
        loads.append(os.getloadavg())
    finally:
        shutil.rmtree(work, ignore_errors=True)

    text = table(results, args.rounds)
    load_text = (f"{os.cpu_count()} processors. 1-minute load average at each round's start and at the end: "
                 + ", ".join(f"{l[0]:.1f}" for l in loads)
                 + f". Whole-machine CPU busy during each round: " + ", ".join(f"{b:.0f} %" for b in busy) + ".")
    print(text)
    print()
    print("Machine load: " + load_text)
    os.makedirs(os.path.dirname(args.results), exist_ok=True)
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    with open(args.results, "w") as f:
        f.write(f"# Benchmarks, {started}\n\nCommit {commit}; {args.rounds} rounds, interleaved; "
                f"figures are medians, each ratio is agent / floor within one round.\n\n")
        f.write(text + "\n\n## Machine load\n\n" + load_text + "\n")


if __name__ == "__main__":
    main()
