"""On-phone tests through the companion link: the agent, a stand-in iproxy (or Debian's real one
over the simulated usbmuxd) and the scripted companion app, driven as a dashboard."""

import asyncio
import contextlib
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import unittest

from agent_harness import (FIXTURES, Agent, cycles_bound, frame_text, listing_that_never_ends, recv_frame, recv_text,
                           sc, send_frame, wait_until)

sys.path.insert(0, FIXTURES)

from companion_app.companion_app import running_companion_app  # noqa: E402
from phone_sim.harness import running_phone_sim  # noqa: E402

UDID = "00008110-001A2B3C4D5E601E"
UDID2 = "00008030-000A11B22C33D44E"
COMPANION = "zavrik_agent::ios::companion"
WS = "zavrik_agent::ws_server"
DEV_MODE_OFF = ("Modalità Sviluppatore non attiva su questo iPhone — Impostazioni → Privacy e sicurezza → "
                "Modalità sviluppatore → Attiva → riavvia il device, poi ricollega il cavo USB.")
NOT_INSTALLED = ("QXCompanion non è ancora installata su questo device. Attendi l'installazione automatica "
                 "(cavo USB), oppure ricollega il cavo.")


def phone_rules(udid, app, launch="ok", dev_mode=(True,), installed=True):
    return (sc.developer_mode_state(udid, *dev_mode) + sc.companion_installed(udid, installed)
            + sc.companion_launch(udid, launch) + sc.iproxy_forward(app.address, udid))


def started(udid, code):
    return {"type": "test_started", "udid": udid, "test_code": code}


def progress(udid, code, value=0.5):
    return {"type": "test_progress", "udid": udid, "test_code": code, "progress": value}


def passed(udid, code, raw=None):
    return {"type": "test_result", "udid": udid, "test_code": code, "status": "pass",
            "raw": {"source": "companion"} if raw is None else raw}


def synthesized(udid, code, text, reason):
    return {"type": "test_result", "udid": udid, "test_code": code, "status": "error", "measured_value": text,
            "raw": {"reason": reason}}


async def recv(ws, timeout=30):
    """The next frame, parsed, after checking that its text is in the agent's form."""
    obj, text = await recv_frame(ws, timeout)
    assert text == frame_text(obj), text
    return obj


async def frames(ws, n, timeout=30):
    return [await recv(ws, timeout) for _ in range(n)]


def run_test(udid, code, **extra):
    return {"type": "run_test", "udid": udid, "test_code": code, **extra}


