""""install_app" end to end: the dashboard's command, the local grant backend, the package
download with its checks, a stand-in ideviceinstaller that prints its progress over time,
and every frame of the install as the dashboard sees it."""

import base64
import hashlib
import json
import os
import shutil
import struct
import sys
import tempfile
import unittest

from agent_harness import Agent, FIXTURES, frame_text, recv_frame, sc, send_frame

sys.path.insert(0, os.path.join(FIXTURES, "backend"))
import backend as be  # noqa: E402

PHONE = sc.Phone()
UDID = PHONE.udid
BUNDLE = "it.kelvoru.zavrik"
GRANT_ID = "g-7/x?y"      # a "/" and a "?" stay inside the one path segment
GRANT_PATH = "/v1/companion-grants/g-7%2Fx%3Fy"
PACKAGE = b"PK\x03\x04zavrik-companion" * 4000
PACKAGE_SHA = hashlib.sha256(PACKAGE).hexdigest()
INSTALL_TYPES = ("install_started", "install_progress", "install_result", "install_error")
BACKEND_TEXT = "BACKEND_BASE_URL non configurato — impossibile autorizzare l'install per questo device"


def grant(**fields):
    g = {"id": GRANT_ID, "master_uuid": "m-1", "bundle_id": BUNDLE, "sha256": PACKAGE_SHA, "size_bytes": len(PACKAGE)}
    g.update(fields)
    return g


def routes(grant_reply=None, ipa_reply=None, complete_reply=None):
    return [
        dict(grant_reply or {"status": 201, "json": grant()}, method="POST", path="/v1/companion-grants"),
        dict(ipa_reply or {"body_b64": base64.b64encode(PACKAGE).decode()}, method="GET",
             path=GRANT_PATH + "/ipa"),
        dict(complete_reply or {"status": 204}, method="POST", path=GRANT_PATH + "/complete"),
    ]


def expected_logs(fail_at=None):
    out, err = sc.app_install_output(fail_at=fail_at)
    lines = out.split("\n")
    if lines[-1] == "":
        lines.pop()
    if err:
        lines += err.rstrip("\n").split("\n")
    return "\n".join(lines)


class InstallCase(unittest.IsolatedAsyncioTestCase):
    agent_env = {}
    tls = False

    @classmethod
    def setUpClass(cls):
        cls.ca_dir = tempfile.mkdtemp(prefix="zavrik-ca-")
        env = {}
        tls = None
        if cls.tls:
            ca, cert, key = be.make_test_ca(cls.ca_dir)
            tls = (cert, key)
            env["SSL_CERT_FILE"] = ca
        cls.backend = be.Backend(tls=tls).start()
        env["BACKEND_BASE_URL"] = cls.backend.base_url + "/"
        env.update(cls.agent_env)
        cls.agent = Agent(env=env)
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.backend.stop()
        shutil.rmtree(cls.ca_dir, ignore_errors=True)

    def grant_dir(self, udid=UDID):
        return os.path.join(self.agent.home, "Library", "Application Support", "QXDiagnosticAgent", "apps",
                            "grants", udid)

    async def install(self, backend_routes, installer_rules=(), udid=UDID, absent=()):
        """Runs one "install_app"; the install frames (parsed, text) up to the last one."""
        self.backend.reset(backend_routes)
        # The listed phone has the app already, so the watcher's own companion set-up asks the
        # backend for nothing.
        self.agent.write_scenario(sc.scenario(sc.device_list([UDID]), sc.companion_installed(UDID),
                                              list(installer_rules), PHONE.rules(), absent=absent))
        self.agent.standins.clear_calls()
        self.token = self.agent.token()
        ws = await self.agent.authed(token=self.token)
        await send_frame(ws, {"type": "install_app", "device_udid": udid, "master_uuid": "m-1",
                              "bundle_id": BUNDLE, "certificate": "cert"})
        frames = []
        while True:
            obj, text = await recv_frame(ws, timeout=60)
            if obj.get("type") not in INSTALL_TYPES:
                continue  # the device watcher's own frames
            frames.append((obj, text))
            if obj["type"] == "install_error" or (obj["type"] == "install_result" and obj["status"] == "success"):
                break
        for obj, _ in frames:
            self.assertEqual(obj["udid"], udid)
        self.assertEqual(frames[0][1], frame_text({"type": "install_started", "udid": udid}))
        extra = [f for f in await self.agent.settle(ws) if json.loads(f).get("type") in INSTALL_TYPES]
        self.assertEqual(extra, [])
        await ws.close()
        self.assertNoPackageLeft(udid)
        self.assertTokenNeverLogged()
        return frames

    def assertNoPackageLeft(self, udid):
        d = self.grant_dir(udid)
        if os.path.isdir(d):
            self.assertEqual(os.listdir(d), [])

    def assertTokenNeverLogged(self):
        for r in self.agent.records:
            self.assertNotIn(self.token, r.raw)
        self.assertNotIn(self.token, self.agent.stderr_text())

    def installer_runs(self):
        return [argv for argv in self.agent.calls("ideviceinstaller") if "-i" in argv]

    def assertBearerOnEveryRequest(self):
        for r in self.backend.requests():
            self.assertEqual(r["authorization"], f"Bearer {self.token}", r)


