"""The device watcher as a dashboard sees it: the tools set-up, phones that come and go,
automatic pairing, the companion set-up of new phones, and the watcher's end with its dashboard;
and the initialise and erase workflows."""

import asyncio
import json
import os
import shutil
import unittest

from agent_harness import (AGENT_BIN, Agent, SharedAgentCase, cycles_bound, frame_text, recv_text, sc, send_frame,
                           unpaired_phone, wait_until)

WS = "zavrik_agent::ws_server"
SETUP = "zavrik_agent::ios::setup"
DEV_MODE_OFF = ("Modalità Sviluppatore non attiva su questo iPhone — Impostazioni → Privacy e sicurezza → "
                "Modalità sviluppatore → Attiva → riavvia il device, poi ricollega il cavo USB.")
INSTALLING = frame_text({"type": "setup_status", "step": "installing_libimobiledevice",
                         "message": "Installazione strumenti iOS in corso..."})


def setup_error(text):
    return frame_text({"type": "setup_status", "step": "error",
                       "message": f"Installa manualmente: brew install libimobiledevice ({text})"})


def connected(phone):
    """The "device_connected" frame of a stand-in phone, read back from the agent's own listing."""
    return json.loads(phone)


def off_phone(udid, name="iPhone di Prova"):
    """A paired phone whose developer mode is off: announced, then "companion_setup_failed"."""
    return sc.Phone(udid=udid, name=name, developer_mode=False)


def setup_failed(udid, message=DEV_MODE_OFF):
    return frame_text({"type": "companion_setup_failed", "udid": udid, "message": message})


async def frames_until(ws, count, timeout=30):
    return [await recv_text(ws, timeout) for _ in range(count)]


def kinds(texts):
    return [(json.loads(t)["type"], json.loads(t).get("udid")) for t in texts]


class ToolsSetup(SharedAgentCase):
    async def setup_frames(self, rules, count):
        """The frames of a fresh connection's tools set-up, with the stand-ins answering rules."""
        self.agent.write_scenario(sc.scenario(rules, sc.device_list([])))
        self.agent.standins.clear_calls()
        mark = self.agent.mark()
        ws = await self.agent.authed(hide=())
        frames = await frames_until(ws, count)
        frames += await self.agent.settle(ws)
        await ws.close()
        return frames, mark

    async def test_tools_present_send_nothing(self):
        frames, mark = await self.setup_frames([], 0)
        self.assertEqual(frames, [])
        self.assertEqual(self.agent.calls("brew"), [])

    async def test_brew_missing(self):
        fails = [sc.rule("ideviceinfo", ["--version"], exit=1),
                 sc.rule("brew", ["**"], stderr="brew: command not found\n", exit=127)]
        frames, mark = await self.setup_frames(fails, 2)
        text = "Homebrew non trovato — installa manualmente: brew install libimobiledevice"
        self.assertEqual(frames, [INSTALLING, setup_error(text)])
        self.assertEqual(self.agent.calls("brew"), [["--version"]])
        self.assertTrue(self.agent.find_log("WARN", WS, f"Installazione libimobiledevice fallita: {text}", since=mark))

    async def test_brew_failing_and_succeeding(self):
        rules = [sc.rule("ideviceinfo", ["--version"], stderr="ideviceinfo: error while loading shared libraries\n",
                         exit=127),
                 sc.rule("ideviceinstaller", ["--version"], exit=1),
                 sc.rule("brew", ["--version"], stdout="Homebrew 4.3.5\n"),
                 sc.rule("brew", ["install", "libimobiledevice"],
                         stderr="Warning: building from source\nError: libimobiledevice: no bottle available!\n\n",
                         exit=1),
                 sc.rule("brew", ["install", "ideviceinstaller"], stderr="Error: boom\n", exit=1)]
        frames, mark = await self.setup_frames(rules, 2)
        self.assertEqual(frames, [INSTALLING, setup_error(
            "brew install libimobiledevice: Warning: building from source\nError: libimobiledevice: no bottle available!")])
        # The ideviceinstaller step follows the frame, without one of its own.
        await self.agent.await_log(
            "WARN", WS, "Installazione ideviceinstaller fallita (brew install ideviceinstaller: Error: boom) — la "
                        "rilevazione di QXCompanion installata non sarà disponibile", since=mark)
        self.assertEqual(self.agent.calls("brew"), [["--version"], ["install", "libimobiledevice"],
                                                    ["install", "ideviceinstaller"]])

        rules[3] = sc.rule("brew", ["install", "libimobiledevice"], stdout="==> Pouring libimobiledevice\n")
        rules[4] = sc.rule("brew", ["install", "ideviceinstaller"], stdout="==> Pouring ideviceinstaller\n")
        frames, mark = await self.setup_frames(rules, 2)
        self.assertEqual(frames, [INSTALLING, frame_text({"type": "setup_status", "step": "ready",
                                                          "message": "Strumenti iOS pronti"})])
        await self.agent.await_log("INFO", WS, "ideviceinstaller installato", since=mark)
        self.assertEqual([r.message for r in self.agent.find_log("INFO", SETUP, since=mark)], [
            "Installazione libimobiledevice via Homebrew (operazione una-tantum)...",
            "libimobiledevice installato con successo",
            "Installazione ideviceinstaller via Homebrew (operazione una-tantum)...",
            "ideviceinstaller installato con successo",
        ])


