"""One dashboard session: frames before authentication, dispatch, refusals, back-pressure."""

import asyncio
import json
import socket
import time
import unittest

from agent_harness import (SharedAgentCase, Agent, frame_text, pong_roundtrip, recv_frame, recv_text, sc, send_frame,
                           wait_until)

TARGET = "zavrik_agent::ws_server"
PONG = '{"type":"pong"}'
UDID = "00008110-001A2B3C4D5E601E"
INSTALL_REFUSAL = "install_app requires 'device_udid', 'master_uuid', 'bundle_id', and 'certificate'"


def error_text(reason):
    return frame_text({"type": "error", "reason": reason})


class SessionCase(SharedAgentCase):
    async def asyncSetUp(self):
        self.ws = await self.agent.authed()

    async def asyncTearDown(self):
        await self.ws.close()

    def new_lines(self, mark):
        return self.agent.lines_since(mark)

    async def settle(self):
        return await self.agent.settle(self.ws)


class BeforeAuthentication(unittest.IsolatedAsyncioTestCase):
    async def test_frames_before_auth_are_dropped_then_auth_works(self):
        with Agent() as agent:
            ws = await agent.connect()
            agent.wait_for_log("INFO", TARGET, prefix="Nuova connessione da ")
            mark = agent.mark()
            for frame in ({"type": "list_devices"}, {"type": "ping"}, {"type": "reboot"}, [1, 2],
                          {"type": "run_test", "udid": UDID, "test_code": "device_info"}, {"token": "x"},
                          {"type": "AUTH", "token": agent.token()}):
                await send_frame(ws, frame)
            await send_frame(ws, {"type": "auth", "token": agent.token()})
            # Nothing was answered before the "auth_ok".
            self.assertEqual(await recv_text(ws), '{"agent_version":"0.1.0","platform":"macos","type":"auth_ok"}')
            self.assertEqual(await agent.settle(ws), [])
            self.assertEqual(agent.lines_since(mark), [("INFO", TARGET, "Agent autenticato — tenant: tenant-officina-42")])
            # Only what authentication started ran: the watcher's tool checks and first listing.
            watcher_calls = [("ideviceinfo", ["--version"]), ("ideviceinstaller", ["--version"]),
                             ("idevice_id", ["-l"]), ("ioreg", ["-p", "IOUSB", "-l"])]
            await asyncio.to_thread(wait_until, lambda: len(agent.tool_calls()) >= len(watcher_calls), 10)
            await asyncio.sleep(0.3)
            self.assertEqual(agent.tool_calls(), watcher_calls)
            await send_frame(ws, {"type": "list_devices"})
            self.assertEqual(await recv_text(ws), '{"items":[],"type":"devices"}')
            await ws.close()


