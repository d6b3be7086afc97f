"""A real browser as the dashboard: Debian's headless Chromium, driven over the DevTools protocol.

A page served from the dashboard's origin (http://localhost:5173) opens the agent's WebSocket,
authenticates with a PyJWT token, asks for "ping", "list_devices" and an unknown command, and
closes. The same page served from an origin the agent does not allow never gets a connection.
The page servers run in this process, so inside the test's own network namespace.
"""

import asyncio
import http.server
import itertools
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

from agent_harness import Agent, PORT

DASHBOARD_PORT = 5173  # the dashboard's own origin, allowed by default
OTHER_PORT = 3000      # an origin the agent does not allow
TARGET = "zavrik_agent::ws_server"
UNKNOWN = "comando_inesistente"

# The page keeps every event of its connection in order; window.__result is set once it closes.
PAGE = """<!doctype html>
<meta charset="utf-8">
<title>Zavrik dashboard</title>
<script>
const events = [];
const token = decodeURIComponent(location.hash.slice("#token=".length));
const after = ["ping", "list_devices", "%s"];
const ws = new WebSocket("ws://127.0.0.1:%d");
ws.onopen = () => {
  events.push("open");
  ws.send(JSON.stringify({type: "auth", token: token}));
};
ws.onmessage = (e) => {
  events.push("message " + e.data);
  if (after.length) ws.send(JSON.stringify({type: after.shift()}));
  else ws.close(1000, "fine");
};
ws.onerror = () => events.push("error");
ws.onclose = (e) => {
  events.push("close " + e.code + " " + (e.wasClean ? "clean" : "unclean"));
  window.__result = events;
};
</script>
""" % (UNKNOWN, PORT)

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--remote-debugging-port=0"]


class PageServer:
    """The page over plain HTTP on 127.0.0.1:PORT, from a thread of this process."""

    def __init__(self, port):
        class handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = PAGE.encode()
                self.send_response(200 if self.path == "/" else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


class Chromium:
    """A headless Chromium with a fresh profile; its DevTools endpoint is read from the profile."""

    def __init__(self):
        binary = shutil.which("chromium")
        if binary is None:
            raise AssertionError("chromium is not installed (scripts/setup.sh installs it)")
        self.profile = tempfile.mkdtemp(prefix="zavrik-chromium-")
        self.output = open(os.path.join(self.profile, "output.txt"), "wb")
        self.proc = subprocess.Popen([binary, *CHROMIUM_FLAGS, f"--user-data-dir={self.profile}", "about:blank"],
                                     stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        active = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 60
        while True:
            try:
                with open(active) as f:
                    port, path = f.read().split()[:2]
                break
            except (OSError, ValueError):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.close()
                    raise AssertionError("chromium did not start its DevTools endpoint:\n" + self.log())
                time.sleep(0.1)
        self.url = f"ws://127.0.0.1:{port}{path}"

    def log(self):
        with open(os.path.join(self.profile, "output.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")[-4000:]

    def close(self):
        if self.proc.poll() is None:
            # The browser leads a process group of its own; its helpers go with it.
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        self.output.close()
        shutil.rmtree(self.profile, ignore_errors=True)


class DevTools:
    """Just enough of the DevTools protocol: commands on the browser or an attached page."""

    def __init__(self, ws):
        self.ws = ws
        self.ids = itertools.count(1)
        self.pending = {}
        self.reader = asyncio.ensure_future(self._read())

    @classmethod
    async def connect(cls, url):
        return cls(await websockets.connect(url, max_size=None, ping_interval=None, open_timeout=10))

    async def _read(self):
        async for text in self.ws:
            msg = json.loads(text)
            future = self.pending.pop(msg.get("id"), None)  # events carry no id
            if future and not future.done():
                future.set_result(msg)

    async def call(self, method, session=None, timeout=20, **params):
        msg_id = next(self.ids)
        future = asyncio.get_running_loop().create_future()
        self.pending[msg_id] = future
        msg = {"id": msg_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        await self.ws.send(json.dumps(msg))
        reply = await asyncio.wait_for(future, timeout)
        if "error" in reply:
            raise AssertionError(f"{method}: {reply['error']}")
        return reply["result"]

    async def close(self):
        self.reader.cancel()
        await self.ws.close()

    async def page_result(self, url, timeout=30):
        """Opens url in a new tab and returns its window.__result once the page has set it."""
        target = (await self.call("Target.createTarget", url=url))["targetId"]
        try:
            session = (await self.call("Target.attachToTarget", targetId=target, flatten=True))["sessionId"]
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                value = (await self.call("Runtime.evaluate", session,
                                         expression="window.__result ? JSON.stringify(window.__result) : ''",
                                         returnByValue=True))["result"].get("value")
                if value:
                    return json.loads(value)
                await asyncio.sleep(0.1)
            raise AssertionError(f"the page at {url} did not finish in {timeout} s")
        finally:
            await self.call("Target.closeTarget", targetId=target)


class BrowserDashboard(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.pages = [PageServer(DASHBOARD_PORT), PageServer(OTHER_PORT)]
        cls.agent = Agent()
        cls.agent.start()
        cls.browser = Chromium()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.agent.close()
        for p in cls.pages:
            p.close()

    async def asyncSetUp(self):
        self.devtools = await DevTools.connect(self.browser.url)

    async def asyncTearDown(self):
        await self.devtools.close()

    async def test_page_on_the_dashboard_origin_authenticates_and_talks(self):
        mark = self.agent.mark()
        token = self.agent.token(tenant_id="tenant-browser")
        events = await self.devtools.page_result(f"http://localhost:{DASHBOARD_PORT}/#token={token}")
        self.assertEqual(events, [
            "open",
            'message {"agent_version":"0.1.0","platform":"macos","type":"auth_ok"}',
            'message {"type":"pong"}',
            'message {"items":[],"type":"devices"}',
            f'message {{"reason":"unknown command: {UNKNOWN}","type":"error"}}',
            "close 1000 clean",
        ], self.browser.log())
        self.agent.wait_for_log("INFO", TARGET, "Agent autenticato — tenant: tenant-browser", since=mark)
        self.agent.wait_for_log("WARN", TARGET, f"Comando sconosciuto: {UNKNOWN}", since=mark)
        # A clean close is no error for the agent.
        self.assertEqual(self.agent.find_log("ERROR", since=mark), [])
        self.assertEqual(self.agent.find_log("WARN", TARGET, prefix="Errore", since=mark), [])

    async def test_same_page_from_another_origin_is_refused(self):
        mark = self.agent.mark()
        events = await self.devtools.page_result(f"http://localhost:{OTHER_PORT}/#token={self.agent.token()}")
        self.assertEqual(events, ["error", "close 1006 unclean"], self.browser.log())
        self.agent.wait_for_log("WARN", TARGET, f"Handshake WS rifiutato: origin non consentito http://localhost:{OTHER_PORT}",
                                since=mark)
        self.assertEqual(self.agent.find_log("INFO", TARGET, prefix="Agent autenticato", since=mark), [])


if __name__ == "__main__":
    unittest.main()
