"""The agent's own SysCfg road when the pairing record is not in a file it can read.

A Mac keeps its records where only root reads them, so the agent asks usbmuxd
("ReadPairRecord"). Here the agent's HOME has no Library/Lockdown; the simulated usbmuxd
has the record, and the component check still reads the phone's SysCfg through it."""

import json
import os
import sys
import unittest

from agent_harness import ALL_EVENTS, FIXTURES, Agent, recv_frame, sc, send_frame, without_watcher

sys.path.insert(0, FIXTURES)
from phone_sim.harness import running_phone_sim  # noqa: E402

U = "00008110-00AB12CD34EF561E"
SYSCFG = "zavrik_agent::ios::syscfg"
CHECK = "zavrik_agent::tests::component_check"


async def component_check(agent):
    ws = await agent.authed(hide=ALL_EVENTS)
    await send_frame(ws, {"type": "run_test", "udid": U, "test_code": "component_check"})
    while True:
        frame, _ = await recv_frame(ws, timeout=60)
        if frame["type"] == "test_result":
            await ws.close()
            return frame


def agent_for(sim):
    phone = sc.Phone(udid=U)
    env = {"USBMUXD_SOCKET_ADDRESS": sim.usbmuxd_socket_address}
    return Agent(scenario=sc.scenario(sc.device_list([U]), phone.rules()), env=env)


@unittest.skipIf(os.path.exists(f"/var/lib/lockdown/{U}.plist"), "a real record for the test UDID exists")
class PairRecordFromUsbmuxd(unittest.IsolatedAsyncioTestCase):
    async def test_syscfg_road_takes_the_record_from_usbmuxd(self):
        # The phone's front camera serial, only in its SysCfg: the tools do not know it.
        phone = {"udid": U, "syscfg": {"FCMS": {"$text_data": "DNM94502FGHIJ\u0000"}}}
        with running_phone_sim({"phones": [phone]}) as sim, agent_for(sim) as agent:
            self.assertNotEqual(sim.home, agent.home)
            self.assertFalse(os.path.exists(os.path.join(agent.home, "Library", "Lockdown")))
            mark = agent.mark()
            res = await component_check(agent)

            serials = {c["label"]: c["serial"] for c in res["raw"]["components"]}
            self.assertEqual(serials.get("Camera Frontale"), "DNM94502FGHIJ", json.dumps(res))
            self.assertTrue(agent.find_log("DEBUG", SYSCFG, "Pairing record letto da: usbmuxd", since=mark))
            self.assertTrue(agent.find_log("DEBUG", CHECK, prefix="SysCfgDict ok: ", since=mark))
            warnings = [line for line in without_watcher(agent.lines_since(mark)) if line[0] == "WARN"]
            self.assertEqual(warnings, [])
            self.assertEqual([c for c in agent.calls("idevicediagnostics")], [], "no fallback to the tools")

            asks = [e["request"] for e in sim.requests("usbmuxd") if e["request"].get("MessageType") == "ReadPairRecord"]
            self.assertEqual(asks, [{"MessageType": "ReadPairRecord", "PairRecordID": U,
                                     "ClientVersionString": "zavrik-agent", "ProgName": "zavrik-agent"}])

    async def test_without_a_record_anywhere_the_check_falls_back_with_the_files_listed(self):
        phone = {"udid": U, "serve_pair_record": False}
        with running_phone_sim({"phones": [phone]}) as sim, agent_for(sim) as agent:
            mark = agent.mark()
            await component_check(agent)
            await agent.await_log("WARN", CHECK, prefix="SysCfgDict non disponibile (", since=mark)
            self.assertTrue(agent.find_log(
                "WARN", CHECK,
                "SysCfgDict non disponibile (Pairing record non trovato. Percorsi cercati:\\n"
                f"{agent.home}/Library/Lockdown/{U}.plist\\n/var/lib/lockdown/{U}.plist): fallback a tool CLI",
                since=mark))
            asks = [e for e in sim.requests("usbmuxd") if e["request"].get("MessageType") == "ReadPairRecord"]
            self.assertEqual(len(asks), 1)


if __name__ == "__main__":
    unittest.main()
