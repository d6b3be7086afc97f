"""Start-up as an operator sees it: the secret check, the single instance, leftover iproxy."""

import os
import shutil
import signal
import socket
import stat
import subprocess
import time
import unittest

from agent_harness import FATAL_SECRET_LINE, LISTEN_LINE, MARKER_ENV, Agent, mint_token, run_async, wait_until

OLDER_AGENT_WARN = "Istanza precedente dell'agent trovata (PID {}) — la termino"


def pid_file(agent):
    return os.path.join(agent.tmpdir, "zavrik-agent.pid")


def read_pid_file(agent):
    with open(pid_file(agent), "rb") as f:
        return f.read()


class SecretCheck(unittest.TestCase):
    def test_missing_or_blank_secret_ends_the_process_with_status_1(self):
        # None: the variable is not set at all. The blank ones use Unicode white space too.
        for secret in (None, "", "   ", "\t \n", "\u2003\u3000 "):
            with self.subTest(secret=secret), Agent(secret=secret, wait_ready=False) as agent:
                self.assertEqual(agent.wait_exit(10), 1)
                self.assertEqual(agent.stderr_text(), FATAL_SECRET_LINE + "\n")
                self.assertEqual(agent.find_log(*LISTEN_LINE), [])
                # The pid file is written before the secret is looked at.
                self.assertEqual(read_pid_file(agent), str(agent.pid).encode())

    def test_secret_with_spaces_around_is_kept_as_set(self):
        secret = "  segreto con spazi  "
        with Agent(secret=secret) as agent:
            async def go():
                ws = await agent.authed(mint_token(secret=secret))
                await ws.close()
                # The trimmed text is a different key.
                ws = await agent.connect()
                await ws.send('{"type":"auth","token":"%s"}' % mint_token(secret=secret.strip()))
                self.assertEqual(await ws.recv(), '{"reason":"invalid_token","type":"auth_error"}')
                await ws.close()
            run_async(go())
            self.assertTrue(agent.running())
            self.assertEqual(agent.stderr_text(), "")


class SingleInstance(unittest.TestCase):
    def test_older_agent_found_through_the_pid_file_is_ended(self):
        with Agent() as older:
            self.assertEqual(read_pid_file(older), str(older.pid).encode())
            # Blanks and a line end around the number are allowed.
            with open(pid_file(older), "w") as f:
                f.write(f"  {older.pid} \n")
            with Agent(tmpdir=older.tmpdir, require_free_port=False) as newer:
                newer.wait_for_log("WARN", "zavrik_agent", OLDER_AGENT_WARN.format(older.pid))
                # The older one leads its own process group, which gets SIGTERM.
                older.wait_exit(5)
                self.assertFalse(older.running())
                self.assertEqual(read_pid_file(newer), str(newer.pid).encode())
                self.assertTrue(newer.running())

    def test_pid_file_without_an_older_agent_is_overwritten_silently(self):
        # A live process that is no agent, in a group of its own so a wrong signal would not reach us.
        # It must outlive every subtest, however slowly the machine runs them; it is killed below.
        bystander = subprocess.Popen(["/bin/sleep", "3600"], start_new_session=True)
        try:
            contents = [str(bystander.pid).encode(), f"+{bystander.pid}\n".encode(), b"abc", b"-5", b"",
                        b"99999999999", b"0", b"1", b"12 34", b"\xff\xfe"]
            for content in contents:
                with self.subTest(content=content):
                    with Agent(autostart=False) as agent:
                        with open(pid_file(agent), "wb") as f:
                            f.write(content)
                        agent.start()
                        self.assertEqual(read_pid_file(agent), str(agent.pid).encode())
                        self.assertEqual(agent.find_log(prefix="Istanza precedente"), [])
            self.assertIsNone(bystander.poll())
        finally:
            bystander.kill()
            bystander.wait()


def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def wait_listening(test, agent, timeout=10, max_rss=512 << 20):
    """Waits for the listener, failing the test (and ending the agent) when it does not come in time
    or the agent's memory grows past max_rss meanwhile."""
    deadline = time.monotonic() + timeout
    while not agent.find_log(*LISTEN_LINE):
        if rss_bytes(agent.pid) > max_rss or time.monotonic() > deadline or not agent.running():
            grew = rss_bytes(agent.pid)
            agent.stop()
            test.fail(f"no listener (memory {grew >> 20} MiB); stderr: {agent.stderr_text()[-2000:]}")
        time.sleep(0.02)


def fake_agent(root, marker):
    """A live process whose command name is the agent's that never takes the pid file's lock (as an
    agent of an older build), in a group of its own."""
    fake = os.path.join(root, "fake", "zavrik-agent")
    os.makedirs(os.path.dirname(fake), exist_ok=True)
    shutil.copy("/bin/sleep", fake)
    proc = subprocess.Popen([fake, "60"], env={"PATH": "/usr/bin:/bin", MARKER_ENV: marker}, start_new_session=True)
    assert wait_until(lambda: _comm(proc.pid) == "zavrik-agent", 5)
    return proc