class InstallApp(InstallCase):
    async def test_install_end_to_end(self):
        rules = sc.app_install_streamed(UDID, expect_file={"size": len(PACKAGE), "sha256": PACKAGE_SHA})
        frames = await self.install(routes(), rules)
        types = [f["type"] for f, _ in frames]
        self.assertEqual(types[0], "install_started")
        self.assertEqual(types[-1], "install_result")
        progress = [f["progress"] for f, _ in frames if f["type"] == "install_progress"]
        # Each step as the tool prints it (a 32-bit fraction widened), then 1.0.
        steps = [pct for _, pct in sc.INSTALL_STEPS]
        widen = lambda pct: struct.unpack("f", struct.pack("f", pct / 100.0))[0]
        self.assertEqual(progress, [widen(p) for p in steps] + [1.0])
        self.assertIn(frame_text({"type": "install_progress", "udid": UDID, "progress": widen(5)}),
                      [t for _, t in frames])
        result, text = frames[-1]
        self.assertEqual(result["status"], "success")
        self.assertEqual(result["logs"], expected_logs())
        self.assertIsInstance(result["duration_ms"], int)
        self.assertEqual(set(result), {"type", "udid", "status", "logs", "duration_ms"})
        self.assertEqual(text, frame_text(result))

        reqs = self.backend.requests()
        self.assertEqual([(r["method"], r["target"]) for r in reqs], [
            ("POST", "/v1/companion-grants"), ("GET", GRANT_PATH + "/ipa"), ("POST", GRANT_PATH + "/complete")])
        self.assertEqual(reqs[0]["body"], frame_text({"bundle_id": BUNDLE, "device_model": "iPhone 13",
                                                      "ios_version": "17.4.1", "udid": UDID}))
        self.assertEqual(reqs[0]["content_type"], "application/json")
        self.assertEqual(reqs[2]["body"], '{"status":"success"}')
        self.assertBearerOnEveryRequest()
        package = os.path.join(self.grant_dir(), "app.ipa")
        self.assertEqual(self.installer_runs(), [["-u", UDID, "-i", package]])
        self.assertTrue(os.path.isdir(self.grant_dir()))  # the folder stays, the package goes

    async def test_failures_before_the_install_never_run_the_installer(self):
        wrong = "0" * 64
        cases = [
            ("no reply", routes(grant_reply={"drop": True}), "richiesta grant companion", 1),
            ("403", routes(grant_reply={"status": 403, "body": "tenant senza licenza"}),
             "grant companion HTTP 403 Forbidden: tenant senza licenza", 1),
            ("503", routes(grant_reply={"status": 503, "body": "riprova"}),
             "grant companion HTTP 503 Service Unavailable: riprova", 1),
            ("bad JSON", routes(grant_reply={"body": "{\"id\":"}), "JSON grant companion", 1),
            ("no id", routes(grant_reply={"json": {"master_uuid": "m", "bundle_id": BUNDLE}}),
             "JSON grant companion", 1),
            ("download 404", routes(ipa_reply={"status": 404, "body": "scaduto"}), "download IPA grant", 2),
            ("wrong size", routes(grant_reply={"json": grant(size_bytes=len(PACKAGE) + 1)}),
             f"dimensione IPA inattesa: attesi {len(PACKAGE) + 1} byte, ricevuti {len(PACKAGE)}", 2),
            ("wrong hash", routes(grant_reply={"json": grant(sha256=wrong)}),
             f"sha256 IPA non corrisponde: atteso {wrong}, calcolato {PACKAGE_SHA}", 2),
            ("truncated", routes(ipa_reply={"body_size": 100000, "truncate": 5000},
                                 grant_reply={"json": grant(sha256=None, size_bytes=None)}), None, 2),
        ]
        for name, backend_routes, error, requests in cases:
            with self.subTest(name):
                frames = await self.install(backend_routes, sc.app_install(UDID))
                self.assertEqual([f["type"] for f, _ in frames], ["install_started", "install_error"],
                                 (frames, self.backend.requests()))
                got = frames[-1][0]["error"]
                if error is None:
                    self.assertTrue(got and got != "download IPA grant", got)
                else:
                    self.assertEqual(got, error)
                self.assertEqual(frames[-1][1], frame_text({"type": "install_error", "udid": UDID, "error": got}))
                self.assertEqual(self.installer_runs(), [])
                self.assertEqual(len(self.backend.requests()), requests)
                self.assertBearerOnEveryRequest()

    async def test_a_udid_that_cannot_name_a_folder_fails_after_the_grant(self):
        udid = "ioreg:F2LXK0Q1N70D"
        frames = await self.install(routes(), sc.app_install(udid), udid=udid)
        self.assertEqual(frames[-1][0]["error"], 'UDID non valido (caratteri non ammessi): "ioreg:F2LXK0Q1N70D"')
        reqs = self.backend.requests()
        self.assertEqual(len(reqs), 1)
        # No listed phone has that UDID: model and version go out empty.
        self.assertEqual(reqs[0]["body"], frame_text({"bundle_id": BUNDLE, "device_model": "", "ios_version": "",
                                                      "udid": udid}))
        self.assertEqual(self.installer_runs(), [])

    async def test_checks_that_pass(self):
        empty = hashlib.sha256(b"").hexdigest()
        cases = [
            ("upper-case digest", routes(grant_reply={"json": grant(sha256=PACKAGE_SHA.upper())})),
            ("no checks", routes(grant_reply={"json": grant(sha256=None, size_bytes=None)})),
            ("a 204 download", routes(grant_reply={"json": grant(sha256=empty, size_bytes=0)},
                                      ipa_reply={"status": 204})),
        ]
        for name, backend_routes in cases:
            with self.subTest(name):
                frames = await self.install(backend_routes, sc.app_install(UDID))
                self.assertEqual(frames[-1][0]["status"], "success")
                self.assertEqual(len(self.installer_runs()), 1)

    async def test_a_failing_install_reports_its_result_then_the_error(self):
        frames = await self.install(routes(), sc.app_install(UDID, fail_at="VerifyingApplication"))
        types = [f["type"] for f, _ in frames]
        self.assertEqual(types[-2:], ["install_result", "install_error"])
        prefix = "ideviceinstaller uscito con exit status: 1: "
        result = frames[-2][0]
        self.assertEqual(result["status"], "error")
        error = result["error"]
        # Both streams are read as their lines come, so the error line may come before the last
        # progress lines: each stream keeps its own order.
        self.assertTrue(error.startswith(prefix), error)
        out, err = sc.app_install_output(fail_at="VerifyingApplication")
        got = error[len(prefix):].split("\n")
        err_lines = err.rstrip("\n").split("\n")
        self.assertEqual([line for line in got if line not in err_lines], out.rstrip("\n").split("\n"))
        self.assertEqual(sorted(got), sorted(expected_logs("VerifyingApplication").split("\n")))
        self.assertEqual(result["logs"], f"Installazione automatica fallita per {BUNDLE}: {error}")
        self.assertEqual(frames[-1][0]["error"], error)
        self.assertNotIn(1.0, [f["progress"] for f, _ in frames if f["type"] == "install_progress"])
        complete = self.backend.requests()[-1]
        self.assertEqual(complete["target"], GRANT_PATH + "/complete")
        self.assertEqual(complete["body"], json.dumps({"error": error, "status": "error"}, separators=(",", ":"),
                                                      ensure_ascii=False))

    async def test_a_missing_installer(self):
        frames = await self.install(routes(), absent=["ideviceinstaller"])
        error = "impossibile avviare ideviceinstaller: No such file or directory"
        self.assertEqual([f["type"] for f, _ in frames], ["install_started", "install_result", "install_error"])
        self.assertEqual(frames[1][0]["error"], error)
        self.assertEqual(frames[1][0]["logs"], f"Installazione automatica fallita per {BUNDLE}: {error}")
        self.assertEqual(frames[2][0]["error"], error)
        self.assertEqual(json.loads(self.backend.requests()[-1]["body"]), {"error": error, "status": "error"})

    async def test_a_failing_completion_changes_nothing(self):
        for name, reply in [("500", {"status": 500, "body": "boom"}), ("no reply", {"drop": True})]:
            with self.subTest(name):
                frames = await self.install(routes(complete_reply=reply), sc.app_install(UDID))
                self.assertEqual(frames[-1][0]["status"], "success")
                self.assertEqual(len(self.backend.requests()), 3)

    async def test_a_support_folder_that_cannot_be_made(self):
        apps = os.path.dirname(os.path.dirname(self.grant_dir()))
        shutil.rmtree(apps, ignore_errors=True)
        os.makedirs(os.path.dirname(apps), exist_ok=True)
        with open(apps, "w") as f:
            f.write("not a folder")
        try:
            frames = await self.install(routes(), sc.app_install(UDID))
        finally:
            os.unlink(apps)
        self.assertEqual(frames[-1][0]["error"], "Not a directory")
        self.assertEqual(self.installer_runs(), [])

    async def test_two_installs_for_one_phone_run_one_after_the_other(self):
        self.backend.reset(routes())
        self.agent.write_scenario(sc.scenario(sc.device_list([UDID]), sc.app_install_streamed(UDID, delay_ms=30),
                                              PHONE.rules()))
        self.token = self.agent.token()
        ws = await self.agent.authed(token=self.token)
        frame = {"type": "install_app", "device_udid": UDID, "master_uuid": "m", "bundle_id": BUNDLE,
                 "certificate": "c"}
        await send_frame(ws, frame)
        await send_frame(ws, frame)
        seen = []
        while seen.count("install_result") < 2:
            obj, _ = await recv_frame(ws, timeout=60)
            if obj.get("type") in ("install_started", "install_result"):
                seen.append(obj["type"])
        self.assertEqual(seen, ["install_started", "install_result", "install_started", "install_result"])
        await ws.close()
        self.assertNoPackageLeft(UDID)


class InstallOverHttps(InstallCase):
    tls = True   # the backend's certificate comes from a CA made now, named by SSL_CERT_FILE

    async def test_install_over_https(self):
        self.assertTrue(self.backend.base_url.startswith("https://"))
        frames = await self.install(routes(), sc.app_install(UDID))
        self.assertEqual(frames[-1][0]["status"], "success")
        self.assertEqual(len(self.backend.requests()), 3)
        self.assertBearerOnEveryRequest()


class InstallWithoutBackend(InstallCase):
    agent_env = {"BACKEND_BASE_URL": ""}

    async def test_an_empty_base_url_sends_no_request(self):
        frames = await self.install(routes(), sc.app_install(UDID))
        self.assertEqual([f for _, f in frames], [
            frame_text({"type": "install_started", "udid": UDID}),
            frame_text({"type": "install_error", "udid": UDID, "error": BACKEND_TEXT}),
        ])
        self.assertEqual(self.backend.requests(), [])


if __name__ == "__main__":
    unittest.main()