class OnPhoneTests(unittest.IsolatedAsyncioTestCase):
    async def test_first_test_links_the_second_reuses_the_link(self):
        # No listing shows the phone, and none ends between the tests to tidy its link.
        with running_companion_app() as app, Agent(sc.scenario(listing_that_never_ends(),
                                                               phone_rules(UDID, app))) as agent:
            ws = await agent.authed()
            await send_frame(ws, run_test(UDID, "lcd_colors", position=3, total=33))
            self.assertEqual(await frames(ws, 4), [started(UDID, "lcd_colors"),
                                                   {"type": "companion_connected", "udid": UDID},
                                                   progress(UDID, "lcd_colors"), passed(UDID, "lcd_colors")])
            await send_frame(ws, run_test(UDID, "gps", timeout=45))
            self.assertEqual(await frames(ws, 3), [started(UDID, "gps"), progress(UDID, "gps"), passed(UDID, "gps")])
            self.assertEqual(await agent.settle(ws), [])
            self.assertEqual(app.received(), [
                (1, {"type": "run_test", "test_code": "lcd_colors", "timeout": 30, "position": 3, "total": 33}),
                (1, {"type": "run_test", "test_code": "gps", "timeout": 45})])
            self.assertEqual(agent.calls("iproxy"), [["7654", "7654", "--udid", UDID]])
            self.assertEqual([c for c in agent.calls("ios") if c[0] == "launch"],
                             [["launch", "it.kelvoru.zavrik", "--udid", UDID]])
            agent.wait_for_log("INFO", COMPANION, "Companion connected on 127.0.0.1:7654")
            await ws.close()

    async def test_replies_without_fields_and_unknown_types(self):
        scenario = {"tests": {"touch_grid": [
            {"text": "\r\n   \n"},
            {"send": {"type": "hello", "test_code": "touch_grid"}},
            {"send": {"type": "test_progress"}},
            {"text": '  {"type":"test_progress","test_code":"other","progress":1}\r\n'},
            {"send": ["test_result", None, None, None, None]},
        ]}}
        with running_companion_app(scenario) as app, Agent(sc.scenario(phone_rules(UDID, app))) as agent:
            ws = await agent.authed()
            await send_frame(ws, run_test(UDID, "touch_grid"))
            self.assertEqual(await frames(ws, 4), [
                started(UDID, "touch_grid"), {"type": "companion_connected", "udid": UDID},
                progress(UDID, "touch_grid", 1),
                {"type": "test_result", "udid": UDID, "test_code": "", "status": "skip", "raw": {}}])
            agent.wait_for_log("DEBUG", COMPANION, "Unknown companion message type: hello")
            await ws.close()

    async def test_exchange_failures_drop_the_link_and_the_next_test_reconnects(self):
        # gps: silent at first (a timeout 0 still waits 5 s), then a malformed line, then fine.
        scenario = {"tests": {"gps": [[{"silence": True}], [{"text": "{\"type\":5}\n"}], [
            {"send": {"type": "test_result", "test_code": "gps", "status": "pass", "raw": {"source": "companion"}}}]],
            "nfc": [{"text": '{"type":"test_result","status":"pa'}, {"close": True}]}}
        with running_companion_app(scenario) as app, Agent(sc.scenario(phone_rules(UDID, app))) as agent:
            ws = await agent.authed()
            disconnected = {"type": "companion_disconnected", "udid": UDID}
            connected = {"type": "companion_connected", "udid": UDID}
            await send_frame(ws, run_test(UDID, "gps", timeout=0))
            self.assertEqual(await frames(ws, 4), [started(UDID, "gps"), connected, disconnected, synthesized(
                UDID, "gps", "Companion test 'gps' timed out", "companion_disconnected")])
            await send_frame(ws, run_test(UDID, "gps"))
            self.assertEqual(await frames(ws, 4), [started(UDID, "gps"), connected, disconnected, synthesized(
                UDID, "gps", 'Malformed companion message: {"type":5}', "companion_disconnected")])
            await send_frame(ws, run_test(UDID, "nfc"))
            # The last line is handed over at the end of the stream even without its line feed.
            self.assertEqual(await frames(ws, 4), [started(UDID, "nfc"), connected, disconnected, synthesized(
                UDID, "nfc", 'Malformed companion message: {"type":"test_result","status":"pa',
                "companion_disconnected")])
            await send_frame(ws, run_test(UDID, "gps"))
            self.assertEqual(await frames(ws, 3), [started(UDID, "gps"), connected, passed(UDID, "gps")])
            self.assertEqual(app.connections(), 4)
            self.assertEqual(len(agent.calls("iproxy")), 4)
            await ws.close()

    async def test_two_tests_for_one_phone_run_one_after_the_other(self):
        # Each test holds the app for a while; the other one's request must not reach the app
        # before the result of the first. Which of the two takes the permit first is a race
        # of their developer-mode and install checks.
        slow = [{"sleep_ms": 700}, {"send": {"type": "test_result", "test_code": "$code", "status": "pass",
                                             "raw": {"source": "companion"}}}]
        scenario = {"tests": {"buttons": slow, "vibration": slow}}
        with running_companion_app(scenario) as app, Agent(sc.scenario(phone_rules(UDID, app))) as agent:
            ws = await agent.authed()
            await send_frame(ws, run_test(UDID, "buttons"))
            await send_frame(ws, run_test(UDID, "vibration"))
            got = await frames(ws, 5)
            self.assertEqual(got[:3], [started(UDID, "buttons"), started(UDID, "vibration"),
                                       {"type": "companion_connected", "udid": UDID}])
            first, second = [m["test_code"] for _, m in app.received()] + [None] * (2 - len(app.received()))
            self.assertEqual(got[3:], [passed(UDID, first), passed(UDID, second)])
            self.assertEqual(sorted([first, second]), ["buttons", "vibration"])
            self.assertEqual(app.connections(), 1)
            await ws.close()

    async def test_two_phones_run_side_by_side(self):
        # Each phone's app holds its test until the other phone's app has been asked: a
        # serialising agent would leave the first one waiting until its 20 s deadline.
        asked = {UDID: threading.Event(), UDID2: threading.Event()}

        def scenario_for(me, other):
            return {"tests": {"camera_front": [{"set_event": me}, {"wait_event": other, "timeout_ms": 20000},
                                               {"send": {"type": "test_result", "test_code": "camera_front",
                                                         "status": "$waited", "raw": {}}}]}}

        with running_companion_app(scenario_for(UDID, UDID2), events=asked) as app1, \
                running_companion_app(scenario_for(UDID2, UDID), events=asked) as app2, \
                Agent(sc.scenario(phone_rules(UDID, app1) + phone_rules(UDID2, app2))) as agent:
            ws = await agent.authed()
            await send_frame(ws, run_test(UDID, "camera_front"))
            await send_frame(ws, run_test(UDID2, "camera_front"))
            got = await frames(ws, 6)
            results = {f["udid"]: f for f in got if f["type"] == "test_result"}
            self.assertEqual(results[UDID]["status"], "waited")
            self.assertEqual(results[UDID2]["status"], "waited")
            self.assertEqual(sorted(c[0] for c in agent.calls("iproxy")), ["7654", "7655"])
            await ws.close()


