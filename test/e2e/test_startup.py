"""Start-up as an operator sees it: the secret check, the single instance, leftover iproxy."""

import os
import shutil
import signal
import socket
import subprocess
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