class ToolsFolder(unittest.IsolatedAsyncioTestCase):
    async def test_a_tools_folder_that_lacks_a_working_ideviceinfo_is_not_mended_with_brew(self):
        agent = Agent(autostart=False)
        # An application bundle: the agent in Contents/MacOS, its tools in Contents/Resources/bin.
        macos = os.path.join(agent.root, "Zavrik Agent.app", "Contents", "MacOS")
        bundle_bin = os.path.join(agent.root, "Zavrik Agent.app", "Contents", "Resources", "bin")
        os.makedirs(macos)
        agent.agent_bin = os.path.join(macos, "zavrik-agent")
        shutil.copy2(AGENT_BIN, agent.agent_bin)
        sc.install(bundle_bin, only=["ideviceinfo", "ideviceinstaller", "idevice_id"])
        agent.write_scenario(sc.scenario(sc.rule("ideviceinfo", ["--version"], exit=1),
                                         sc.rule("ideviceinstaller", ["--version"], exit=1), sc.tool_versions(),
                                         sc.rule("brew", ["install", "**"]), sc.device_list([])))
        with agent:
            agent.start()
            mark = agent.mark()
            ws = await agent.authed(hide=())
            frames = await frames_until(ws, 2)
            self.assertEqual(await agent.settle(ws), [])
            await ws.close()
            bundled = "libimobiledevice mancante dal bundle dell'agent — reinstalla l'app Zavrik Agent."
            self.assertEqual(frames, [INSTALLING, setup_error(bundled)])
            await agent.await_log("WARN", WS, prefix="Installazione ideviceinstaller fallita ", since=mark)
            self.assertEqual(agent.calls("brew"), [])
            self.assertEqual([r.message for r in agent.find_log("WARN", WS, prefix="Installazione ", since=mark)], [
                f"Installazione libimobiledevice fallita: {bundled}",
                "Installazione ideviceinstaller fallita (ideviceinstaller mancante dal bundle dell'agent — reinstalla "
                "l'app Zavrik Agent.) — la rilevazione di QXCompanion installata non sarà disponibile",
            ])
            # The bundle's own ideviceinfo was the one asked.
            self.assertTrue(agent.calls("ideviceinfo"))


class Hotplug(SharedAgentCase):
    async def test_two_phones_at_the_first_cycle(self):
        p1, p2 = off_phone("00008110-0000000000000A01", "Uno"), off_phone("00008110-0000000000000A02", "Due")
        self.agent.write_scenario(sc.scenario(sc.device_list([p1.udid, p2.udid]), p1.rules(), p2.rules()))
        self.agent.standins.clear_calls()
        ws = await self.agent.authed(hide=())
        await send_frame(ws, {"type": "list_devices"})
        got = await frames_until(ws, 5)
        await ws.close()
        devices = [f for f in got if json.loads(f)["type"] == "devices"]
        self.assertEqual(len(devices), 1, got)
        objects = json.loads(devices[0])["items"]
        for o in objects:
            del o["needs_pairing"]
            o["type"] = "device_connected"
        watcher = [f for f in got if f not in devices]
        self.assertEqual(watcher, [frame_text(objects[0]), setup_failed(p1.udid), frame_text(objects[1]),
                                   setup_failed(p2.udid)])
        # Both were announced from the first listing, before any pause: the watcher's first
        # listing and the command's ran at once, as one listing.
        self.assertEqual(len(self.agent.calls("idevice_id")), 1)

    async def test_a_phone_that_appears_vanishes_and_comes_back(self):
        p = off_phone("00008110-0000000000000B01")
        # One idevice_id answer per watcher cycle: listed, gone, back.
        listing = sc.rule("idevice_id", ["-l"], sequence=[{"stdout": p.udid + "\n"}, {"stdout": ""},
                                                          {"stdout": p.udid + "\n"}])
        self.agent.write_scenario(sc.scenario(listing, p.rules()))
        mark = self.agent.mark()
        ws = await self.agent.authed(hide=())
        got = await frames_until(ws, 5, timeout=cycles_bound(2))
        await ws.close()
        self.assertEqual(kinds(got), [("device_connected", p.udid), ("companion_setup_failed", p.udid),
                                      ("device_disconnected", p.udid), ("device_connected", p.udid),
                                      ("companion_setup_failed", p.udid)])
        self.assertEqual(got[2], frame_text({"type": "device_disconnected", "udid": p.udid}))
        self.assertEqual(got[3], got[0])
        self.assertEqual([r.message for r in self.agent.find_log("INFO", WS, prefix="Hotplug: ", since=mark)], [
            f"Hotplug: nuovo device iOS rilevato — {p.udid}", f"Hotplug: device iOS disconnesso — {p.udid}",
            f"Hotplug: nuovo device iOS rilevato — {p.udid}"])

    async def test_two_dashboards_each_have_a_watcher_over_the_shared_phones(self):
        p = off_phone("00008110-0000000000000C01")
        self.agent.write_scenario(sc.scenario(sc.device_list([p.udid]), p.rules()))
        first = await self.agent.authed(hide=())
        second = await self.agent.authed(hide=())
        for ws in (first, second):
            self.assertEqual(kinds(await frames_until(ws, 2)), [("device_connected", p.udid),
                                                                ("companion_setup_failed", p.udid)])
        # Unplugged: each watcher sees it at its next cycle.
        self.agent.write_scenario(sc.scenario(sc.device_list([])))
        for ws in (first, second):
            self.assertEqual(await recv_text(ws, cycles_bound(2)),
                             frame_text({"type": "device_disconnected", "udid": p.udid}))
            await ws.close()


