"""The way in: the origin rule of the opening handshake and the dashboard token."""

import base64
import hashlib
import json
import time
import unittest

from agent_harness import (SharedAgentCase, UPGRADE_HEADERS, Agent, expect_closed, mint_token, pong_roundtrip, raw_exchange,
                           raw_request, recv_text)

REJECTED_RESPONSE = b"HTTP/1.1 403 Forbidden\r\n\r\norigin not allowed"
AUTH_ERROR = '{"reason":"invalid_token","type":"auth_error"}'
AUTH_OK = '{"agent_version":"0.1.0","platform":"macos","type":"auth_ok"}'
TARGET = "zavrik_agent::ws_server"


def accept_value(key="dGhlIHNhbXBsZSBub25jZQ=="):
    digest = hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
    return base64.b64encode(digest).decode()


class OriginRule(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        # Spaces and empty pieces around the two added origins; the second keeps its "/".
        cls.agent = Agent(env={"AGENT_ALLOWED_ORIGINS": "  https://dash.officina.it , ,http://10.0.0.5:8080/ ,, "})
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()

    async def test_allowed_origins_get_a_working_connection(self):
        for origin in (None, "http://localhost:5173", "http://127.0.0.1:5173", "http://localhost:4173",
                       "http://127.0.0.1:4173", "https://dash.officina.it", "http://10.0.0.5:8080/"):
            with self.subTest(origin=origin):
                mark = self.agent.mark()
                ws = await self.agent.authed(origin=origin)
                self.assertEqual(await pong_roundtrip(ws), ['{"type":"pong"}'])
                await ws.close()
                self.assertEqual(self.agent.find_log("WARN", since=mark), [])

    def test_success_response_is_the_plain_upgrade(self):
        mark = self.agent.mark()
        data, closed = raw_exchange(raw_request(UPGRADE_HEADERS + ["Origin: http://localhost:5173"]), timeout=1)
        # Leaving without a Close frame is a read error for the session.
        self.agent.wait_for_log("WARN", TARGET, "Errore ricezione messaggio: End of file", since=mark)
        head = data.split(b"\r\n\r\n")[0].decode().split("\r\n")
        self.assertEqual(head[0], "HTTP/1.1 101 Switching Protocols")
        headers = {h.split(": ", 1)[0].lower(): h.split(": ", 1)[1] for h in head[1:]}
        self.assertEqual(headers["upgrade"].lower(), "websocket")
        self.assertEqual(headers["connection"].lower(), "upgrade")
        self.assertEqual(headers["sec-websocket-accept"], accept_value())
        self.assertNotIn("sec-websocket-protocol", headers)
        self.assertNotIn("sec-websocket-extensions", headers)

    def test_origin_with_bytes_beyond_ascii_counts_as_absent(self):
        request = raw_request(UPGRADE_HEADERS).replace(b"\r\n\r\n", "\r\nOrigin: http://officina-è.it\r\n\r\n".encode())
        mark = self.agent.mark()
        data, _ = raw_exchange(request, timeout=1)
        self.assertTrue(data.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), data)
        self.agent.wait_for_log("WARN", TARGET, "Errore ricezione messaggio: End of file", since=mark)
        self.assertEqual(self.agent.find_log(prefix="Handshake WS rifiutato", since=mark), [])

    def test_other_origins_get_the_403_and_the_socket_closed(self):
        for origin in ("http://LOCALHOST:5173", "http://localhost:5173/", "http://localhost", "https://localhost:5173",
                       "https://dash.officina.it/", "http://10.0.0.5:8080", "null"):
            with self.subTest(origin=origin):
                mark = self.agent.mark()
                data, closed = raw_exchange(raw_request(UPGRADE_HEADERS + [f"Origin: {origin}"]))
                self.assertEqual(data, REJECTED_RESPONSE)
                self.assertTrue(closed)
                self.agent.wait_for_log("ERROR", TARGET, "Errore handshake WebSocket: HTTP error: 403 Forbidden",
                                        since=mark)
                self.assertEqual([r.key() for r in self.agent.find_log(since=mark) if r.level != "DEBUG"], [
                    ("INFO", TARGET, self.agent.find_log(prefix="Nuova connessione da ", since=mark)[0].message),
                    ("WARN", TARGET, f"Handshake WS rifiutato: origin non consentito {origin}"),
                    ("ERROR", TARGET, "Errore handshake WebSocket: HTTP error: 403 Forbidden"),
                ])

    def test_plain_http_request_gets_no_response_at_all(self):
        for headers in ([], ["Origin: http://evil.example"], ["Upgrade: websocket", "Connection: Upgrade"],
                        UPGRADE_HEADERS[:3] + ["Sec-WebSocket-Version: 8", "Origin: http://evil.example"]):
            with self.subTest(headers=headers):
                mark = self.agent.mark()
                data, closed = raw_exchange(raw_request(headers))
                self.assertEqual(data, b"")
                self.assertTrue(closed)
                errors = self.agent.wait_for_log("ERROR", TARGET, prefix="Errore handshake WebSocket: ", since=mark)
                self.assertNotIn("403", errors[0].message)
                # The origin rule never ran.
                self.assertEqual(self.agent.find_log("WARN", since=mark), [])

    def test_connection_line_names_the_peer(self):
        mark = self.agent.mark()
        data, _ = raw_exchange(raw_request([]))
        line = self.agent.wait_for_log("INFO", TARGET, prefix="Nuova connessione da ", since=mark)[0].message
        self.agent.wait_for_log("ERROR", TARGET, prefix="Errore handshake WebSocket: ", since=mark)
        self.assertRegex(line, r"^Nuova connessione da 127\.0\.0\.1:\d+$")


