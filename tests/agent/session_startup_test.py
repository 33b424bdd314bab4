"""tavac keeps a SIGTERM that arrives during its start-up: the signal is sent
the moment the handler is in place, many times over, and every run ends with
status 0 at once (uloop_run clears the cancel flag when it starts)."""

import os
import signal
import socket
import subprocess
import time
import unittest

import tav

RUNS = 30


def catches_sigterm(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            caught = next(int(l.split()[1], 16) for l in f if l.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return False
    return caught & (1 << (signal.SIGTERM - 1))


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StartUp(unittest.TestCase):
    def test_sigterm_as_soon_as_the_handler_is_installed(self):
        scratch = tav.tempdir(self)
        # No bus and no broker: start-up goes on without both.
        env = dict(os.environ, UBUS_SOCKET=os.path.join(scratch, "no-bus.sock"))
        argv = [tav.bin_path("tavac"), "-S", "-i", "startup-1", "-b", "127.0.0.1",
                "-p", str(closed_port())]
        lost = 0
        for _ in range(RUNS):
            proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 10 * tav.SLACK
                while not catches_sigterm(proc.pid):
                    self.assertIsNone(proc.poll(), "ended before its handler was in place")
                    self.assertLess(time.monotonic(), deadline, "no SIGTERM handler")
                os.kill(proc.pid, signal.SIGTERM)
                try:
                    self.assertEqual(proc.wait(5 * tav.SLACK), 0)
                except subprocess.TimeoutExpired:
                    lost += 1
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        self.assertEqual(lost, 0, f"{lost} of {RUNS} SIGTERMs lost")


if __name__ == "__main__":
    unittest.main()