class Dispatch(SessionCase):
    async def test_ping_gets_pong(self):
        await send_frame(self.ws, {"type": "ping", "extra": {"ignored": True}})
        self.assertEqual(await recv_text(self.ws), PONG)

    async def test_second_auth_is_an_unknown_command_and_the_session_stays(self):
        for token in (self.agent.token(), "not-a-token"):
            mark = self.agent.mark()
            await send_frame(self.ws, {"type": "auth", "token": token})
            self.assertEqual(await self.settle(), [error_text("unknown command: auth")])
            self.assertEqual(self.new_lines(mark), [("WARN", TARGET, "Comando sconosciuto: auth")])
        self.assertEqual(await pong_roundtrip(self.ws), [PONG])

    async def test_unknown_types(self):
        cases = [
            ({"type": "reboot"}, "reboot"),
            ({"type": "PING"}, "PING"),
            ({"type": "ping "}, "ping "),
            ({"type": "list_devices\u00a0"}, "list_devices\u00a0"),
            ({"type": "diagnosi — batteria"}, "diagnosi — batteria"),
            # No string "type" at all: the empty type.
            ([{"type": "ping"}], ""),
            ({"udid": UDID}, ""),
            ({"type": 9}, ""),
            ({"type": None}, ""),
            ("ping", ""),
            (42, ""),
            (None, ""),
        ]
        for frame, shown in cases:
            with self.subTest(frame=frame):
                mark = self.agent.mark()
                await send_frame(self.ws, json.dumps(frame))
                self.assertEqual(await self.settle(), [error_text(f"unknown command: {shown}")])
                self.assertEqual(self.new_lines(mark), [("WARN", TARGET, f"Comando sconosciuto: {shown}")])

    async def test_a_type_cannot_forge_a_log_line_or_reach_the_terminal(self):
        forged = "x\n2026-01-01T00:00:00.000000Z ERROR zavrik_agent::x: forged\x1b[2J\x1b]0;t\x07\u2028y"
        mark = self.agent.mark()
        await send_frame(self.ws, {"type": forged})
        # The frame keeps the text as it is.
        self.assertEqual(await self.settle(), [error_text(f"unknown command: {forged}")])
        shown = ("x\\n2026-01-01T00:00:00.000000Z ERROR zavrik_agent::x: forged"
                 "\\u{1b}[2J\\u{1b}]0;t\\u{7}\\u{2028}y")
        self.assertEqual(self.new_lines(mark), [("WARN", TARGET, f"Comando sconosciuto: {shown}")])
        lines = [r.raw for r in self.agent.find_log(since=mark) if "barriera" not in r.raw]
        self.assertEqual(len(lines), 1, lines)
        self.assertNotIn("\x1b", lines[0])
        self.assertNotIn("\n", lines[0])

    async def test_text_that_is_not_json_is_logged_and_skipped(self):
        for text in ("{type: ping}", "", "   ", '{"type":"ping"} {"type":"ping"}', '{"type":"ping"',
                     '{"type":"ping"}x', "NaN"):
            with self.subTest(text=text):
                mark = self.agent.mark()
                await self.ws.send(text)
                self.assertEqual(await self.settle(), [])
                self.assertEqual(self.new_lines(mark), [("WARN", TARGET, "Frame JSON non valido")])

    async def test_json_nested_past_the_bound_is_refused_as_text_that_is_not_json(self):
        # The object is the first level: 255 arrays inside it reach the bound of 256.
        for arrays, replies in ((255, [PONG]), (256, []), (3_000_000, [])):
            with self.subTest(arrays=arrays):
                mark = self.agent.mark()
                await self.ws.send('{"type":"ping","x":' + "[" * arrays + "]" * arrays + "}")
                self.assertEqual(await self.settle(), replies)
                lines = [] if replies else [("WARN", TARGET, "Frame JSON non valido")]
                self.assertEqual(self.new_lines(mark), lines)

    async def test_binary_message_gets_no_reply(self):
        mark = self.agent.mark()
        await self.ws.send(b'{"type":"ping"}')
        await asyncio.wait_for(await self.ws.ping(), 5)
        self.assertEqual(await self.settle(), [])
        self.assertEqual(self.new_lines(mark), [])

    async def test_field_check_refusals(self):
        cases = []
        for frame in ({}, {"udid": UDID}, {"test_code": "device_info"}, {"udid": "", "test_code": "device_info"},
                      {"udid": UDID, "test_code": ""}, {"udid": 7, "test_code": "device_info"},
                      {"udid": UDID, "test_code": ["device_info"]}):
            cases.append(({"type": "run_test", **frame}, error_text("run_test richiede 'udid' e 'test_code'")))
        for command in ("initialize_device", "erase_device", "enable_dev_mode", "connect_wifi"):
            for frame in ({}, {"udid": ""}, {"udid": None}, {"udid": 12}, {"device_udid": UDID}):
                cases.append(({"type": command, **frame}, error_text(f"{command} richiede 'udid'")))
        full = {"device_udid": UDID, "master_uuid": "m-1", "bundle_id": "it.kelvoru.zavrik", "certificate": "PEM"}
        for missing in full:
            for gone in ("absent", "", 3):
                frame = dict(full, type="install_app")
                if gone == "absent":
                    del frame[missing]
                else:
                    frame[missing] = gone
                udid = UDID if missing != "device_udid" else ""
                cases.append((frame, frame_text({"type": "install_error", "udid": udid, "error": INSTALL_REFUSAL})))
        for frame, expected in cases:
            with self.subTest(frame=frame):
                mark = self.agent.mark()
                await send_frame(self.ws, frame)
                self.assertEqual(await self.settle(), [expected])
                self.assertEqual(self.new_lines(mark), [])
        self.assertEqual(self.agent.find_log(prefix="Avvio test"), [])

    async def test_set_wifi_network_without_ssid_is_ignored(self):
        for frame in ({"type": "set_wifi_network"}, {"type": "set_wifi_network", "ssid": "", "password": "x"},
                      {"type": "set_wifi_network", "ssid": 5, "password": "x"}):
            with self.subTest(frame=frame):
                mark = self.agent.mark()
                await send_frame(self.ws, frame)
                self.assertEqual(await self.settle(), [])
                self.assertEqual(self.new_lines(mark), [])