class Pairing(SharedAgentCase):
    async def test_trust_dialog_then_paired_and_five_counted_failures(self):
        trusting = sc.Phone(udid="00008110-0000000000000D01", companion_installed=True)
        stuck = "00008110-0000000000000D02"
        scenario = sc.scenario(
            sc.device_list([trusting.udid, stuck]),
            sc.pairing(trusting.udid, ("trust", "trust", "success")),
            sc.pairing(stuck, ("passcode", "no_device", "passcode", "no_device", "passcode")),
            sc.needs_pairing(trusting.udid, unless=["paired"]), trusting.rules(),
            unpaired_phone(stuck))
        self.agent.write_scenario(scenario)
        mark = self.agent.mark()
        ws = await self.agent.authed(hide=())
        got = []
        # The stuck phone's last failure, and the trusting phone's companion set-up, whose link
        # attempt takes some seconds to fail.
        while not {"device_pairing_failed", "companion_setup_failed"} <= {json.loads(t)["type"] for t in got}:
            got.append(await recv_text(ws, 30))
        got += await self.agent.settle(ws)
        await ws.close()
        mine = [t for t in got if json.loads(t).get("udid") == trusting.udid]
        required = frame_text({"type": "device_pairing_required", "udid": trusting.udid,
                               "message": "Sblocca l'iPhone e tocca 'Autorizza'"})
        self.assertEqual(mine[:4], [mine[0], required, required,
                                    frame_text({"type": "device_paired", "udid": trusting.udid})])
        self.assertEqual(json.loads(mine[0])["type"], "device_connected")
        self.assertNotIn("needs_pairing", json.loads(mine[0]))
        # Then its companion set-up, which reports its own outcome.
        self.assertEqual(kinds(mine[4:]), [("companion_setup_failed", trusting.udid)])
        self.assertEqual(len(self.agent.calls("idevicepair")), 3 + 5)

        theirs = [t for t in got if json.loads(t).get("udid") == stuck]
        passcode = sc.PAIR_OUTCOMES["passcode"][0].format(udid=stuck).lower()
        self.assertEqual(theirs[1:], [frame_text({"type": "device_pairing_failed", "udid": stuck,
                                                  "message": "Impossibile accoppiare il device — ricollega il cavo USB",
                                                  "reason": passcode})])
        warned = [r.message for r in self.agent.find_log("WARN", WS, prefix=f"Pairing fallito per {stuck}", since=mark)]
        self.assertEqual([w.split(": ")[0] for w in warned],
                         [f"Pairing fallito per {stuck} (tentativo {n}/5)" for n in range(1, 6)])
        # The tool's line breaks are escaped in the log, as all outside text is.
        self.assertEqual(warned[-1], f"Pairing fallito per {stuck} (tentativo 5/5): {passcode}".replace("\n", "\\n"))
        self.assertEqual(len(self.agent.find_log("WARN", SETUP, prefix="idevicepair output inatteso: ", since=mark)), 5)
        self.assertTrue(self.agent.find_log("INFO", SETUP, f"Device {trusting.udid} accoppiato con successo", since=mark))
        self.assertTrue(self.agent.find_log("INFO", WS, f"Pairing completato per {trusting.udid}", since=mark))