class SynthesizedResults(unittest.IsolatedAsyncioTestCase):
    async def run_one(self, rules, code="wifi", env=None):
        with running_companion_app() as app, Agent(sc.scenario(rules(app)), env=env) as agent:
            ws = await agent.authed()
            await send_frame(ws, run_test(UDID, code))
            got = [await recv(ws)]
            got += await asyncio.wait_for(self.until_result(ws), 60)
            await ws.close()
            # What the checks need, read before the agent's folder goes.
            seen = {"received": app.received(), "devmodectl": agent.calls("idevicedevmodectl"),
                    "warnings": [r.message for r in agent.find_log("WARN", COMPANION)]}
            return got, seen

    async def until_result(self, ws):
        out = []
        while True:
            f = await recv(ws, 60)
            out.append(f)
            if f["type"] == "test_result":
                return out

    async def test_each_reason(self):
        cases = [
            ("developer_mode_disabled", lambda app: phone_rules(UDID, app, dev_mode=(False,)), {},
             [synthesized(UDID, "wifi", DEV_MODE_OFF, "developer_mode_disabled")]),
            ("auto_enable_word_is_not_on", lambda app: phone_rules(UDID, app, dev_mode=(False,)),
             {"AGENT_AUTO_ENABLE_DEV_MODE": " 1"},
             [synthesized(UDID, "wifi", DEV_MODE_OFF, "developer_mode_disabled")]),
            ("companion_not_installed", lambda app: phone_rules(UDID, app, installed=False), {},
             [synthesized(UDID, "wifi", NOT_INSTALLED, "companion_not_installed")]),
            ("companion_setup_failed", lambda app: phone_rules(UDID, app, launch="not_installed"), {},
             [synthesized(UDID, "wifi", "Zavrik non è installata su questo device. Installala, poi ricollega il "
                                        "cavo USB.", "companion_setup_failed")]),
            ("launch_says_developer_mode", lambda app: phone_rules(UDID, app, launch="developer_mode"), {},
             [synthesized(UDID, "wifi", DEV_MODE_OFF, "companion_setup_failed")]),
        ]
        for name, rules, env, tail in cases:
            with self.subTest(name):
                got, seen = await self.run_one(rules, env=env)
                self.assertEqual(got, [started(UDID, "wifi")] + tail)
                self.assertEqual(seen["received"], [])

    async def test_auto_enable_switches_developer_mode_on_then_runs(self):
        rules = lambda app: (sc.developer_mode_enable(UDID, "enabled")  # noqa: E731
                             + phone_rules(UDID, app, dev_mode=(False, True)))
        got, seen = await self.run_one(rules, env={"AGENT_AUTO_ENABLE_DEV_MODE": "TrUe"})
        self.assertEqual(got, [
            started(UDID, "wifi"),
            {"type": "setup_status", "step": "enabling_developer_mode",
             "message": "Modalità Sviluppatore in attivazione — il device si riavvierà. Lascia il cavo collegato…"},
            {"type": "setup_status", "step": "ready",
             "message": "Modalità Sviluppatore attivata. Preparazione di QXCompanion in corso…"},
            {"type": "companion_connected", "udid": UDID}, progress(UDID, "wifi"), passed(UDID, "wifi")])
        self.assertEqual(seen["devmodectl"], [["-u", UDID, "enable"]])

    async def test_launch_that_fails_otherwise_is_taken_for_a_running_app(self):
        got, seen = await self.run_one(lambda app: phone_rules(UDID, app, launch="running"))
        self.assertEqual(got[-1], passed(UDID, "wifi"))
        self.assertEqual(len(seen["warnings"]), 1)
        self.assertTrue(seen["warnings"][0].startswith(
            "ios launch companion non-zero exit (app may already be running): "), seen["warnings"])
        self.assertIn("the app is already running", seen["warnings"][0])