class PlantedPidFile(unittest.TestCase):
    """On Linux the temporary folder is shared by every user: whatever stands at the pid file's
    name may have been put there by someone else."""

    def test_anything_but_a_regular_file_of_ours_is_replaced_never_written_through(self):
        def user_file(agent):
            path = os.path.join(agent.home, "appunti.txt")
            if not os.path.exists(path):
                with open(path, "wb") as f:
                    f.write(b"appunti dell'utente\n")
            return path

        nowhere = lambda agent: os.path.join(agent.root, "creato-dal-link")
        cases = [
            ("a link to a file of the user's", lambda a: os.symlink(user_file(a), pid_file(a))),
            ("a link to nowhere", lambda a: os.symlink(nowhere(a), pid_file(a))),
            ("a second name of a file of the user's", lambda a: os.link(user_file(a), pid_file(a))),
            ("a FIFO", lambda a: os.mkfifo(pid_file(a))),
            ("a link to /dev/zero", lambda a: os.symlink("/dev/zero", pid_file(a))),
        ]
        for name, plant in cases:
            with self.subTest(name), Agent(autostart=False, wait_ready=False) as agent:
                plant(agent)
                agent.start()
                wait_listening(self, agent)
                st = os.lstat(pid_file(agent))
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual(st.st_nlink, 1)
                self.assertEqual(read_pid_file(agent), str(agent.pid).encode())
                with open(user_file(agent), "rb") as f:
                    self.assertEqual(f.read(), b"appunti dell'utente\n")
                self.assertFalse(os.path.lexists(nowhere(agent)))

    def test_a_folder_in_its_place_stops_the_start_with_a_clear_error(self):
        with Agent(autostart=False, wait_ready=False) as agent:
            os.mkdir(pid_file(agent))
            agent.start()
            self.assertEqual(agent.wait_exit(10), 1)
            self.assertEqual(agent.stderr_text(), f"FATALE: avvio annullato, file pid {pid_file(agent)} "
                                                  "inutilizzabile: è una cartella\n")
            self.assertEqual(agent.find_log(*LISTEN_LINE), [])
            self.assertTrue(os.path.isdir(pid_file(agent)))


class SecondStart(unittest.TestCase):
    """One agent at a time, whatever the timing: a later start ends the one before it."""

    def test_two_starts_at_once_leave_one_agent_serving(self):
        with Agent(autostart=False, wait_ready=False) as first, \
                Agent(tmpdir=first.tmpdir, autostart=False, wait_ready=False) as second:
            # Both find an older agent named by the file; neither has written its own pid yet
            # when the other looks.
            older = fake_agent(first.root, first.marker)
            try:
                with open(pid_file(first), "w") as f:
                    f.write(str(older.pid))
                first.start()
                time.sleep(0.005)
                second.start()
                self.assertEqual(older.wait(10), -signal.SIGTERM)
                self.assertTrue(wait_until(lambda: not first.running() or not second.running(), 20),
                                "both agents stayed up")
                ended, survivor = (first, second) if not first.running() else (second, first)
                self.assertEqual(ended.wait_exit(5), 0, ended.stderr_text())
                wait_listening(self, survivor)
                time.sleep(0.3)
                self.assertTrue(survivor.running())
                self.assertEqual(read_pid_file(survivor), str(survivor.pid).encode())
                self.assertEqual(survivor.find_log(prefix="WebSocket server error"), [])
            finally:
                if older.poll() is None:
                    older.kill()
                older.wait()

    def test_an_older_agent_outside_a_group_of_its_own_is_ended_too(self):
        with Agent(own_group=False) as older:
            self.assertNotEqual(os.getpgid(older.pid), older.pid)
            with Agent(tmpdir=older.tmpdir, require_free_port=False, wait_ready=False) as newer:
                newer.wait_for_log("WARN", "zavrik_agent", OLDER_AGENT_WARN.format(older.pid))
                self.assertEqual(older.wait_exit(15), 0, older.stderr_text())
                wait_listening(self, newer)
                self.assertEqual(read_pid_file(newer), str(newer.pid).encode())


class LeftoverIproxy(unittest.TestCase):
    def test_process_named_iproxy_is_ended_at_start(self):
        with Agent(autostart=False) as agent:
            fake = os.path.join(agent.root, "fake", "iproxy")
            os.makedirs(os.path.dirname(fake))
            shutil.copy("/bin/sleep", fake)
            env = {"PATH": "/usr/bin:/bin", MARKER_ENV: agent.marker}
            iproxy = subprocess.Popen([fake, "30"], env=env, start_new_session=True)
            try:
                # pgrep must see the new name before the agent looks.
                self.assertTrue(wait_until(lambda: _comm(iproxy.pid) == "iproxy", 5))
                agent.start()
                agent.wait_for_log("WARN", "zavrik_agent", f"iproxy orfano trovato (PID {iproxy.pid}) — lo termino")
                self.assertEqual(iproxy.wait(5), -signal.SIGTERM)
                self.assertTrue(agent.running())
            finally:
                if iproxy.poll() is None:
                    iproxy.kill()
                iproxy.wait()


class PortTaken(unittest.TestCase):
    def test_port_held_by_another_program_leaves_the_agent_without_endpoint(self):
        holder = socket.socket()
        # Connections of earlier agents may linger in TIME_WAIT on the port; a listener still excludes the agent.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            holder.bind(("127.0.0.1", 58211))
            holder.listen(1)
        except OSError:
            holder.close()
            self.skipTest("port 58211 is in use by someone else")
        try:
            with Agent(wait_ready=False) as agent:
                agent.wait_for_log("INFO", "zavrik_agent", "Zavrik Agent avviato — WS porta 58211")
                errors = agent.wait_for_log("ERROR", "zavrik_agent", prefix="WebSocket server error: ")
                self.assertEqual(errors[0].message, "WebSocket server error: Address already in use")
                self.assertEqual(agent.find_log(*LISTEN_LINE), [])
                self.assertTrue(agent.running())
        finally:
            holder.close()


def _comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


if __name__ == "__main__":
    unittest.main()
