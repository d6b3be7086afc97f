""""list_devices" as the dashboard sees it, from stand-in phones and from the USB registry."""

import unittest

from agent_harness import (ALL_EVENTS, SharedAgentCase, Agent, frame_text, recv_text, sc, send_frame, unpaired_phone,
                           without_watcher)

TARGET = "zavrik_agent::ios::lockdown::macos"
PAIRED = sc.Phone(udid="00008110-001A2B3C4D5E601E")
UNPAIRED = "00008030-000A1B2C3D4E802E"


def device_lines(agent, mark):
    """The operator's lines after mark, without the session's connection and authentication lines
    and without those of the connection's device watcher."""
    return [line for line in without_watcher(agent.lines_since(mark))
            if line[:2] != ("INFO", "zavrik_agent::ws_server")]


def device_object(udid, **fields):
    """A device object with the record's defaults, as the agent sends it."""
    d = {
        "udid": udid, "model": "iPhone", "device_name": "", "os_version": "unknown", "serial_number": "",
        "imei": "", "region": "", "fmip_locked": False, "color": "", "battery_level": 0.0,
        "battery_health_pct": None, "battery_cycle_count": None, "battery_design_capacity_mah": None,
        "companion_installed": False, "developer_mode_enabled": None, "activated": True, "needs_pairing": False,
        "model_number": "", "baseband_version": "", "wifi_address": "", "bluetooth_address": "",
        "battery_serial": None, "battery_manufacture_year": None, "platform": "ios",
    }
    assert set(fields) <= set(d), set(fields) - set(d)
    d.update(fields)
    return d


PAIRED_OBJECT = device_object(
    PAIRED.udid,
    model="iPhone 13",
    device_name="iPhone di Prova",
    os_version="17.4.1",
    serial_number="F2LXK0Q1N70D",
    imei="356789104512345",
    region="US",
    color="Starlight",
    battery_level=0.8500000238418579,
    # 2904 of 3227 mAh from the battery registry, narrowed to a 32-bit float.
    battery_health_pct=89.9906997680664,
    battery_cycle_count=312,
    battery_design_capacity_mah=3227,
    developer_mode_enabled=True,
    model_number="MLPF3",
    baseband_version="3.50.03",
    wifi_address="a4:83:e7:11:22:33",
    bluetooth_address="a4:83:e7:11:22:34",
    battery_serial="F8Y2143A1BJQ1FPAE",
    battery_manufacture_year=2012,
)


