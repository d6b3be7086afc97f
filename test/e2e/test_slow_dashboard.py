"""A dashboard that authenticates and then stops reading: its queue fills, yet another
dashboard's on-phone test on the same phone still gets its result and its watcher still sees
the phone go and come back; after the (shortened) bound the silent one is closed."""

import asyncio
import base64
import json
import os
import socket
import struct
import sys
import threading
import time
import unittest

from agent_harness import FIXTURES, PORT, Agent, frame_text, recv_frame, sc, send_frame, wait_until

sys.path.insert(0, FIXTURES)

from companion_app.companion_app import running_companion_app  # noqa: E402

UDID = "00008110-001A2B3C4D5E601E"
WS = "zavrik_agent::ws_server"
SLOW_CONSUMER_ENV = "ZAVRIK_TEST_SLOW_CONSUMER_MS"
BOUND_MS = 10000
SLOW_PREFIX = "Connessione 127.0.0.1:"


def client_frame(text, opcode=0x1):
    """One masked client frame. A zero masking key leaves the payload as it is, which spares
    masking megabytes in Python; the server cannot tell it from any other key."""
    payload = text.encode()
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    return head + b"\0\0\0\0" + payload


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def read_server_frame(sock):
    b0, b1 = read_exactly(sock, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", read_exactly(sock, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", read_exactly(sock, 8))[0]
    return read_exactly(sock, n).decode()


class SilentDashboard:
    """A raw WebSocket client with a tiny receive buffer: it upgrades, authenticates, reads its
    "auth_ok" and then never reads again."""

    def __init__(self, token):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", PORT))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        response = b""
        while b"\r\n\r\n" not in response:
            response += read_exactly(self.sock, 1)
        assert response.startswith(b"HTTP/1.1 101"), response
        self.sock.sendall(client_frame(json.dumps({"type": "auth", "token": token})))
        assert json.loads(read_server_frame(self.sock))["type"] == "auth_ok"
        self.writer = None

    def send_in_background(self, texts):
        """Sends the frames from a thread: the agent stops reading them once the queue is full."""
        data = b"".join(client_frame(t) for t in texts)

        def push():
            try:
                self.sock.settimeout(None)
                self.sock.sendall(data)
            except OSError:
                pass  # the agent closed the connection

        self.writer = threading.Thread(target=push, daemon=True)
        self.writer.start()

    def closed_by_agent(self, timeout):
        """Reads through what the agent had sent until the end of the stream or a reset."""
        self.sock.settimeout(timeout)
        try:
            while self.sock.recv(1 << 16):
                pass
            return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def phone_rules(udid, app):
    return (sc.developer_mode_state(udid, True) + sc.companion_installed(udid, True) + sc.companion_launch(udid)
            + sc.iproxy_forward(app.address, udid) + sc.Phone(udid=udid, companion_installed=True).rules())


async def next_of(ws, kinds, timeout):
    """The next frame whose type is one of kinds, parsed; others are skipped."""
    deadline = time.monotonic() + timeout
    while True:
        obj, text = await recv_frame(ws, max(0.1, deadline - time.monotonic()))
        assert text == frame_text(obj), text
        if obj["type"] in kinds:
            return obj


class SlowDashboard(unittest.IsolatedAsyncioTestCase):
    async def test_a_dashboard_that_stops_reading_holds_no_phone_and_is_closed_after_the_bound(self):
        held = [{"sleep_ms": 2500}, {"send": {"type": "test_result", "test_code": "$code", "status": "pass",
                                               "raw": {"source": "companion"}}}]
        with running_companion_app({"tests": {"buttons": held}}) as app, \
                Agent(sc.scenario(sc.device_list([UDID]), phone_rules(UDID, app)),
                      env={SLOW_CONSUMER_ENV: str(BOUND_MS)}) as agent:
            b = await agent.authed(hide=())
            self.assertEqual((await next_of(b, {"device_connected"}, 30))["udid"], UDID)
            # The companion set-up of the watchers has linked the phone.
            await agent.await_log("INFO", WS, f"Companion auto-connessa per {UDID}", timeout=30)

            a = await asyncio.to_thread(SilentDashboard, agent.token())
            # A's on-phone test, then replies enough to fill the socket and the 256-frame queue:
            # "install_error" repeats a long device_udid and logs nothing; pings fill the rest.
            filler = [json.dumps({"type": "install_app", "device_udid": "x" * (256 << 10)})] * 24
            filler += [json.dumps({"type": "ping"})] * 400
            a.send_in_background([json.dumps({"type": "run_test", "udid": UDID, "test_code": "buttons"})] + filler)
            asked = await asyncio.to_thread(wait_until, lambda: app.received(), 15)
            self.assertTrue(asked, "A's test never reached the app")

            # B's test on the same phone waits for A's, then runs: A's result must not keep the
            # phone while it waits for room in A's full queue.
            await send_frame(b, {"type": "run_test", "udid": UDID, "test_code": "vibration"})
            result = await next_of(b, {"test_result"}, 15)
            self.assertEqual(result, {"type": "test_result", "udid": UDID, "test_code": "vibration",
                                      "status": "pass", "raw": {"source": "companion"}})
            self.assertEqual([m["test_code"] for _, m in app.received()], ["buttons", "vibration"])
            self.assertEqual(agent.find_log("WARN", WS, prefix=SLOW_PREFIX), [],
                             "B's result must not wait for A to be closed")

            # Unplugged and plugged back: B's watcher tidies the slot and announces it again.
            agent.write_scenario(sc.scenario(sc.device_list([]), phone_rules(UDID, app)))
            self.assertEqual(await next_of(b, {"device_disconnected"}, 15), {"type": "device_disconnected",
                                                                              "udid": UDID})
            agent.write_scenario(sc.scenario(sc.device_list([UDID]), phone_rules(UDID, app)))
            self.assertEqual((await next_of(b, {"device_connected"}, 15))["udid"], UDID)

            # A is closed once its queue has stayed full for the bound: one WARN line.
            lines = await asyncio.to_thread(agent.wait_for_log, "WARN", WS, prefix=SLOW_PREFIX,
                                            timeout=BOUND_MS / 1000 + 10)
            self.assertTrue(lines, "the silent dashboard was never closed")
            self.assertTrue(await asyncio.to_thread(a.closed_by_agent, 10))
            records = agent.find_log("WARN", WS, prefix=SLOW_PREFIX)
            self.assertEqual(len(records), 1)
            self.assertTrue(records[0].message.endswith(f"la sua coda è piena da {BOUND_MS} ms"), records[0].message)
            self.assertEqual(agent.find_log("WARN", WS, prefix="writer_task: "), [])
            self.assertEqual(agent.find_log("WARN", WS, prefix="Errore ricezione messaggio"), [])
            a.close()

            # B is served as before.
            await send_frame(b, {"type": "ping"})
            self.assertEqual(await next_of(b, {"pong"}, 10), {"type": "pong"})
            await b.close()


if __name__ == "__main__":
    unittest.main()