class EnableDevMode(unittest.IsolatedAsyncioTestCase):
    PROGRESS = "Modalità Sviluppatore in attivazione — il device si riavvierà. Lascia il cavo collegato…"

    async def test_fast_paths(self):
        ok = {"type": "dev_mode_result", "udid": UDID, "status": "ok", "developer_mode_enabled": True,
              "message": "Modalità Sviluppatore attivata. Preparazione di QXCompanion in corso…"}
        failed = {"type": "dev_mode_result", "udid": UDID, "status": "error", "developer_mode_enabled": False,
                  "message": "Impossibile attivare la Modalità sviluppatore automaticamente (il device ha un codice "
                             "di sblocco?) — Impostazioni → Privacy e sicurezza → Modalità sviluppatore → Attiva → "
                             "riavvia, poi ricollega il cavo USB."}
        cases = [
            ("already_on", sc.scenario(sc.developer_mode_enable(UDID, "already") + sc.developer_mode_state(UDID, True)),
             ok, [["-u", UDID, "enable"]]),
            ("tool_missing", sc.scenario(sc.developer_mode_state(UDID, True), absent=["idevicedevmodectl"]), failed, []),
        ]
        for name, scenario, result, calls in cases:
            with self.subTest(name), Agent(scenario) as agent:
                ws = await agent.authed()
                await send_frame(ws, {"type": "enable_dev_mode", "udid": UDID})
                self.assertEqual(await frames(ws, 2), [
                    {"type": "dev_mode_progress", "udid": UDID, "message": self.PROGRESS}, result])
                self.assertEqual(agent.calls("idevicedevmodectl"), calls)
                if name == "tool_missing":
                    self.assertEqual([c for c in agent.calls("ios") if c[:1] == ["devmode"]], [],
                                     "no query after a missing tool")
                await ws.close()


@contextlib.contextmanager
def agent_with_real_iproxy(sim):
    """An agent whose phone is ready for the app, reaching the simulated usbmuxd through
    Debian's iproxy in place of the stand-in."""
    # No listing shows the phone, and none ends between two tests to tidy its link.
    rules = (listing_that_never_ends() + sc.developer_mode_state(UDID, True) + sc.companion_installed(UDID)
             + sc.companion_launch(UDID))
    env = {"USBMUXD_SOCKET_ADDRESS": sim.env()["USBMUXD_SOCKET_ADDRESS"]}
    with Agent(sc.scenario(rules), env=env) as agent:
        link = os.path.join(agent.standins.bin_dir, "iproxy")
        os.unlink(link)
        os.symlink("/usr/bin/iproxy", link)
        yield agent