class TokenRules(SharedAgentCase):
    async def auth_frame(self, frame):
        """Send one "auth" frame on a new connection; (reply text, connection)."""
        ws = await self.agent.connect()
        await ws.send(frame if isinstance(frame, str) else json.dumps(frame))
        return await recv_text(ws), ws

    async def test_accepted_tokens(self):
        now = int(time.time())
        cases = {
            "valid": mint_token(),
            "expired 30 s ago": mint_token(exp_in=-30),
            "nbf an hour ahead": mint_token(nbf=now + 3600),
            "iat and iss": mint_token(iat=now, iss="zavrik-backend"),
            "other tenant": mint_token(tenant_id="officina-bologna"),
        }
        for name, token in cases.items():
            with self.subTest(name):
                mark = self.agent.mark()
                reply, ws = await self.auth_frame({"type": "auth", "token": token})
                self.assertEqual(reply, AUTH_OK)
                self.assertEqual(await pong_roundtrip(ws), ['{"type":"pong"}'])
                await ws.close()
                tenant = json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "=="))["tenant_id"]
                await self.agent.await_log("INFO", TARGET, f"Agent autenticato — tenant: {tenant}", since=mark)

    async def test_rejected_tokens_get_auth_error_and_the_close(self):
        secret = self.agent.secret
        header_none = base64.urlsafe_b64encode(b'{"alg":"none","typ":"JWT"}').rstrip(b"=").decode()
        claims = {"sub": "s", "tenant_id": "t", "user_id": "u", "exp": int(time.time()) + 3600}
        body = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
        valid = mint_token()
        cases = {
            "wrong secret": {"type": "auth", "token": mint_token(secret=secret + "x")},
            "HS384": {"type": "auth", "token": mint_token(secret=secret, algorithm="HS384")},
            "alg none": {"type": "auth", "token": f"{header_none}.{body}."},
            "expired 61 s ago": {"type": "auth", "token": mint_token(exp_in=-61)},
            "aud text": {"type": "auth", "token": mint_token(aud="zavrik-agent")},
            "aud list": {"type": "auth", "token": mint_token(aud=["zavrik-agent"])},
            "no tenant_id": {"type": "auth", "token": mint_token(drop=["tenant_id"])},
            "tenant_id a number": {"type": "auth", "token": mint_token(tenant_id=42)},
            "no exp": {"type": "auth", "token": mint_token(drop=["exp"])},
            "exp a string": {"type": "auth", "token": mint_token(exp=str(int(time.time()) + 3600))},
            "no sub": {"type": "auth", "token": mint_token(drop=["sub"])},
            "signature changed": {"type": "auth", "token": valid[:-2] + ("AA" if not valid.endswith("AA") else "BB")},
            "token missing": {"type": "auth"},
            "token a number": {"type": "auth", "token": 12345},
            "token empty": {"type": "auth", "token": ""},
            "not a token": {"type": "auth", "token": "abc.def.ghi"},
            "token with blanks": {"type": "auth", "token": f" {valid} "},
        }
        for name, frame in cases.items():
            with self.subTest(name):
                mark = self.agent.mark()
                reply, ws = await self.auth_frame(frame)
                self.assertEqual(reply, AUTH_ERROR)
                # The writer's Close frame carries no status code.
                self.assertEqual(await expect_closed(ws), 1005)
                # The reason is neither logged nor sent.
                self.assertEqual([r.message for r in self.agent.find_log(since=mark)
                                  if r.level != "DEBUG" and not r.message.startswith("Nuova connessione da ")], [])


if __name__ == "__main__":
    unittest.main()
