"""The Mac's Wi-Fi: known networks and the dashboard's choice through stand-in security and
networksetup, and the hand-over of the network to linked phones."""

import asyncio
import os
import unittest

from agent_harness import Agent, frame_text, recv_text, sc, send_frame, wait_until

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


if __name__ == "__main__":
    unittest.main()