@unittest.skipUnless(os.path.exists("/usr/bin/iproxy"), "libusbmuxd-tools is not installed")
class RealIproxy(unittest.IsolatedAsyncioTestCase):
    async def test_test_through_real_iproxy_and_the_simulated_usbmuxd(self):
        with running_companion_app() as app, \
                running_phone_sim({"phones": [{"udid": UDID, "companion": app.address}]}) as sim:
            with agent_with_real_iproxy(sim) as agent:
                ws = await agent.authed()
                await send_frame(ws, run_test(UDID, "microphone"))
                self.assertEqual(await frames(ws, 4), [started(UDID, "microphone"),
                                                       {"type": "companion_connected", "udid": UDID},
                                                       progress(UDID, "microphone"), passed(UDID, "microphone")])
                await send_frame(ws, run_test(UDID, "speaker_bottom"))
                self.assertEqual((await frames(ws, 3))[2], passed(UDID, "speaker_bottom"))
                self.assertEqual(app.connections(), 1)
                await ws.close()

    async def test_iproxy_that_cannot_listen_fails_the_connect_and_dials_nothing(self):
        # Another program holds the phone's local port: Debian's iproxy exits at once, and the
        # test's request must not go to that program.
        with socket.socket() as squatter, running_companion_app() as app, \
                running_phone_sim({"phones": [{"udid": UDID, "companion": app.address}]}) as sim:
            squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            squatter.bind(("127.0.0.1", 7654))
            squatter.listen()
            squatter.settimeout(0.2)
            with agent_with_real_iproxy(sim) as agent:
                ws = await agent.authed()
                await send_frame(ws, run_test(UDID, "microphone"))
                got = await frames(ws, 2)
                self.assertEqual(got[0], started(UDID, "microphone"))
                self.assertEqual(got[1]["raw"], {"reason": "companion_setup_failed"})
                self.assertRegex(got[1]["measured_value"],
                                 r"^iproxy exited before the companion connection: exit status: \d+$")
                with self.assertRaises(socket.timeout):
                    squatter.accept()
                self.assertEqual(app.connections(), 0)
                await ws.close()



async def until(ws, kind, timeout=30):
    """Every frame (parsed) up to and including the first one of `kind`."""
    got = []
    while not got or got[-1]["type"] != kind:
        got.append(json.loads(await recv_text(ws, timeout)))
    return got


def held_listing(gate, then):
    """The watchers' next listing is held until the file `gate` exists, and then shows the phone;
    every later listing takes the answers of `then` in turn, the last one repeating. Whose
    watcher is held is whichever lists next: with one dashboard connected, that one's."""
    return [sc.rule("idevice_id", ["-l"], id="held", unless=["held"], set_flags=["held"], stdout=UDID + "\n",
                    wait_file={"path": gate, "timeout_ms": 120000}),
            sc.rule("idevice_id", ["-l"], id="then", sequence=then)]


SEPARATE_LISTINGS = "ZAVRIK_TEST_SEPARATE_LISTINGS"
LISTED, UNLISTED = {"stdout": UDID + "\n"}, {"stdout": ""}
FAILED_LISTING = {"stderr": "ERROR: Unable to retrieve device list!\n", "exit": 255}


def listing_rules(agent):
    """The rule id of each watcher listing so far, in the order they started."""
    return [c["rule"] for c in sc.read_calls(agent.standins.log_path, "idevice_id")]


async def eventually(predicate, timeout):
    return await asyncio.to_thread(wait_until, predicate, timeout)


