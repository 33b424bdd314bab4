"""tavstaroam keeps a SIGTERM that arrives during its start-up: the signal is
sent the moment the handler is in place, while the daemon is still reading a
large "wireless" package, many times over."""

import os
import unittest

import tav

RUNS = 30


class StartUp(unittest.TestCase):
    def test_sigterm_as_soon_as_the_handler_is_installed(self):
        conf = tav.tempdir(self)
        # No station section, so no command ever runs; the two reads of the
        # stations' "ifname" at start-up take a while.
        tav.write_file(os.path.join(conf, "wireless"), "".join(
            f"config wifi-iface 'x{i}'\n\toption ifname 'w{i}'\n" for i in range(5000)))
        env = dict(os.environ, UCI_CONFIG_DIR=conf, IWINFO_SIM_DIR=conf)
        lost = tav.sigterms_lost_at_start(self, [tav.bin_path("tavstaroam")], env, RUNS)
        self.assertEqual(lost, 0, f"{lost} of {RUNS} SIGTERMs lost")


if __name__ == "__main__":
    unittest.main()
