"""The Mac's Wi-Fi: known networks and the dashboard's choice through stand-in security and
networksetup, and the hand-over of the network to linked phones."""

import asyncio
import os
import sys
import unittest

from agent_harness import (FIXTURES, Agent, frame_text, listing_that_never_ends, recv_frame, recv_text, sc, send_frame,
                           wait_until)

sys.path.insert(0, FIXTURES)

from companion_app.companion_app import running_companion_app  # noqa: E402

TARGET = "zavrik_agent::ws_server"
KEYCHAIN_TARGET = "zavrik_agent::host_wifi::macos"
NO_KEYCHAIN = "nessun portachiavi su questo sistema: il portachiavi esiste solo su macOS"
SYSTEM_KEYCHAIN = "/Library/Keychains/System.keychain"
PASSWORD = "pw-segreta-7Xq"


def cache_path(agent):
    return os.path.join(agent.home, "Library", "Application Support", "QXDiagnosticAgent", "wifi_network.txt")


def write_cache(agent, content):
    os.makedirs(os.path.dirname(cache_path(agent)), exist_ok=True)
    with open(cache_path(agent), "w", encoding="utf-8") as f:
        f.write(content)


def read_cache(agent):
    try:
        with open(cache_path(agent), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def files_containing(root, needle):
    """Every file under root whose bytes contain needle."""
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as f:
                    if needle.encode() in f.read():
                        found.append(path)
            except OSError:
                pass
    return found


class KnownNetworks(unittest.IsolatedAsyncioTestCase):
    async def test_saved_networks_sorted_once_with_password_and_choice(self):
        with Agent() as agent:
            agent.write_scenario(sc.scenario(
                sc.system_keychain(["casa", "Ufficio", "casa", "Bar"]),
                sc.login_keychain(agent.home, ["casa", "Solo agente", "Bar"])))
            write_cache(agent, " Bar\n")
            ws = await agent.authed()
            mark = agent.mark()
            await send_frame(ws, {"type": "list_known_networks"})
            self.assertEqual(await recv_text(ws), frame_text({"type": "known_networks", "ssids": [
                {"ssid": "Bar", "has_password": True, "selected": True},
                {"ssid": "Ufficio", "has_password": False, "selected": False},
                {"ssid": "casa", "has_password": True, "selected": False},
            ]}))
            self.assertEqual(await agent.settle(ws), [])
            self.assertEqual(agent.lines_since(mark), [])
            self.assertEqual(agent.calls("security"), [
                ["dump-keychain", SYSTEM_KEYCHAIN],
                ["dump-keychain", f"{agent.home}/Library/Keychains/login.keychain-db"]])
            await ws.close()

    async def test_without_security_the_list_is_empty(self):
        with Agent(scenario=sc.scenario(absent=["security", "networksetup"])) as agent:
            ws = await agent.authed()
            await send_frame(ws, {"type": "list_known_networks"})
            self.assertEqual(await recv_text(ws), '{"ssids":[],"type":"known_networks"}')
            await ws.close()


class ChooseNetwork(unittest.IsolatedAsyncioTestCase):
    async def test_choice_with_a_password_is_kept_but_never_written_logged_or_put_on_a_command_line(self):
        with Agent() as agent:
            agent.write_scenario(sc.scenario(sc.airport_network(None), sc.keychain_password("Casa Rossi", None)))
            ws = await agent.authed()
            mark = agent.mark()
            await send_frame(ws, {"type": "set_wifi_network", "ssid": "Casa Rossi", "password": PASSWORD})
            self.assertEqual(await agent.settle(ws), [], "no reply frame")
            # Linux has no keychain: the store fails with its one DEBUG line and the name is kept.
            await agent.await_log("DEBUG", KEYCHAIN_TARGET,
                                  f"security add-generic-password fallito per 'Casa Rossi': {NO_KEYCHAIN}",
                                  since=mark)
            self.assertEqual(read_cache(agent), "Casa Rossi")
            # The hand-over reads the network back: the name from the cache, then its password.
            self.assertTrue(wait_until(lambda: agent.calls("security"), 5))
            self.assertEqual(agent.calls("networksetup"), [["-getairportnetwork", "en0"]])
            self.assertEqual(agent.calls("security"), [
                ["find-generic-password", "-s", "QXDiagnosticAgentWifi", "-a", "Casa Rossi", "-w"]])
            await ws.close()
            agent.stop()
            for call in sc.read_calls(agent.standins.log_path):
                self.assertNotIn(PASSWORD, " ".join(call["argv"]))
            self.assertEqual([r.raw for r in agent.records if PASSWORD in r.raw], [])
            self.assertNotIn(PASSWORD, agent.stderr_text())
            self.assertEqual(files_containing(agent.root, PASSWORD), [])

    async def test_choice_without_a_password_leaves_the_keychain_alone_and_shows_as_selected(self):
        with Agent() as agent:
            agent.write_scenario(sc.scenario(sc.system_keychain(["Casa", "Ufficio"]),
                                             sc.login_keychain(agent.home, ["Ufficio"])))
            write_cache(agent, "Casa")
            ws = await agent.authed()
            mark = agent.mark()
            await send_frame(ws, {"type": "set_wifi_network", "ssid": "Ufficio", "password": 1234})
            self.assertEqual(await agent.settle(ws), [])
            self.assertEqual(read_cache(agent), "Ufficio")
            await send_frame(ws, {"type": "list_known_networks"})
            self.assertEqual(await recv_text(ws), frame_text({"type": "known_networks", "ssids": [
                {"ssid": "Casa", "has_password": False, "selected": False},
                {"ssid": "Ufficio", "has_password": True, "selected": True},
            ]}))
            self.assertEqual(agent.find_log("DEBUG", KEYCHAIN_TARGET, since=mark), [])
            await ws.close()

    async def test_a_choice_without_a_usable_name_does_nothing(self):
        with Agent() as agent:
            write_cache(agent, "Prima")
            ws = await agent.authed()
            mark = agent.mark()
            for frame in ({"type": "set_wifi_network", "password": PASSWORD},
                          {"type": "set_wifi_network", "ssid": "", "password": PASSWORD},
                          {"type": "set_wifi_network", "ssid": 42, "password": PASSWORD}):
                await send_frame(ws, frame)
            self.assertEqual(await agent.settle(ws), [])
            self.assertEqual(agent.find_log(since=mark, target=KEYCHAIN_TARGET), [])
            self.assertEqual(read_cache(agent), "Prima")
            await asyncio.sleep(0.3)
            self.assertEqual(agent.calls("security") + agent.calls("networksetup"), [])
            await ws.close()


# ---------------------------------------------------------------------------
# Through the companion link: the scripted app behind a stand-in iproxy.

UDID = "00008110-001A2B3C4D5E601E"
NOT_INSTALLED_WIFI = ("QXCompanion non è installata su questo device. Installala dall'App Store, poi ricollega "
                      "il cavo USB.")
NOT_LINKED = "Companion non ancora connessa a questo device — riprova tra qualche secondo."


def linked_phone_rules(udid, app, installed=True):
    # No listing shows the phone, and none ends while the test uses its link to tidy it.
    return (listing_that_never_ends() + sc.developer_mode_state(udid, True) + sc.companion_installed(udid, installed)
            + sc.companion_launch(udid) + sc.iproxy_forward(app.address, udid))


async def open_link(ws, udid):
    """An on-phone test opens the phone's link; its frames up to the result."""
    await send_frame(ws, {"type": "run_test", "udid": udid, "test_code": "lcd_colors"})
    got = [await next_frame(ws, 30) for _ in range(4)]
    assert got[1] == {"type": "companion_connected", "udid": udid}, got
    assert got[3]["type"] == "test_result", got


async def host_lookup_done(agent):
    """The new link's hand-over has read the host network (its one networksetup run), so a
    scenario written now cannot change what that hand-over saw."""
    ok = await asyncio.to_thread(wait_until, lambda: agent.calls("networksetup"), 10)
    assert ok, "the new link's hand-over never looked up the host network"


async def next_frame(ws, timeout=10):
    return (await recv_frame(ws, timeout))[0]


def wifi_messages(app):
    return [m for _, m in app.received() if m["type"] != "run_test"]


class ConnectWifi(unittest.IsolatedAsyncioTestCase):
    async def test_without_a_link_the_reason_tells_whether_the_app_is_missing(self):
        for installed, reason in ((False, NOT_INSTALLED_WIFI), (True, NOT_LINKED)):
            with self.subTest(installed=installed), Agent(sc.scenario(sc.companion_installed(UDID, installed))) as agent:
                ws = await agent.authed()
                await send_frame(ws, {"type": "connect_wifi", "udid": UDID})
                self.assertEqual(await next_frame(ws), {"type": "wifi_error", "udid": UDID, "reason": reason})
                self.assertEqual(await agent.settle(ws), [])
                await ws.close()

    async def test_with_a_link_and_no_host_network_the_network_is_unknown(self):
        with running_companion_app() as app, Agent(sc.scenario(
                linked_phone_rules(UDID, app), sc.airport_network(None))) as agent:
            ws = await agent.authed()
            await open_link(ws, UDID)
            await send_frame(ws, {"type": "connect_wifi", "udid": UDID})
            self.assertEqual(await next_frame(ws), {"type": "wifi_network_unknown", "udid": UDID})
            self.assertEqual(await agent.settle(ws), [])
            self.assertEqual(wifi_messages(app), [])
            await ws.close()

    async def test_with_a_link_and_a_host_network_the_app_gets_it_and_is_asked(self):
        with running_companion_app({"wifi_status": [{"send": {"type": "wifi_status", "raw": {"connected": "false"}}}]}) \
                as app, Agent(sc.scenario(linked_phone_rules(UDID, app))) as agent:
            ws = await agent.authed()
            await open_link(ws, UDID)  # no host network yet: the new link's hand-over ends at once
            await host_lookup_done(agent)
            agent.write_scenario(sc.scenario(linked_phone_rules(UDID, app), sc.airport_network("Casa Rossi"),
                                             sc.keychain_password("Casa Rossi", "pw-del-router")))
            await send_frame(ws, {"type": "connect_wifi", "udid": UDID})
            self.assertEqual(await next_frame(ws), {"type": "wifi_status", "udid": UDID, "connected": False})
            self.assertEqual(await agent.settle(ws), [])
            self.assertEqual(wifi_messages(app), [
                {"type": "apply_wifi", "ssid": "Casa Rossi", "password": "pw-del-router"},
                {"type": "wifi_status_query"}])
            self.assertEqual([r.raw for r in agent.records if "pw-del-router" in r.raw], [])
            await ws.close()

    async def test_a_refusal_without_a_reason_gets_the_default_one(self):
        with running_companion_app({
                "apply_wifi": [{"send": {"type": "wifi_apply_result", "status": "failed"}}],
                "wifi_status": [{"send": {"type": "wifi_status", "raw": {"connected": "false"}}}]}) \
                as app, Agent(sc.scenario(linked_phone_rules(UDID, app))) as agent:
            ws = await agent.authed()
            await open_link(ws, UDID)
            await host_lookup_done(agent)
            agent.write_scenario(sc.scenario(linked_phone_rules(UDID, app), sc.airport_network("Casa Rossi"),
                                             sc.keychain_password("Casa Rossi", "pw-del-router")))
            await send_frame(ws, {"type": "connect_wifi", "udid": UDID})
            self.assertEqual(await next_frame(ws), {"type": "wifi_error", "udid": UDID,
                                                    "reason": "Connessione WiFi non riuscita"})
            self.assertEqual(await next_frame(ws), {"type": "wifi_status", "udid": UDID, "connected": False})
            self.assertEqual(await agent.settle(ws), [])
            await ws.close()


class HandOver(unittest.IsolatedAsyncioTestCase):
    async def test_a_new_link_checks_the_phone_and_a_connected_one_gets_no_network(self):
        with running_companion_app() as app, Agent(sc.scenario(
                linked_phone_rules(UDID, app), sc.airport_network("Casa"), sc.keychain_password("Casa", "pw"))) as agent:
            ws = await agent.authed()
            await open_link(ws, UDID)
            self.assertEqual(await next_frame(ws), {"type": "wifi_status", "udid": UDID, "connected": True})
            self.assertEqual(await agent.settle(ws), [])
            self.assertEqual(wifi_messages(app), [{"type": "wifi_status_query"}])
            await ws.close()

    async def test_choosing_a_network_hands_it_to_every_linked_phone(self):
        with running_companion_app() as app, Agent(sc.scenario(linked_phone_rules(UDID, app))) as agent:
            ws = await agent.authed()
            await open_link(ws, UDID)
            await host_lookup_done(agent)
            agent.write_scenario(sc.scenario(linked_phone_rules(UDID, app), sc.airport_network(None),
                                             sc.keychain_password("Ufficio", "pw-ufficio")))
            await send_frame(ws, {"type": "set_wifi_network", "ssid": "Ufficio", "password": "pw-ufficio"})
            self.assertEqual(await next_frame(ws), {"type": "wifi_status", "udid": UDID, "connected": True})
            self.assertEqual(await agent.settle(ws), [])
            self.assertEqual(wifi_messages(app), [
                {"type": "apply_wifi", "ssid": "Ufficio", "password": "pw-ufficio"}, {"type": "wifi_status_query"}])
            self.assertEqual(agent.calls("security"), [
                ["find-generic-password", "-s", "QXDiagnosticAgentWifi", "-a", "Ufficio", "-w"]])
            await ws.close()


if __name__ == "__main__":
    unittest.main()
