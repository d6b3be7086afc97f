""""run_test" for every host test code, as the dashboard and the operator see it.

The runs of the big table go out together on one connection, as a dashboard running a
test plan would send them; each (udid, test_code) then has its own four frames in order."""

import json
import os
import re
import time
import unittest

from agent_harness import ALL_EVENTS, Agent, frame_text, recv_frame, sc, send_frame, unpaired_phone, without_watcher

A = "00008110-001A2B3C4D5E601E"     # paired, full facts, battery from the registry
B = "00008030-000A1B2C3D4E802E"     # on USB, not paired
C = "00008101-000C0FFEE0C0FF1E"     # battery from GasGauge (not listed)
D = "00008101-000D0D0D0D0D0D1E"     # battery from the lockdown domain only (not listed)
E = "00008101-000E0E0E0E0E0E1E"     # no battery source answers (not listed)
X = "00008120-0000DEADBEEF001E"     # nowhere

NOT_FOUND = "Device non trovato — verificare connessione USB"
NOT_PAIRED = "Device non paired — esegui: idevicepair pair"
TESTS = "zavrik_agent::tests"

PHONE_A = sc.Phone(udid=A, smart_battery=sc.smart_battery_ioreg(serial="F8Y0121A1BJQ1FPAE"))
PHONE_C = sc.Phone(udid=C, battery_registry=None, battery_level=64, battery_charging=True,
                   gas_gauge=sc.gas_gauge_xml(cycle_count=845, design_capacity=3000, full_charge_capacity=2100))
PHONE_D = sc.Phone(udid=D, battery_registry=None, gas_gauge=None, battery_level=42)

PANIC_TEXT = "panic(cpu 1 caller 0xfffffff0): è " * 590 + "coda"   # more than 20000 characters
PANIC_FILES = [
    {"name": "panic-full-2024-06-09-101500.ips", "content": PANIC_TEXT, "age_s": 86400},
    {"name": "panic-base-2024-06-08.ips", "content": "breve", "age_s": 2 * 86400},
    {"name": "panic-bad-utf8.ips", "content_hex": "70616e6963ff", "age_s": 3 * 86400},
    {"name": "AppleSEPPanic-2024-05-01.ips", "content": "vecchio", "age_s": 40 * 86400},
    {"name": "Panic-full-capitale.ips", "content": "no", "age_s": 3600},
    {"name": "xpanic-1.ips", "content": "no", "age_s": 3600},
    {"name": "panic-cartella", "kind": "dir", "age_s": 3600},
    {"name": "panic-link", "kind": "symlink", "target": "panic-base-2024-06-08.ips", "age_s": 3600},
]


def scenario():
    crash = sc.rule("idevicecrashreport", ["-u", A, "-f", "anic", "--keep", "*"], files=PANIC_FILES,
                    files_dir="--keep", stdout="".join(f"Copy: /{f['name']}\n" for f in PANIC_FILES) + "Done.\n")
    return sc.scenario(sc.device_list([A, B]), crash, PHONE_A.rules(), unpaired_phone(B), PHONE_C.rules(),
                       PHONE_D.rules(), unpaired_phone(E))


def result(udid, code, status, measured=None, expected=None, **raw):
    return {"type": "test_result", "udid": udid, "test_code": code, "status": status,
            "measured_value": measured, "expected_value": expected, "raw": {"udid": udid, **raw}}


def four_frames(udid, code, res):
    return [frame_text({"type": "test_started", "udid": udid, "test_code": code}),
            frame_text({"type": "test_progress", "udid": udid, "test_code": code, "progress": 0.0}),
            frame_text({"type": "test_progress", "udid": udid, "test_code": code, "progress": 1.0}),
            frame_text(res)]


COMPONENTS_A = [
    {"label": "Scheda WiFi/BT", "serial": "C7H12345ABCD", "year": 2011, "week": 23, "replaced": False,
     "note": "Originale"},
    {"label": "Mainboard", "serial": "F3X1234567ABCDEF1", "year": 2011, "week": 23, "replaced": False,
     "note": "Originale"},
    {"label": "Batteria", "serial": "F8Y0121A1BJQ1FPAE", "year": 2020, "week": 12, "replaced": True,
     "note": "Prodotto in 2020/12 — telefono prodotto in 2018/42"},
    # From the product's IORegistry: "mlb-serial-number" and "serial-number" (an empty label).
    {"label": "Mlb", "serial": "F3X1234567ABCDEF1", "year": 2011, "week": 23, "replaced": False,
     "note": "Originale"},
    {"label": "", "serial": "F2LXK0Q1N70D", "year": None, "week": None, "replaced": False,
     "note": "Seriale rilevato — confronto date non disponibile"},
]