class DeviceList(SharedAgentCase):
    async def list_devices(self, scenario, udids=()):
        """The "devices" reply, once the connection's watcher has made its own first listing
        (its calls and lines come before mark), so that what follows is the command's alone."""
        self.agent.write_scenario(scenario)
        self.agent.standins.clear_calls()
        before = self.agent.mark()
        ws = await self.agent.authed(hide=ALL_EVENTS)
        await self.agent.first_cycle(before, udids)
        self.agent.standins.clear_calls()
        mark = self.agent.mark()
        await send_frame(ws, {"type": "list_devices"})
        text = await recv_text(ws, timeout=30)
        self.assertEqual(await self.agent.settle(ws), [])
        await ws.close()
        return text, mark

    async def test_paired_and_unpaired_phones(self):
        scenario = sc.scenario(sc.device_list([PAIRED.udid, UNPAIRED]), PAIRED.rules(), unpaired_phone(UNPAIRED))
        text, mark = await self.list_devices(scenario, [PAIRED.udid, UNPAIRED])
        unpaired = device_object(UNPAIRED, needs_pairing=True)
        expected = {"type": "devices", "items": [PAIRED_OBJECT, unpaired]}
        self.assertEqual(frame_text(expected), text)
        self.assertIn('"battery_level":0.8500000238418579,', text)
        self.assertIn('"battery_level":0.0,', text)
        self.assertIn('"battery_health_pct":null,"battery_level":0.0,', text)
        self.assertEqual(device_lines(self.agent, mark), [
            ("WARN", TARGET, f"ideviceinfo fallito per {UNPAIRED} (device non paired?): "
                             "ERROR: Could not connect to lockdownd: Invalid HostID (-21)"),
        ])
        self.assertTrue(self.agent.find_log("DEBUG", TARGET, "Device iOS (via idevice_id): 2", since=mark))
        # The unpaired phone's facts stop at the first failing query; ioreg is not asked.
        self.assertEqual([argv for argv in self.agent.calls("ideviceinfo") if UNPAIRED in argv],
                         [["-u", UNPAIRED]])
        self.assertEqual(self.agent.calls("ioreg"), [])

        # The battery figures are kept per phone: a second listing does not ask again.
        again, _ = await self.list_devices(scenario, [PAIRED.udid, UNPAIRED])
        self.assertEqual(again, text)
        self.assertEqual([c for c in self.agent.calls("ios") if c[0] == "batteryregistry"], [])
        self.assertEqual([c for c in self.agent.calls("idevicediagnostics") if "AppleSmartBattery" in c], [])

    async def test_no_phone_at_all(self):
        text, mark = await self.list_devices(sc.scenario())
        self.assertEqual(text, '{"items":[],"type":"devices"}')
        self.assertEqual(self.agent.calls("ioreg"), [["-p", "IOUSB", "-l"]])
        self.assertEqual(device_lines(self.agent, mark), [])

    async def test_usb_registry_fallback(self):
        usb = [sc.UsbDevice(product_name="Tastiera USB", serial="KB0001", iphone=False),
               sc.UsbDevice(product_name="iPhone 15 Pro", serial="00008130000A1B2C3D4E801E"),
               sc.UsbDevice(product_name="iPhone", serial=None)]
        for name, listing, warn in (
                ("idevice_id lists none", sc.device_list([]), []),
                ("no usbmuxd", sc.no_usbmuxd(),
                 [("WARN", TARGET, "idevice_id -l: ERROR: Unable to retrieve device list!")]),
                ("idevice_id fails silently", [sc.rule("idevice_id", ["-l"], exit=1)], [])):
            with self.subTest(name):
                text, mark = await self.list_devices(sc.scenario(listing, sc.ioreg(usb)),
                                                     ["ioreg:00008130000A1B2C3D4E801E"])
                expected = {"type": "devices", "items": [
                    device_object("ioreg:00008130000A1B2C3D4E801E", model="iPhone 15 Pro", needs_pairing=True)]}
                self.assertEqual(text, frame_text(expected))
                self.assertEqual(device_lines(self.agent, mark), warn)
                self.assertTrue(self.agent.find_log(
                    "DEBUG", TARGET, "Device iOS (via ioreg, libimobiledevice non disponibile o device non paired): 1",
                    since=mark))
                # Nothing is read from a phone known only to the USB registry.
                self.assertEqual(self.agent.calls("ideviceinfo"), [])

    async def test_ioreg_output_that_is_not_utf8_gives_an_empty_list(self):
        text_bytes = sc.ioreg_usb_text([sc.UsbDevice()]).encode() + b"\xff\xfe"
        scenario = sc.scenario(sc.device_list([]), sc.rule("ioreg", ["-p", "IOUSB", "-l"], stdout_hex=text_bytes.hex()))
        text, mark = await self.list_devices(scenario)
        self.assertEqual(text, '{"items":[],"type":"devices"}')
        self.assertEqual(device_lines(self.agent, mark), [])


class ToolsMissing(unittest.IsolatedAsyncioTestCase):
    async def test_neither_tool_found_gives_two_warnings_and_an_empty_list(self):
        with Agent(scenario=sc.scenario(absent=["idevice_id", "ioreg"])) as agent:
            mark = agent.mark()
            ws = await agent.authed()
            await send_frame(ws, {"type": "list_devices"})
            self.assertEqual(await recv_text(ws), '{"items":[],"type":"devices"}')
            self.assertEqual(await agent.settle(ws), [])
            await ws.close()
            # The command's listing and the watcher's first one, side by side: each warns twice.
            await agent.await_log("WARN", TARGET, prefix="ioreg non disponibile: ", count=2, since=mark)
            lines = device_lines(agent, mark)
            self.assertEqual([(level, target) for level, target, _ in lines], [("WARN", TARGET)] * 4)
            self.assertEqual(sorted(m.split(":")[0] for _, _, m in lines),
                             ["idevice_id non disponibile (brew install libimobiledevice)"] * 2
                             + ["ioreg non disponibile"] * 2)


if __name__ == "__main__":
    unittest.main()