class SharedPhone(unittest.IsolatedAsyncioTestCase):
    """Two dashboards, one phone: what one dashboard's watcher sees go must not undo the other's,
    and a phone that no watcher sees any more is tidied, however its watchers ended."""

    def setUp(self):
        self.gate = os.path.join(self.enterContext(tempfile.TemporaryDirectory()), "go")

    def agent(self, app):
        """An agent whose watchers each list on their own, listings in flight not shared, so that
        one watcher can be held in a listing while another lists."""
        return Agent(self.scenario(app, sc.device_list([UDID])), env={SEPARATE_LISTINGS: "1"})

    def scenario(self, app, *listing):
        phone = sc.Phone(udid=UDID, companion_installed=True)
        return sc.scenario(*listing, phone_rules(UDID, app), phone.rules())

    async def linked(self, agent, ws, mark):
        """The connection's watcher has listed the phone and its set-up has linked it."""
        await agent.first_cycle(mark, [UDID])
        await until(ws, "companion_connected")

    async def hold_next_listing(self, agent, app, then):
        """From now on the next listing is held (see held_listing); returns once it is. The
        listings started from here on are those of self.listed()."""
        self.first_listing = len(listing_rules(agent))
        agent.write_scenario(self.scenario(app, held_listing(self.gate, then)))
        held = await eventually(lambda: "held" in self.listed(agent), cycles_bound(2))
        self.assertTrue(held, "the watcher did not list again")

    def listed(self, agent):
        """The rule of each listing since hold_next_listing, those of the scenario before left out."""
        return [r for r in listing_rules(agent)[self.first_listing:] if r in ("held", "then")]

    async def test_one_dashboards_failed_listing_leaves_the_others_test_running(self):
        events = {"finish": threading.Event()}
        app_scenario = {"tests": {"buttons": [{"wait_event": "finish", "timeout_ms": 60000}, {"send": {
            "type": "test_result", "test_code": "buttons", "status": "pass", "raw": {"source": "companion"}}}]}}
        with running_companion_app(app_scenario, events) as app, \
                self.agent(app) as agent:
            mark = agent.mark()
            b = await agent.authed(hide=())
            await self.linked(agent, b, mark)
            await send_frame(b, run_test(UDID, "buttons"))
            self.assertTrue(await eventually(lambda: any(m.get("type") == "run_test" for _, m in app.received()), 30))
            # B's watcher is held in its next listing; A's lists the phone, fails once, lists it again.
            await self.hold_next_listing(agent, app, [LISTED, FAILED_LISTING, LISTED])
            a = await agent.authed(hide=())
            a_frames = await until(a, "device_connected")
            a_frames += await until(a, "device_disconnected")
            a_frames += await until(a, "device_connected")
            # The order the verdict rests on: B's watcher saw the phone before its test began and
            # has not listed since; A's three listings came after.
            self.assertEqual(self.listed(agent)[:4], ["held", "then", "then", "then"])
            self.assertFalse(os.path.exists(self.gate))
            open(self.gate, "w").close()
            events["finish"].set()
            b_frames = await until(b, "test_result")
            self.assertEqual(b_frames[-1], passed(UDID, "buttons"))
            self.assertNotIn("device_disconnected", [f["type"] for f in b_frames])
            self.assertEqual([f["type"] for f in a_frames].count("device_disconnected"), 1)
            # The link stayed: no second launch, no second iproxy.
            self.assertEqual(agent.calls("iproxy"), [["7654", "7654", "--udid", UDID]])
            self.assertEqual(len([c for c in agent.calls("ios") if c[0] == "launch"]), 1)
            self.assertEqual(len(agent.live_tools("iproxy")), 1)
            await a.close()
            await b.close()

    async def test_a_phone_that_goes_just_before_the_other_dashboard_leaves_is_tidied(self):
        with running_companion_app() as app, self.agent(app) as agent:
            mark = agent.mark()
            a = await agent.authed(hide=())
            await self.linked(agent, a, mark)
            self.assertEqual(len(agent.live_tools("iproxy")), 1)
            # A's watcher is held in its next listing, which still shows the phone; B's sees the
            # phone, then sees it go: A still counts it.
            await self.hold_next_listing(agent, app, [LISTED, UNLISTED])
            b = await agent.authed(hide=())
            await until(b, "device_connected")
            await until(b, "device_disconnected")
            self.assertEqual(len(agent.live_tools("iproxy")), 1, "A still sees the phone")
            # A's dashboard leaves before its watcher has seen the phone go.
            await a.close()
            open(self.gate, "w").close()
            gone = await eventually(lambda: not agent.live_tools("iproxy"), cycles_bound(3))
            self.assertTrue(gone, "the phone's iproxy still runs while no watcher sees the phone")
            # Plugged back, the phone gets a link of its own again.
            agent.write_scenario(self.scenario(app, sc.device_list([UDID])))
            back = await until(b, "companion_connected", timeout=cycles_bound(3))
            self.assertEqual([f["type"] for f in back if f["type"].startswith("device_")], ["device_connected"])
            self.assertEqual(len(agent.live_tools("iproxy")), 1)
            await b.close()

    async def test_a_phone_that_goes_just_before_the_only_dashboard_reloads_is_tidied(self):
        with running_companion_app() as app, self.agent(app) as agent:
            mark = agent.mark()
            a = await agent.authed(hide=())
            await self.linked(agent, a, mark)
            # The phone is unplugged while A's watcher is held in a listing that still shows it,
            # and the dashboard reloads: the new connection's watcher lists no phone.
            await self.hold_next_listing(agent, app, [UNLISTED])
            await a.close()
            open(self.gate, "w").close()
            reloaded = await agent.authed(hide=())
            gone = await eventually(lambda: not agent.live_tools("iproxy"), cycles_bound(3))
            self.assertTrue(gone, "the phone's iproxy still runs while no watcher sees the phone")
            agent.write_scenario(self.scenario(app, sc.device_list([UDID])))
            back = await until(reloaded, "companion_connected", timeout=cycles_bound(3))
            self.assertEqual([f["type"] for f in back if f["type"].startswith("device_")], ["device_connected"])
            await reloaded.close()

    async def test_a_link_opening_in_flight_when_the_phone_goes_is_ended(self):
        phone = sc.Phone(udid=UDID, companion_installed=True)
        listed, gone = {"stdout": UDID + "\n"}, {"stdout": ""}
        listing = sc.rule("idevice_id", ["-l"], sequence=[listed, gone, gone, listed])
        # The first launch hangs past the next listing; the one after the phone's return is quick.
        launch = sc.rule("ios", ["launch", sc.COMPANION_BUNDLE, "--udid", UDID], sequence=[
            {"stderr": sc.GO_IOS_WARN, "pre_delay_ms": 60000}, {"stderr": sc.GO_IOS_WARN}])
        with running_companion_app() as app, Agent(sc.scenario(
                listing, launch, phone_rules(UDID, app), phone.rules())) as agent:
            ws = await agent.authed(hide=())
            got = await until(ws, "companion_connected", timeout=40)
            kinds = [f["type"] for f in got if f["type"].startswith(("device_", "companion_"))]
            self.assertEqual(kinds, ["device_connected", "device_disconnected", "device_connected",
                                     "companion_connected"])
            # The hung launch was ended with its set-up, before any iproxy was started for it.
            self.assertEqual(agent.calls("iproxy"), [["7654", "7654", "--udid", UDID]])
            self.assertEqual(len([c for c in agent.calls("ios") if c[0] == "launch"]), 2)
            await ws.close()