EXPECTED = {
    (A, "device_info"): result(A, "device_info", "pass", "iPhone di Prova (iPhone 13)",
                               battery_level=0.8500000238418579, companion_installed=False,
                               device_name="iPhone di Prova", imei="356789104512345", model="iPhone 13",
                               os_version="17.4.1", paired=True, serial_number="F2LXK0Q1N70D"),
    (B, "device_info"): result(B, "device_info", "pass", "iPhone", battery_level=0.0, companion_installed=False,
                               device_name="", imei="", model="iPhone", os_version="unknown", paired=False,
                               serial_number=""),
    (X, "device_info"): result(X, "device_info", "error", error=NOT_FOUND),
    (A, "ios_version"): result(A, "ios_version", "pass", "17.4.1", ios_version="17.4.1"),
    (B, "ios_version"): result(B, "ios_version", "skip", reason=NOT_PAIRED),
    (A, "device_serial"): result(A, "device_serial", "pass", "F2LXK0Q1N70D", serial_number="F2LXK0Q1N70D"),
    (B, "device_serial"): result(B, "device_serial", "skip", reason=NOT_PAIRED),
    (A, "device_imei"): result(A, "device_imei", "pass", "356789104512345", imei="356789104512345"),
    (B, "device_imei"): result(B, "device_imei", "skip", reason=NOT_PAIRED),
    (X, "device_imei"): result(X, "device_imei", "skip",
                               reason="IMEI non disponibile — device non paired o iOS non supportato"),
    (A, "battery_health"): result(
        A, "battery_health", "pass", "Salute 90% — 85% (non in carica) — Cicli 312 — 30.5°C — 4.12V",
        "salute >= 80%", source="go-ios/batteryregistry", health_pct=89.9907034397273, level_pct=85,
        is_charging=False, cycle_count=312, design_capacity_mah=3227, nominal_capacity_mah=2904,
        temperature_celsius=30.5, voltage_mv=4123),
    (C, "battery_health"): result(
        C, "battery_health", "fail", "Salute 70% — 64% (in carica) — Cicli 845", "salute >= 80%",
        source="idevicediagnostics/GasGauge", health_pct=70.0, level_pct=64, is_charging=True, cycle_count=845,
        design_capacity_mah=3000),
    (D, "battery_health"): result(
        D, "battery_health", "pass", "42% (non in carica)", source="lockdown", level_pct=42, is_charging=False,
        note="Salute/cicli non disponibili — go-ios e idevicediagnostics non rispondono"),
    (E, "battery_health"): result(E, "battery_health", "skip", reason="Device non paired o strumenti non installati"),
    (A, "component_check"): result(
        A, "component_check", "fail", "Componenti sostituiti: Batteria", "Tutti i componenti originali",
        phone_serial="F2LXK0Q1N70D", phone_prod_year=2018, phone_prod_week=42, components=COMPONENTS_A),
    (B, "component_check"): result(B, "component_check", "error",
                                   error="Seriale device non disponibile — device non paired"),
    (B, "panic_log"): result(B, "panic_log", "skip", reason="idevicecrashreport: ERROR: No device found!"),
    (A, "Device_info"): result(A, "Device_info", "error", error="test 'Device_info' non implementato"),
    (A, "device_info "): result(A, "device_info ", "error", error="test 'device_info ' non implementato"),
    (A, "panic_log"): None,   # checked apart: its times come from the stand-in's clock
}