class RunTestDispatch(SessionCase):
    async def host_frames(self, udid, code):
        """The four frames of a host test, as texts."""
        return [frame_text({"type": "test_started", "udid": udid, "test_code": code}),
                frame_text({"type": "test_progress", "udid": udid, "test_code": code, "progress": 0.0}),
                frame_text({"type": "test_progress", "udid": udid, "test_code": code, "progress": 1.0}),
                frame_text({"type": "test_result", "udid": udid, "test_code": code, "status": "error",
                            "measured_value": None, "expected_value": None,
                            "raw": {"udid": udid, "error": f"test '{code}' non implementato"}})]

    async def test_timeout_position_and_total_of_any_shape_do_not_break_it(self):
        values = ["60", -5, 12.5, 2 ** 32 + 10, 2 ** 64 - 1, 2 ** 64, 0, None, {}, [], True, 1e300]
        for value in values:
            with self.subTest(value=value):
                frame = {"type": "run_test", "udid": UDID, "test_code": "WiFi", "timeout": value,
                         "position": value, "total": value}
                await self.ws.send(json.dumps(frame))
                got = [await recv_text(self.ws) for _ in range(4)]
                self.assertEqual(got, await self.host_frames(UDID, "WiFi"))
        self.assertEqual(await pong_roundtrip(self.ws), [PONG])

    async def test_frame_texts_of_a_host_test(self):
        mark = self.agent.mark()
        await send_frame(self.ws, {"type": "run_test", "udid": UDID, "test_code": "WiFi"})
        got = [await recv_text(self.ws) for _ in range(4)]
        # Keys in byte order, 0.0 and 1.0 written with their fraction, null for absent values.
        self.assertEqual(got, [
            '{"test_code":"WiFi","type":"test_started","udid":"00008110-001A2B3C4D5E601E"}',
            '{"progress":0.0,"test_code":"WiFi","type":"test_progress","udid":"00008110-001A2B3C4D5E601E"}',
            '{"progress":1.0,"test_code":"WiFi","type":"test_progress","udid":"00008110-001A2B3C4D5E601E"}',
            '{"expected_value":null,"measured_value":null,"raw":{"error":"test \'WiFi\' non implementato",'
            '"udid":"00008110-001A2B3C4D5E601E"},"status":"error","test_code":"WiFi","type":"test_result",'
            '"udid":"00008110-001A2B3C4D5E601E"}',
        ])
        await self.agent.await_log("INFO", "zavrik_agent::tests",
                                f"Test 'WiFi' completato per udid '{UDID}' — status: error", since=mark)
        self.assertEqual(self.new_lines(mark), [
            ("INFO", "zavrik_agent::tests", f"Avvio test 'WiFi' per udid '{UDID}'"),
            ("WARN", "zavrik_agent::tests", "Test sconosciuto: 'WiFi'"),
            ("INFO", "zavrik_agent::tests", f"Test 'WiFi' completato per udid '{UDID}' — status: error"),
        ])

    async def test_on_phone_code_is_not_sent_to_the_host_runner(self):
        mark = self.agent.mark()
        await send_frame(self.ws, {"type": "run_test", "udid": UDID, "test_code": "wifi", "timeout": 45})
        first, _ = await recv_frame(self.ws)
        self.assertEqual(first, {"type": "test_started", "udid": UDID, "test_code": "wifi"})
        frames = await self.settle()
        self.assertNotIn("test_progress", "".join(frames))
        self.assertEqual(self.agent.find_log(target="zavrik_agent::tests", since=mark), [])


