"""A hostile local process against the endpoint: each attack fails on its own connections, and a
fresh dashboard then authenticates and gets "pong"."""

import asyncio
import base64
import json
import os
import resource
import socket
import time
import unittest

import websockets

from agent_harness import (PORT, TEST_UPGRADE_DEADLINE_ENV, UPGRADE_HEADERS, Agent, expect_closed, pong_roundtrip,
                           raw_request, recv_text, send_frame)

TARGET = "zavrik_agent::ws_server"
AUTH_OK = '{"agent_version":"0.1.0","platform":"macos","type":"auth_ok"}'
AUTH_ERROR = '{"reason":"invalid_token","type":"auth_error"}'


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


async def fresh_dashboard_gets_pong(test, agent, timeout=10):
    """A new dashboard authenticates and gets "pong" (retrying the connect while the agent recovers)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            ws = await agent.authed()
            break
        except (OSError, asyncio.TimeoutError) as e:
            if time.monotonic() >= deadline:
                test.fail(f"no dashboard could connect: {e!r}")
            await asyncio.sleep(0.2)
    test.assertEqual(await pong_roundtrip(ws), ['{"type":"pong"}'])
    await ws.close()


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Abuse(unittest.IsolatedAsyncioTestCase):
    async def test_soft_descriptor_limit_is_raised_to_the_hard_one_at_start(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard <= 256:
            self.skipTest(f"the hard limit here is only {hard}")
        agent = Agent(autostart=False)
        # The agent inherits macOS's default soft limit of 256 from this process for a moment.
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
        try:
            agent.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        with agent:
            self.assertEqual(resource.prlimit(agent.pid, resource.RLIMIT_NOFILE), (hard, hard))
            await fresh_dashboard_gets_pong(self, agent)

    async def test_deeply_nested_alg_gets_auth_error(self):
        # An 800 KB header, far inside every message limit; writing it back out recursed once per level.
        depth = 300_000
        header = b'{"alg":' + b"[" * depth + b"]" * depth + b"}"
        payload = b64url(json.dumps({"sub": "s", "tenant_id": "t", "user_id": "u", "exp": int(time.time()) + 3600})
                         .encode())
        token = f"{b64url(header)}.{payload}.{b64url(b'x' * 32)}"
        with Agent() as agent:
            ws = await agent.connect()
            await send_frame(ws, {"type": "auth", "token": token})
            self.assertEqual(await recv_text(ws), AUTH_ERROR)
            self.assertEqual(await expect_closed(ws), 1005)
            self.assertTrue(agent.running())
            await fresh_dashboard_gets_pong(self, agent)

    async def test_idle_sockets_past_the_descriptor_limit_then_closed(self):
        env = {}
        if "UBSAN_OPTIONS" in os.environ:
            # UBSan probes memory through a pipe before it trusts a vptr; out of descriptors the
            # probe fails and it reports a fault that is not there. Here only, such a report does
            # not stop the agent (ASan's reports still do).
            env["UBSAN_OPTIONS"] = os.environ["UBSAN_OPTIONS"] + ":halt_on_error=0"
        with Agent(env=env) as agent:
            # Room for a dozen connections more than the agent holds now, then twice as many idle sockets.
            limit = open_descriptors(agent.pid) + 12
            resource.prlimit(agent.pid, resource.RLIMIT_NOFILE, (limit, limit))
            idle = []
            try:
                for _ in range(24):
                    idle.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
                await agent.await_log("WARN", TARGET, prefix="Accettazione connessione non riuscita (Too many open files)")
            finally:
                for s in idle:
                    s.close()
            self.assertTrue(agent.running())
            await fresh_dashboard_gets_pong(self, agent)

    async def test_upgrade_request_a_byte_at_a_time_is_dropped_at_the_deadline(self):
        request = raw_request(UPGRADE_HEADERS)
        with Agent(env={TEST_UPGRADE_DEADLINE_ENV: "500"}) as agent:
            mark = agent.mark()
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
                s.settimeout(0.05)
                received, closed, sent = b"", False, 0
                started = time.monotonic()
                # One byte every 50 ms: the request would need seconds; the deadline ends it first.
                for byte in request[:-1]:
                    try:
                        s.sendall(bytes([byte]))
                        sent += 1
                        chunk = s.recv(4096)
                    except socket.timeout:
                        continue
                    except (BrokenPipeError, ConnectionResetError):
                        closed = True
                        break
                    if not chunk:
                        closed = True
                        break
                    received += chunk
                self.assertTrue(closed, "the agent kept the stalled handshake open")
                self.assertEqual(received, b"")
                self.assertLess(sent, len(request) - 1)
                self.assertLess(time.monotonic() - started, 10)
            await agent.await_log("ERROR", TARGET, "Errore handshake WebSocket: The socket was closed due to a timeout",
                                  since=mark)
            await fresh_dashboard_gets_pong(self, agent)

    async def test_large_message_before_auth_is_dropped_unparsed(self):
        with Agent() as agent:
            ws = await agent.connect()
            # A valid "auth" padded past 1 MiB counts for nothing, nor does a text of 8 MiB of arrays.
            await send_frame(ws, json.dumps({"type": "auth", "token": agent.token(), "pad": "x" * (1 << 20)}))
            await send_frame(ws, "[" + "[]," * ((8 << 20) // 3) + "[]]")
            # The connection stays, and the first reply is to the plain "auth" that follows.
            await send_frame(ws, {"type": "auth", "token": agent.token()})
            self.assertEqual(await recv_text(ws), AUTH_OK)
            # After "auth_ok" the 64 MiB limit stands: a padded "ping" of 2 MiB is answered.
            await send_frame(ws, json.dumps({"type": "ping", "pad": "x" * (2 << 20)}))
            self.assertEqual(await recv_text(ws), '{"type":"pong"}')
            await ws.close()
            await fresh_dashboard_gets_pong(self, agent)

    async def test_a_frame_over_16_mib_ends_the_session(self):
        def ping_of(size):
            text = json.dumps({"type": "ping", "pad": ""})
            return json.dumps({"type": "ping", "pad": "x" * (size - len(text))})

        def in_frames(text, frame):
            return [text[i:i + frame] for i in range(0, len(text), frame)]

        async def refused(ws, message):
            """The close code, once the agent has ended the connection over `message`."""
            try:
                await ws.send(message)
            except websockets.ConnectionClosed:
                pass  # refused at the frame's header, before the client had sent it all
            return await expect_closed(ws, 30)

        with Agent() as agent:
            ws = await agent.authed()
            # A frame of 16 MiB, and a message of 48 MiB in frames of 16 MiB, are taken.
            await send_frame(ws, ping_of(16 << 20))
            self.assertEqual(await recv_text(ws, 30), '{"type":"pong"}')
            await ws.send(in_frames(ping_of(48 << 20), 16 << 20))
            self.assertEqual(await recv_text(ws, 30), '{"type":"pong"}')
            # One byte more in one frame is a read error, and the session ends.
            mark = agent.mark()
            self.assertEqual(await refused(ws, ping_of((16 << 20) + 1)), 1009)
            await agent.await_log("WARN", TARGET, prefix="Errore ricezione messaggio: ", since=mark)
            # So does a message over 64 MiB, whatever its frames.
            ws = await agent.authed()
            mark = agent.mark()
            self.assertEqual(await refused(ws, in_frames(ping_of((64 << 20) + 1), 16 << 20)), 1009)
            await agent.await_log("WARN", TARGET, prefix="Errore ricezione messaggio: ", since=mark)
            await fresh_dashboard_gets_pong(self, agent)


if __name__ == "__main__":
    unittest.main()
