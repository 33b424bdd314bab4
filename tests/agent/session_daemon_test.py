"""Daemon mode (-d) of the built tavac. This test process becomes the
reaper of orphans, so the detached processes stay its children and their
exit statuses can be collected. The agent reaches no broker (a free port
with nobody on it) and no bus (a socket path that does not exist)."""

import os
import signal
import time
import unittest

import tav
from session_support import TAVAC, USAGE


def collect_orphans(count, timeout=10):
    """Exit statuses of count children that are not ours by Popen."""
    statuses = []
    deadline = time.monotonic() + timeout * tav.SLACK
    while len(statuses) < count and time.monotonic() < deadline:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid:
            statuses.append(os.waitstatus_to_exitcode(status))
        else:
            time.sleep(0.02)
    return statuses


def sig_ignored(pid, signum):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigIgn:"):
                return bool(int(line.split()[1], 16) & (1 << (signum - 1)))
    return False


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split()[1]
    return None


class DaemonMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tav.become_subreaper()

    def setUp(self):
        self.dir = tav.tempdir(self)
        self.env = {"UBUS_SOCKET": os.path.join(self.dir, "no-ubus.sock")}

    def test_without_id_the_starter_ends_with_0_and_the_daemon_with_1(self):
        with tav.Proc([TAVAC, "-d", "-S"], extra_env=self.env) as starter:
            self.assertEqual(starter.p.wait(10 * tav.SLACK), 0)
            # The first child ends with 0, the daemon after its usage text with 1.
            self.assertEqual(sorted(collect_orphans(2)), [0, 1])
            starter.wait()
            self.assertEqual(starter.text("err"), USAGE)
            self.assertEqual(starter.text("out"), "")

    def test_the_daemon_runs_detached_until_sigterm(self):
        port = tav.free_port()
        argv = [TAVAC, "-d", "-S", "-i", "daemon-test", "-b", "127.0.0.1", "-p", str(port)]
        with tav.Proc(argv, extra_env=self.env) as starter:
            self.assertEqual(starter.p.wait(10 * tav.SLACK), 0)
            self.assertEqual(collect_orphans(1), [0])  # the first child
            daemon = tav.find_descendant(os.getpid(), "tavac")
            self.addCleanup(self._kill, daemon)
            starter.wait_for(r"connect to mqtt server, Connection refused", stream="err")

            self.assertEqual(status_field(daemon, "PPid"), str(os.getpid()))
            session = os.getsid(daemon)
            self.assertNotEqual(session, os.getsid(0))
            self.assertNotEqual(session, daemon, "the daemon must be no session leader")
            self.assertEqual(status_field(daemon, "Umask"), "0000")
            self.assertTrue(sig_ignored(daemon, signal.SIGHUP))
            self.assertTrue(sig_ignored(daemon, signal.SIGPIPE))

            os.kill(daemon, signal.SIGHUP)
            time.sleep(0.3)
            self.assertEqual(os.waitpid(daemon, os.WNOHANG), (0, 0))

            os.kill(daemon, signal.SIGTERM)
            self.assertEqual(tav.reap(daemon), 0)
            starter.wait()
            err = starter.text("err")
            self.assertRegex(err, r"recv 15 signal.*stop tavac")

    @staticmethod
    def _kill(pid):
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except OSError:
            pass


if __name__ == "__main__":
    unittest.main()
