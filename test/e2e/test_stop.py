"""The ordinary stop: SIGTERM, as a logout or `launchctl stop` sends it, at each moment of the
agent's work. Each time the agent must exit 0, leave none of the tools it started running, and
leave no package behind, whatever task was waiting when the signal came."""

import asyncio
import os
import sys
import unittest

from agent_harness import FIXTURES, MARKER_ENV, Agent, _environ_has, listing_that_never_ends, sc, send_frame, wait_until

sys.path.insert(0, FIXTURES)
sys.path.insert(0, os.path.join(FIXTURES, "backend"))

import backend as be  # noqa: E402
from companion_app.companion_app import running_companion_app  # noqa: E402
from test_install import BUNDLE, routes  # noqa: E402

PHONE = sc.Phone(companion_installed=True)
UDID = PHONE.udid


def running_tools(agent):
    """Pids of the live processes the agent started (its marker is in their environment)."""
    needle = f"{MARKER_ENV}={agent.marker}".encode()
    return [int(p) for p in os.listdir("/proc")
            if p.isdigit() and int(p) not in (os.getpid(), agent.pid) and _environ_has(p, needle)]


def grant_dir(agent):
    return os.path.join(agent.home, "Library", "Application Support", "QXDiagnosticAgent", "apps", "grants", UDID)


def files_in(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


async def until(predicate, timeout=30):
    assert await asyncio.to_thread(wait_until, predicate, timeout), "the moment to stop at never came"


class StopAtEachMoment(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        self.backend = be.Backend().start()
        self.addCleanup(self.backend.stop)
        self.app = self.enterContext(running_companion_app({"tests": {"gps": [{"silence": True}]}}))

    async def install_app(self, agent):
        ws = await agent.authed()
        await send_frame(ws, {"type": "install_app", "device_udid": UDID, "master_uuid": "m-1", "bundle_id": BUNDLE,
                              "certificate": "cert"})
        return ws

    # Each moment: the backend's routes, the scenario's rules before the phone's own, and what
    # brings the agent there (returns once it is there).

    async def idle(self, agent):
        mark = agent.mark()
        ws = await agent.authed()
        await agent.first_cycle(mark)
        await agent.settle(ws)

    async def mid_download(self, agent):
        await self.install_app(agent)
        # The package's file is being written while the backend holds the rest back.
        await until(lambda: files_in(grant_dir(agent)))

    async def during_ideviceinstaller(self, agent):
        await self.install_app(agent)
        await until(lambda: [c for c in agent.calls("ideviceinstaller") if "-i" in c])

    async def during_auto_setup_tool_run(self, agent):
        await agent.authed()
        await until(lambda: [c for c in agent.calls("ios") if c[:1] == ["launch"]])

    async def during_on_phone_test(self, agent):
        ws = await agent.authed()
        await send_frame(ws, {"type": "run_test", "udid": UDID, "test_code": "gps", "timeout": 60})
        await until(lambda: [m for _, m in self.app.received() if m.get("type") == "run_test"])
        self.assertTrue(agent.calls("iproxy"))

    async def test_sigterm_ends_the_agent_cleanly_whatever_it_is_doing(self):
        stalled = routes(ipa_reply={"body_size": 4 << 20, "stall_after": 1 << 16})
        hung_install = sc.rule("ideviceinstaller", ["-u", UDID, "-i", "*"], stdout="Copying 'app.ipa' to device... ",
                               hang=True)
        hung_launch = sc.companion_launch(UDID, hang=True)
        # With a phone listed, the watcher's own companion set-up links it beside what a moment does.
        linked = sc.companion_launch(UDID) + sc.iproxy_forward(self.app.address, UDID)
        moments = [
            ("idle", self.idle, [], [sc.device_list([])]),
            ("mid-download", self.mid_download, stalled, [sc.device_list([UDID])]),
            ("during ideviceinstaller", self.during_ideviceinstaller, routes(), [sc.device_list([UDID]), hung_install]),
            ("during the auto set-up's tool run", self.during_auto_setup_tool_run, [],
             [sc.device_list([UDID]), hung_launch]),
            # No listing ends: the on-phone test opens the link itself, and no watcher tidies it.
            ("during an on-phone test", self.during_on_phone_test, [], [listing_that_never_ends()]),
        ]
        for name, reach, backend_routes, rules in moments:
            with self.subTest(name):
                self.backend.reset(backend_routes)
                env = {"BACKEND_BASE_URL": self.backend.base_url + "/"}
                with Agent(sc.scenario(*rules, linked, PHONE.rules()), env=env) as agent:
                    await reach(agent)
                    self.assertTrue(running_tools(agent), "the moment has tools running")
                    status = agent.stop(timeout=20)
                    self.assertEqual(status, 0, agent.stderr_text()[-3000:])
                    self.assertEqual(agent.stderr_text(), "")
                    # Killed before the agent exited; a moment more for the kernel to take them.
                    self.assertTrue(wait_until(lambda: not running_tools(agent), 2), running_tools(agent))
                    self.assertEqual(files_in(grant_dir(agent)), [])


if __name__ == "__main__":
    unittest.main()
