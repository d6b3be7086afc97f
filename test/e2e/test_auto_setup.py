"""The companion set-up that the device watcher runs by itself for a paired phone with developer
mode on: the app installed through the local grant backend when the phone lacks it, the link to
the scripted app behind a stand-in iproxy, and the link's Wi-Fi hand-over with the Mac's network
from stand-in networksetup and security. No dashboard command starts any of it."""

import asyncio
import json
import os
import struct
import sys
import unittest

from agent_harness import FIXTURES, Agent, frame_text, recv_text, sc, send_frame, wait_until

sys.path.insert(0, FIXTURES)
sys.path.insert(0, os.path.join(FIXTURES, "backend"))

import backend as be  # noqa: E402
from companion_app.companion_app import running_companion_app  # noqa: E402
from test_install import BUNDLE, GRANT_PATH, PACKAGE, PACKAGE_SHA, expected_logs, routes  # noqa: E402

WS = "zavrik_agent::ws_server"
UDID = sc.Phone().udid
SSID = "Casa Rossi"
PASSWORD = "pw-segreta-auto-9Kz"
NOT_CONNECTED = [{"send": {"type": "wifi_status", "raw": {"connected": "false"}}}]
CONNECTED = [{"send": {"type": "wifi_status", "raw": {"connected": "true"}}}]


def frame(kind, **keys):
    return frame_text({"type": kind, "udid": UDID, **keys})


def widened(pct):
    """A progress fraction as the agent sends it: a 32-bit float widened to double."""
    return struct.unpack("f", struct.pack("f", pct / 100.0))[0]


def linkable_phone(app, **launch_match):
    """The phone's app starts through go-ios and iproxy forwards its port to the scripted app."""
    return sc.companion_launch(UDID, **launch_match) + sc.iproxy_forward(app.address, UDID)


async def frames_until(ws, last_type, timeout=30):
    """Every frame up to and including the first one of last_type (texts)."""
    got = []
    while not got or json.loads(got[-1])["type"] != last_type:
        got.append(await recv_text(ws, timeout))
    return got


async def announcement(agent, ws, **changes):
    """The "device_connected" frame of the phone as the agent lists it now, with changes."""
    await send_frame(ws, {"type": "list_devices"})
    reply = json.loads(await recv_text(ws))
    assert reply["type"] == "devices" and len(reply["items"]) == 1, reply
    item = reply["items"][0]
    del item["needs_pairing"]
    item.update(changes, type="device_connected")
    return frame_text(item)


class AutoLink(unittest.IsolatedAsyncioTestCase):
    async def test_a_phone_with_the_app_is_linked_and_handed_the_network(self):
        phone = sc.Phone(companion_installed=True)
        # Not on the network at the first check; on it at the check after the first hand-over.
        with running_companion_app({"wifi_status": [NOT_CONNECTED, CONNECTED]}) as app, Agent(sc.scenario(
                sc.device_list([UDID]), linkable_phone(app), sc.airport_network(SSID),
                sc.keychain_password(SSID, PASSWORD), phone.rules())) as agent:
            mark = agent.mark()
            ws = await agent.authed(hide=())
            got = await frames_until(ws, "wifi_status")
            got.append(await recv_text(ws, 30))
            self.assertEqual(got[1:], [frame("companion_connected"), frame("wifi_status", connected=False),
                                       frame("wifi_status", connected=True)])
            self.assertEqual(got[0], await announcement(agent, ws))
            self.assertEqual(json.loads(got[0])["companion_installed"], True)
            self.assertEqual(await agent.settle(ws), [])

            ws_lines = [r.message for r in agent.find_log("INFO", WS, since=mark)
                        if r.message.startswith(("Hotplug: ", "Companion auto-connessa per "))]
            self.assertEqual(ws_lines, [f"Hotplug: nuovo device iOS rilevato — {UDID}",
                                        f"Companion auto-connessa per {UDID}"])
            self.assertEqual([l for l in agent.lines_since(mark) if l[0] == "WARN"], [])
            # The status check, the network while the phone is off it, the check after the wait.
            self.assertEqual(app.received(), [
                (1, {"type": "wifi_status_query"}),
                (1, {"type": "apply_wifi", "ssid": SSID, "password": PASSWORD}),
                (1, {"type": "wifi_status_query"})])
            self.assertEqual(agent.calls("iproxy"), [["7654", "7654", "--udid", UDID]])
            self.assertEqual([c for c in agent.calls("ios") if c[0] == "launch"],
                             [["launch", sc.COMPANION_BUNDLE, "--udid", UDID]])
            # The network is looked up once, for the link's hand-over.
            self.assertEqual(agent.calls("networksetup"), [["-getairportnetwork", "en0"]])
            self.assertEqual(agent.calls("security"), [
                ["find-generic-password", "-s", "QXDiagnosticAgentWifi", "-a", SSID, "-w"]])
            await ws.close()
            agent.stop()
            self.assertEqual([r.raw for r in agent.records if PASSWORD in r.raw], [])
            self.assertNotIn(PASSWORD, agent.stderr_text())
            self.assertEqual([c for c in sc.read_calls(agent.standins.log_path)
                              if PASSWORD in json.dumps(c, ensure_ascii=False)], [])


