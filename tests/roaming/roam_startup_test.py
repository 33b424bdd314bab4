"""tavstaroam keeps a SIGTERM that arrives during its start-up: the signal is
sent the moment the handler is in place, while the daemon is still reading a
large "wireless" package, many times over."""

import os
import signal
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


class StartUp(unittest.TestCase):
    def test_sigterm_as_soon_as_the_handler_is_installed(self):
        conf = tav.tempdir(self)
        # No station section, so no command ever runs; the two reads of the
        # stations' "ifname" at start-up take a while.
        tav.write_file(os.path.join(conf, "wireless"), "".join(
            f"config wifi-iface 'x{i}'\n\toption ifname 'w{i}'\n" for i in range(5000)))
        env = dict(os.environ, UCI_CONFIG_DIR=conf, IWINFO_SIM_DIR=conf)
        lost = 0
        for _ in range(RUNS):
            proc = subprocess.Popen([tav.bin_path("tavstaroam")], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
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
                self.assertEqual(proc.stderr.read(), b"")
                proc.stderr.close()
        self.assertEqual(lost, 0, f"{lost} of {RUNS} SIGTERMs lost")


if __name__ == "__main__":
    unittest.main()
