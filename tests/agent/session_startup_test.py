"""tavac keeps a SIGTERM that arrives during its start-up: the signal is sent
the moment the handler is in place, many times over, and every run ends with
status 0 at once (uloop_run clears the cancel flag when it starts)."""

import os
import unittest

import tav

RUNS = 30


class StartUp(unittest.TestCase):
    def test_sigterm_as_soon_as_the_handler_is_installed(self):
        scratch = tav.tempdir(self)
        # No bus and no broker: start-up goes on without both.
        env = dict(os.environ, UBUS_SOCKET=os.path.join(scratch, "no-bus.sock"))
        argv = [tav.bin_path("tavac"), "-i", "startup-1", "-b", "127.0.0.1",
                "-p", str(tav.free_port())]
        lost = tav.sigterms_lost_at_start(self, argv, env, RUNS)
        self.assertEqual(lost, 0, f"{lost} of {RUNS} SIGTERMs lost")


if __name__ == "__main__":
    unittest.main()