class AutoInstall(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        self.backend = be.Backend().start()
        self.addCleanup(self.backend.stop)

    def agent(self, scenario):
        return Agent(scenario, env={"BACKEND_BASE_URL": self.backend.base_url + "/"})

    async def test_a_phone_without_the_app_gets_it_from_a_grant_and_is_then_linked(self):
        self.backend.reset(routes())
        phone = sc.Phone(companion_installed=False)
        # The install puts the app on the phone: from then on the tools find it and it launches.
        installed = dict(when=["installed"])
        install = sc.app_install_streamed(UDID, expect_file={"size": len(PACKAGE), "sha256": PACKAGE_SHA},
                                          set_flags=["installed"])
        with running_companion_app() as app, self.agent(sc.scenario(
                sc.device_list([UDID]), install, sc.companion_installed(UDID, True, **installed),
                linkable_phone(app, **installed), sc.companion_launch(UDID, "not_installed"),
                sc.airport_network(None), phone.rules())) as agent:
            mark = agent.mark()
            token = agent.token()
            ws = await agent.authed(token=token, hide=())
            got = await frames_until(ws, "companion_connected", timeout=60)
            progress = [frame("install_progress", progress=widened(pct)) for _, pct in sc.INSTALL_STEPS]
            result = json.loads(got[-2])
            self.assertEqual(got[1:-2], [frame("install_started")] + progress
                             + [frame("install_progress", progress=1.0)])
            self.assertEqual(set(result), {"type", "udid", "status", "logs", "duration_ms"})
            self.assertEqual((result["type"], result["udid"], result["status"], result["logs"]),
                             ("install_result", UDID, "success", expected_logs()))
            self.assertIsInstance(result["duration_ms"], int)
            self.assertEqual(got[-1], frame("companion_connected"))
            # Announced as the phone was before the install: without the app.
            self.assertEqual(got[0], await announcement(agent, ws, companion_installed=False))
            self.assertEqual(await agent.settle(ws), [])
            await ws.close()

            self.assertTrue(agent.find_log("INFO", WS, f"Companion auto-connessa per {UDID}", since=mark))
            self.assertEqual([l for l in agent.lines_since(mark) if l[0] == "WARN"], [])
            requests = self.backend.requests()
            self.assertEqual([(r["method"], r["target"]) for r in requests], [
                ("POST", "/v1/companion-grants"), ("GET", GRANT_PATH + "/ipa"), ("POST", GRANT_PATH + "/complete")])
            self.assertEqual(requests[0]["body"], frame_text({"bundle_id": BUNDLE, "device_model": "iPhone 13",
                                                              "ios_version": "17.4.1", "udid": UDID}))
            self.assertEqual(requests[2]["body"], '{"status":"success"}')
            for r in requests:
                self.assertEqual(r["authorization"], f"Bearer {token}")
            package = os.path.join(agent.home, "Library", "Application Support", "QXDiagnosticAgent", "apps",
                                   "grants", UDID, "app.ipa")
            self.assertFalse(os.path.exists(package))
            # Installed first, then launched (which fails before the install) and forwarded.
            runs = [(c["tool"], c["argv"]) for c in sc.read_calls(agent.standins.log_path)
                    if c["tool"] == "iproxy" or c["argv"][:1] == ["launch"] or "-i" in c["argv"]]
            self.assertEqual(runs, [
                ("ideviceinstaller", ["-u", UDID, "-i", package]),
                ("ios", ["launch", BUNDLE, "--udid", UDID]),
                ("iproxy", ["7654", "7654", "--udid", UDID]),
            ])
            self.assertEqual(app.connections(), 1)
            # The new link's hand-over looks the host network up, finds none, and asks the app nothing.
            self.assertTrue(await asyncio.to_thread(wait_until, lambda: agent.calls("networksetup"), 10))
            self.assertEqual(agent.calls("networksetup"), [["-getairportnetwork", "en0"]])
            self.assertEqual(app.received(), [])

    async def test_a_refused_grant_ends_the_set_up_without_a_link(self):
        error = "grant companion HTTP 403 Forbidden: tenant senza licenza"
        self.backend.reset(routes(grant_reply={"status": 403, "body": "tenant senza licenza"}))
        phone = sc.Phone(companion_installed=False)
        with running_companion_app() as app, self.agent(sc.scenario(
                sc.device_list([UDID]), sc.app_install(UDID), linkable_phone(app), phone.rules())) as agent:
            mark = agent.mark()
            ws = await agent.authed(hide=())
            got = await frames_until(ws, "companion_setup_failed")
            self.assertEqual(got[1:], [frame("install_started"), frame("companion_setup_failed", message=error)])
            self.assertEqual(got[0], await announcement(agent, ws))
            self.assertEqual(await agent.settle(ws), [])
            await ws.close()
            self.assertEqual([l for l in agent.lines_since(mark) if l[0] == "WARN"],
                             [("WARN", WS, f"Auto-install companion fallita per {UDID}: {error}")])
            self.assertEqual(agent.find_log("INFO", WS, prefix="Companion auto-connessa", since=mark), [])
            self.assertEqual(len(self.backend.requests()), 1)
            self.assertEqual([c for c in agent.calls("ideviceinstaller") if "-i" in c], [])
            self.assertEqual([c for c in agent.calls("ios") if c[0] == "launch"], [])
            self.assertEqual(agent.calls("iproxy"), [])
            self.assertEqual(app.connections(), 0)


if __name__ == "__main__":
    unittest.main()