class SeveralDashboards(SessionCase):
    async def test_frames_never_cross_between_connections(self):
        others = [await self.agent.authed() for _ in range(2)]
        dashboards = [self.ws] + others
        try:
            codes = [f"Prova{i}" for i in range(len(dashboards))]
            for ws, code in zip(dashboards, codes):
                await send_frame(ws, {"type": "run_test", "udid": UDID, "test_code": code})
                await send_frame(ws, {"type": f"sconosciuto-{code}"})
            for ws, code in zip(dashboards, codes):
                frames = [json.loads(await recv_text(ws)) for _ in range(5)]
                self.assertEqual(sorted({f.get("test_code", f.get("reason")) for f in frames}),
                                 sorted({code, f"unknown command: sconosciuto-{code}"}))
                self.assertEqual(await self.agent.settle(ws), [])
        finally:
            for ws in others:
                await ws.close()

    async def test_dashboard_gone_while_its_test_runs(self):
        udid = "00008101-0000000000A1B21E"
        registry = sc.go_ios_ok(["batteryregistry", f"--udid={udid}"], sc.battery_registry(), sort_keys=False,
                                pre_delay_ms=1500)
        self.agent.write_scenario(sc.scenario(registry))
        mark = self.agent.mark()
        ws = await self.agent.authed()
        await send_frame(ws, {"type": "run_test", "udid": udid, "test_code": "battery_health"})
        self.assertEqual(json.loads(await recv_text(ws))["type"], "test_started")
        self.assertEqual(json.loads(await recv_text(ws))["progress"], 0.0)
        await ws.close()
        # The test runs to its end; its later frames find the connection gone.
        await self.agent.await_log("INFO", "zavrik_agent::tests",
                                   f"Test 'battery_health' completato per udid '{udid}' — status: pass", since=mark)
        # The writer meets the close at its own pace, after the task has queued its last frame.
        await self.agent.await_log("WARN", TARGET, prefix="writer_task: errore scrittura WebSocket: ", since=mark)
        self.assertEqual(await pong_roundtrip(self.ws), [PONG])
        writer = self.agent.find_log("WARN", TARGET, prefix="writer_task: errore scrittura WebSocket: ", since=mark)
        self.assertEqual(len(writer), 1)
        dropped = self.agent.find_log("WARN", "zavrik_agent::tests", prefix="send_frame: ", since=mark)
        # The writer fails at whichever write meets the close (even the one of progress 0.0,
        # whose completion can come after the dashboard's Close); every later frame is refused.
        self.assertLessEqual(len(dropped), 2)
        self.assertEqual({r.message for r in dropped} - {"send_frame: canale chiuso: channel closed"}, set())
        self.assertEqual(await pong_roundtrip(self.ws), [PONG])


async def wait_for_stall(agent, mark, limit=60, still=1.5):
    """The number of commands the agent has handled once it stops taking more for a while."""
    handled = lambda: len(agent.find_log("WARN", TARGET, prefix="Comando sconosciuto: ", since=mark))
    last, still_since = -1, time.monotonic()
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        await asyncio.sleep(0.1)
        now = handled()
        if now != last:
            last, still_since = now, time.monotonic()
        elif time.monotonic() - still_since > still:
            break
    return handled()


async def slow_reader(agent):
    """A dashboard that reads little: a small receive buffer, so the agent's queue, not the
    kernel, ends up holding the replies."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
    sock.connect(("127.0.0.1", 58211))
    return await agent.authed(sock=sock, max_queue=1, read_limit=2 ** 16)


class BackPressure(SessionCase):
    # 20 kB replies: the agent's socket buffer (4 MB at most) holds about 200 of them, so 600
    # commands fill the 256-frame queue behind it.
    COUNT = 600
    SIZE = 20_000

    async def test_full_queue_holds_the_session_and_drops_nothing(self):
        ws = await slow_reader(self.agent)
        mark = self.agent.mark()
        types = [f"{i:05d}" + "x" * (self.SIZE - 5) for i in range(self.COUNT)]

        sent = 0

        async def sender():
            nonlocal sent
            for t in types:
                await ws.send(json.dumps({"type": t}))
                sent += 1

        task = asyncio.create_task(sender())
        # The agent stops taking commands: its queue is full and the session waits in its send.
        stalled_at = await wait_for_stall(self.agent, mark)
        self.assertLess(stalled_at, self.COUNT, "every command was handled: the queue never filled")
        # The 256 queued replies plus what the socket holds.
        self.assertGreater(stalled_at, 256)

        for i, t in enumerate(types):
            text = await recv_text(ws, timeout=20)
            self.assertEqual(text, '{"reason":"unknown command: %s","type":"error"}' % t, f"reply {i}")
        await asyncio.wait_for(task, 10)
        self.assertEqual(sent, self.COUNT)
        self.assertEqual(await pong_roundtrip(ws), [PONG])
        await ws.close()


class DashboardGoneWithFullQueue(SessionCase):
    async def test_writer_fails_once_and_the_agent_stays_healthy(self):
        ws = await slow_reader(self.agent)
        mark = self.agent.mark()
        for i in range(BackPressure.COUNT):
            await ws.send(json.dumps({"type": f"{i:05d}" + "y" * BackPressure.SIZE}))
        self.assertLess(await wait_for_stall(self.agent, mark), BackPressure.COUNT)
        ws.transport.abort()
        failed = await self.agent.await_log("WARN", TARGET, prefix="writer_task: errore scrittura WebSocket: ",
                                            since=mark)
        await self.agent.await_log("WARN", TARGET, prefix="Errore ricezione messaggio: ", since=mark)
        self.assertEqual(len(failed), 1)
        other = await self.agent.authed()
        self.assertEqual(await pong_roundtrip(other), [PONG])
        await other.close()


if __name__ == "__main__":
    unittest.main()