class WatcherEnd(unittest.IsolatedAsyncioTestCase):
    async def test_a_dashboard_that_leaves_stops_its_watcher_after_the_pause(self):
        with Agent(scenario=sc.scenario(sc.device_list([]))) as agent:
            mark = agent.mark()
            ws = await agent.authed()
            # Two listings a pause apart show the loop running, then the dashboard goes.
            self.assertTrue(await asyncio.to_thread(wait_until, lambda: len(agent.calls("idevice_id")) >= 2,
                                                    cycles_bound(2)))
            await ws.close()
            # A listing already under way when the dashboard left is counted before it: its
            # stand-in may log its call only seconds after the agent started it.
            self.assertTrue(await asyncio.to_thread(wait_until, lambda: not agent.live_tools("idevice_id"),
                                                    cycles_bound(1)))
            count = len(agent.calls("idevice_id"))
            # The watcher ends once its pause is over: within one more pause, whatever its length.
            await agent.await_log("DEBUG", WS, "Hotplug: watcher della connessione terminato", since=mark,
                                  timeout=cycles_bound(2))
            self.assertEqual(len(agent.calls("idevice_id")), count, "no listing after the dashboard left")


class Workflows(SharedAgentCase):
    async def run_command(self, rules, frame, count, absent=()):
        self.agent.write_scenario(sc.scenario(rules, sc.device_list([]), absent=absent))
        self.agent.standins.clear_calls()
        ws = await self.agent.authed()
        await send_frame(ws, frame)
        got = await frames_until(ws, count)
        self.assertEqual(await self.agent.settle(ws), [])
        await ws.close()
        return got

    def progress(self, udid, step):
        messages = {"activating": "Configurazione del device in corso...",
                    "preparing": "Configurazione automatica in corso (lingua, Wi-Fi, Apple ID, ecc.)..."}
        return frame_text({"type": "device_init_progress", "udid": udid, "step": step, "message": messages[step]})

    def init_result(self, udid, status, message):
        return frame_text({"type": "device_init_result", "udid": udid, "status": status, "message": message})

    async def test_initialize_device(self):
        u = "00008110-0000000000000E01"
        ok = [sc.go_ios_ok(["activate", "--udid", u], {}), sc.rule("ios", ["prepare", "--skip-all", "--udid", u],
                                                                   stderr=sc.GO_IOS_WARN)]
        got = await self.run_command(ok, {"type": "initialize_device", "udid": u}, 3)
        self.assertEqual(got, [self.progress(u, "activating"), self.progress(u, "preparing"), self.init_result(
            u, "ok", "Device inizializzato — lingua, Wi-Fi, Apple ID e le altre schermate sono state saltate.")])
        # No network known to the host: no Wi-Fi join.
        self.assertEqual([c[0] for c in self.agent.calls("ios") if c[0] != "tunnel"], ["activate", "prepare"])

        for name, rules, frames in (
                ("activation fails", [sc.go_ios_fail(["activate", "--udid", u], "failed activation", "EOF")],
                 [self.progress(u, "activating"),
                  self.init_result(u, "error", "Configurazione del device fallita: failed activation")]),
                ("preparation fails", [sc.go_ios_ok(["activate", "--udid", u], {}),
                                       sc.rule("ios", ["prepare", "--skip-all", "--udid", u], exit=1)],
                 [self.progress(u, "activating"), self.progress(u, "preparing"),
                  self.init_result(u, "error", "Configurazione automatica fallita: errore sconosciuto")])):
            with self.subTest(name):
                got = await self.run_command(rules, {"type": "initialize_device", "udid": u}, len(frames))
                self.assertEqual(got, frames)

    async def test_initialize_without_go_ios(self):
        u = "00008110-0000000000000E02"
        got = await self.run_command([], {"type": "initialize_device", "udid": u}, 2, absent=["ios"])
        self.assertEqual(got, [self.progress(u, "activating"), self.init_result(
            u, "error", "go-ios ('ios') non trovato: No such file or directory")])

    async def test_erase_device(self):
        u = "00008110-0000000000000E03"
        progress = frame_text({"type": "device_erase_progress", "udid": u,
                               "message": "Reset in corso — non scollegare il cavo USB..."})
        for name, rules, result in (
                ("erased", [sc.rule("ios", ["erase", "--force", "--udid", u], stderr=sc.GO_IOS_WARN)],
                 ("ok", "Device resettato — tornato alla schermata iniziale.")),
                ("refused", [sc.go_ios_fail(["erase", "--force", "--udid", u], "failed erasing device", "EOF")],
                 ("error", "Reset fallito: failed erasing device"))):
            with self.subTest(name):
                got = await self.run_command(rules, {"type": "erase_device", "udid": u}, 2)
                self.assertEqual(got, [progress, frame_text({"type": "device_erase_result", "udid": u,
                                                             "status": result[0], "message": result[1]})])


if __name__ == "__main__":
    unittest.main()
