"""The agent with Debian's real libimobiledevice tools and go-ios, and no phone attached.

No stand-ins: PATH holds /usr/bin. No usbmuxd runs here; should one be running on this
machine, the tools are pointed at a loopback port where nothing listens, which makes them
answer exactly as without usbmuxd ("ERROR: Unable to retrieve device list!", status 255)."""

import json
import os
import shutil
import subprocess
import unittest

from agent_harness import Agent, frame_text, pong_roundtrip, recv_text, send_frame

LISTING = "zavrik_agent::ios::lockdown::macos"
UDID = "00008110-001A2B3C4D5E601E"


def environment():
    env = {}
    if os.path.exists("/var/run/usbmuxd"):
        env["USBMUXD_SOCKET_ADDRESS"] = "127.0.0.1:1"
    return env


@unittest.skipUnless(shutil.which("idevice_id", path="/usr/bin") and shutil.which("ideviceinfo", path="/usr/bin"),
                     "libimobiledevice-utils is not installed")
class RealToolsWithoutPhone(unittest.IsolatedAsyncioTestCase):
    async def test_listing_and_tests_without_phone_leave_the_agent_healthy(self):
        with Agent(real_tools=True, env=environment()) as agent:
            ws = await agent.authed()
            mark = agent.mark()
            await send_frame(ws, {"type": "list_devices"})
            self.assertEqual(await recv_text(ws, timeout=30), '{"items":[],"type":"devices"}')
            await agent.settle(ws)
            warnings = [line for line in agent.lines_since(mark) if line[1] == LISTING]
            self.assertEqual(warnings[0], ("WARN", LISTING, "idevice_id -l: ERROR: Unable to retrieve device list!"))
            # A Linux host has no ioreg: the USB registry fallback cannot start it. The connection's
            # watcher lists the phones too, so its cycle may log the same two lines again.
            self.assertEqual(len(set(warnings)), 2)
            self.assertTrue(warnings[1][2].startswith("ioreg non disponibile: "), warnings[1])

            # Tests of a phone that is not there end in their skip results, not in errors of the agent.
            for code, res in (
                    ("device_imei", {"reason": "IMEI non disponibile — device non paired o iOS non supportato"}),
                    ("battery_health", {"reason": "Device non paired o strumenti non installati"})):
                with self.subTest(code):
                    await send_frame(ws, {"type": "run_test", "udid": UDID, "test_code": code})
                    frames = [await recv_text(ws, timeout=60) for _ in range(4)]
                    self.assertEqual(frames[3], frame_text({
                        "type": "test_result", "udid": UDID, "test_code": code, "status": "skip",
                        "measured_value": None, "expected_value": None, "raw": {"udid": UDID, **res}}))
            # Debian's idevicecrashreport (1.3.0) has no "-f": it prints its usage and downloads
            # nothing, which is no pass; a newer one finds no phone. Either way a skip.
            with self.subTest("panic_log"):
                await send_frame(ws, {"type": "run_test", "udid": UDID, "test_code": "panic_log"})
                frames = [await recv_text(ws, timeout=60) for _ in range(4)]
                res = json.loads(frames[3])
                self.assertEqual((res["type"], res["status"], sorted(res["raw"])),
                                 ("test_result", "skip", ["reason", "udid"]), frames[3])
                self.assertTrue(res["raw"]["reason"].startswith("idevicecrashreport: "), res["raw"])
                version = subprocess.run(["/usr/bin/idevicecrashreport", "-v"], capture_output=True, text=True)
                if version.stdout.strip() == "idevicecrashreport 1.3.0":
                    self.assertTrue(res["raw"]["reason"].startswith(
                        "idevicecrashreport: Usage: idevicecrashreport [OPTIONS] DIRECTORY\n"), res["raw"])
            self.assertEqual(await pong_roundtrip(ws), ['{"type":"pong"}'])
            await ws.close()
            self.assertTrue(agent.running())


if __name__ == "__main__":
    unittest.main()