class HostTests(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = Agent(scenario=scenario())
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()

    async def run_all(self, ws, runs):
        """Send every run, then gather the frames per (udid, test_code) until each has its result."""
        for udid, code in runs:
            await send_frame(ws, {"type": "run_test", "udid": udid, "test_code": code})
        frames = {run: [] for run in runs}
        done = 0
        deadline = time.monotonic() + 90
        while done < len(runs):
            frame, text = await recv_frame(ws, timeout=max(1, deadline - time.monotonic()))
            key = (frame["udid"], frame["test_code"])
            self.assertIn(key, frames, text)
            frames[key].append(text)
            if frame["type"] == "test_result":
                done += 1
        return frames

    async def test_every_host_test_code(self):
        ws = await self.agent.authed(hide=ALL_EVENTS)
        mark = self.agent.mark()
        before = time.time()
        frames = await self.run_all(ws, list(EXPECTED))
        after = time.time()
        await ws.close()

        for (udid, code), res in EXPECTED.items():
            if res is None:
                continue
            with self.subTest(udid=udid, code=code):
                self.assertEqual(frames[(udid, code)], four_frames(udid, code, res))

        with self.subTest("panic_log"):
            got = frames[(A, "panic_log")]
            self.assertEqual(got[:3], four_frames(A, "panic_log", result(A, "panic_log", "pass"))[:3])
            panics = json.loads(got[3])["raw"]["panics"]
            ages = [86400, 2 * 86400, 3 * 86400]
            for p, age in zip(panics, ages):
                self.assertTrue(before - age - 2 <= p["modified_unix"] <= after - age + 2, (p["filename"], age))
            expected = result(A, "panic_log", "fail", "3", "0", panic_count=3, window_days=30, panics=[
                {"filename": "panic-full-2024-06-09-101500.ips", "modified_unix": panics[0]["modified_unix"],
                 "excerpt": PANIC_TEXT[:20000]},
                {"filename": "panic-base-2024-06-08.ips", "modified_unix": panics[1]["modified_unix"],
                 "excerpt": "breve"},
                {"filename": "panic-bad-utf8.ips", "modified_unix": panics[2]["modified_unix"], "excerpt": ""},
            ])
            self.assertEqual(got[3], frame_text(expected))
            # The download folder was the agent's own, in its TMPDIR, and is gone.
            (argv,) = [c for c in self.agent.calls("idevicecrashreport") if A in c]
            folder = argv[-1]
            self.assertRegex(folder, "^" + re.escape(self.agent.tmpdir) +
                             r"/qx-diag-crashlogs-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
            self.assertFalse(os.path.exists(folder))

        # What the operator sees.
        await self.agent.await_log("INFO", TESTS, prefix="Test '", count=len(EXPECTED), since=mark)
        for (udid, code), res in EXPECTED.items():
            status = res["status"] if res else "fail"
            self.assertEqual(len(self.agent.find_log("INFO", TESTS, f"Avvio test '{code}' per udid '{udid}'",
                                                     since=mark)), 1)
            self.assertEqual(len(self.agent.find_log(
                "INFO", TESTS, f"Test '{code}' completato per udid '{udid}' — status: {status}", since=mark)), 1)
        warnings = sorted(line for line in without_watcher(self.agent.lines_since(mark)) if line[0] == "WARN")
        self.assertEqual(warnings, sorted([
            ("WARN", TESTS, "Test sconosciuto: 'Device_info'"),
            ("WARN", TESTS, "Test sconosciuto: 'device_info '"),
            ("WARN", "zavrik_agent::tests::device_info", f"device_info: device {X} non trovato nella lista USB"),
            ("WARN", "zavrik_agent::tests::battery", f"battery_health: GasGauge non disponibile per {D}, fallback a lockdown"),
            ("WARN", "zavrik_agent::tests::battery", f"battery_health: GasGauge non disponibile per {E}, fallback a lockdown"),
            ("WARN", "zavrik_agent::tests::battery", f"battery_health: nessun dato disponibile per {E}"),
            ("WARN", "zavrik_agent::tests::component_check",
             "SysCfgDict non disponibile (Pairing record non trovato. Percorsi cercati:\\n"
             f"{self.agent.home}/Library/Lockdown/{A}.plist\\n/var/lib/lockdown/{A}.plist): fallback a tool CLI"),
            # The listings of the passive tests read the unpaired phone too, every time.
        ] + [("WARN", "zavrik_agent::ios::lockdown::macos",
              f"ideviceinfo fallito per {B} (device non paired?): ERROR: Could not connect to lockdownd: "
              "Invalid HostID (-21)")] * self.listings_since(mark)))
        self.assertTrue(self.agent.find_log("DEBUG", "zavrik_agent::tests::component_check",
                                            "Component check: phone prod date = (2018, 42) (serial=F2LXK0Q1N70D)",
                                            since=mark))

    def listings_since(self, mark):
        return len(self.agent.find_log("DEBUG", "zavrik_agent::ios::lockdown::macos", prefix="Device iOS (via ",
                                       since=mark))

    async def test_device_imei_asks_the_phone_before_the_list(self):
        mark = self.agent.mark()
        ws = await self.agent.authed(hide=ALL_EVENTS)
        # The connection's watcher lists the phones at once; the test's own calls come after.
        await self.agent.first_cycle(mark, [A, B])
        self.agent.standins.clear_calls()
        frames = await self.run_all(ws, [(A, "device_imei")])
        await ws.close()
        self.assertEqual(frames[(A, "device_imei")], four_frames(A, "device_imei", EXPECTED[(A, "device_imei")]))
        # One query of the phone and no listing of its own (a listing starts with idevice_id; the
        # watchers' listings of this and earlier connections may still be reading the phones).
        calls = self.agent.tool_calls()
        self.assertIn(("ideviceinfo", ["-u", A, "-k", "InternationalMobileEquipmentIdentity"]), calls)
        self.assertEqual([c for c in calls if c[0] == "idevice_id"], [])

    async def test_crash_report_tool_missing(self):
        self.agent.write_scenario(sc.scenario(absent=["idevicecrashreport"]))
        try:
            ws = await self.agent.authed(hide=ALL_EVENTS)
            frames = await self.run_all(ws, [(A, "panic_log")])
            await ws.close()
        finally:
            self.agent.write_scenario(scenario())
        res = json.loads(frames[(A, "panic_log")][3])
        reason = res["raw"].pop("reason")
        self.assertTrue(reason.startswith("idevicecrashreport non trovato: "), reason)
        self.assertEqual(res, result(A, "panic_log", "skip"))
        # The download folder is removed on this path too.
        self.assertEqual([n for n in os.listdir(self.agent.tmpdir) if n.startswith("qx-diag-crashlogs-")], [])


if __name__ == "__main__":
    unittest.main()