class UnlistedPhones(unittest.IsolatedAsyncioTestCase):
    """On-phone tests for phones that no listing shows: each runs to its result, and its iproxy
    does not outlive the first listing after it."""

    async def test_no_iproxy_outlives_the_first_listing_after_its_test(self):
        ghosts = ["fantasma-1", "fantasma-2"]
        events = {"finish": threading.Event()}
        app_scenario = {"tests": {"buttons": [{"wait_event": "finish", "timeout_ms": 60000}, {"send": {
            "type": "test_result", "test_code": "buttons", "status": "pass", "raw": {"source": "companion"}}}]}}
        with running_companion_app(app_scenario, events) as app, Agent(sc.scenario(
                phone_rules(UDID, app), sc.iproxy_forward(app.address))) as agent:
            ws = await agent.authed()
            await send_frame(ws, run_test(UDID, "buttons"))
            for ghost in ghosts:
                await send_frame(ws, run_test(ghost, "gps"))
            results = {}
            while set(results) != set(ghosts):
                f = await recv(ws)
                if f["type"] == "test_result":
                    results[f["udid"]] = f
            self.assertEqual(results, {g: passed(g, "gps") for g in ghosts})
            self.assertTrue(await eventually(lambda: any(m.get("test_code") == "buttons" for _, m in app.received()),
                                             30))
            # Two listings started after those results: the first has been done with.
            start = agent.listings()
            self.assertTrue(await eventually(lambda: agent.listings() >= start + 2, cycles_bound(3)))
            live = await eventually(lambda: [a[-1] for a in agent.live_tools("iproxy")] == [UDID], 10)
            self.assertTrue(live, f"iproxy still runs for {agent.live_tools('iproxy')}")
            # The test that holds its phone runs to its own result, listings or not.
            events["finish"].set()
            got = await until(ws, "test_result")
            self.assertEqual(got[-1], passed(UDID, "buttons"))
            start = agent.listings()
            self.assertTrue(await eventually(lambda: agent.listings() >= start + 2, cycles_bound(3)))
            gone = await eventually(lambda: not agent.live_tools("iproxy"), 10)
            self.assertTrue(gone, f"iproxy still runs for {agent.live_tools('iproxy')}")
            await ws.close()


if __name__ == "__main__":
    unittest.main()
