"""The last step of the test command, scripts/check-leftovers.py: a process
of the run that is still there (marked by its environment, or running a
program below the given directory) is named, killed and fails the check;
one that ends within the grace period, and anything unmarked, does not."""

import os
import shutil
import subprocess
import sys
import time
import unittest

import tav

CHECK = os.path.join(tav.SOURCE_DIR, "scripts", "check-leftovers.py")


class Leftovers(unittest.TestCase):
    def setUp(self):
        self.dir = tav.tempdir(self)
        self.mark = f"check-{os.getpid()}-{time.monotonic_ns()}"

    def start(self, argv, marked):
        env = dict(os.environ)
        env.pop("TAV_TEST_RUN", None)
        if marked:
            env["TAV_TEST_RUN"] = self.mark
        p = subprocess.Popen(argv, env=env, start_new_session=True)
        self.addCleanup(lambda: p.poll() is None and p.kill() or p.wait())
        return p

    def check(self):
        return subprocess.run([sys.executable, CHECK, self.mark, self.dir], capture_output=True,
                              text=True, timeout=30)

    def test_leftovers_are_named_killed_and_fail(self):
        marked = self.start(["sleep", "60"], marked=True)
        program = shutil.copy("/bin/sleep", os.path.join(self.dir, "tav-probe"))
        below = self.start([program, "61"], marked=False)
        unmarked = self.start(["sleep", "62"], marked=False)
        r = self.check()
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(f"pid {marked.pid}: sleep 60", r.stdout)
        self.assertIn(f"pid {below.pid}: {program} 61", r.stdout)
        self.assertNotIn(str(unmarked.pid), r.stdout)
        self.assertEqual(marked.wait(5), -9)
        self.assertEqual(below.wait(5), -9)
        self.assertIsNone(unmarked.poll())

    def test_a_process_that_ends_in_the_grace_period_passes(self):
        self.start(["sleep", "1"], marked=True)
        r = self.check()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("no process of the run is left running", r.stdout)


if __name__ == "__main__":
    unittest.main()
