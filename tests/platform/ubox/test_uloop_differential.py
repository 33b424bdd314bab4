"""The host uloop behaves as OpenWrt's in what the programs rely on: the
same source (uloop_dump.cpp) built against each runs every scenario (the
order of timeouts and their re-arming, descriptor events, process exits,
uloop_end and the cancel flag, SIGTERM and SIGINT, uloop_run's return,
edge and level triggering, ULOOP_BLOCKING) and
prints the events; the two must print the same. Needs OpenWrt's libraries
built for this host (TAV_OPENWRT_REFERENCE)."""

import os
import subprocess
import unittest

BUILD = os.environ.get("TAV_BUILD_DIR", "build")
HOST = os.path.join(BUILD, "tests", "uloop_dump")
OPENWRT = os.path.join(BUILD, "tests", "uloop_dump_openwrt")


def run(binary, *args):
    p = subprocess.run([binary] + list(args), capture_output=True, timeout=10)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


@unittest.skipUnless(os.environ.get("TAV_OPENWRT_REFERENCE"),
                     "OpenWrt's libraries not given (TAV_OPENWRT_REFERENCE)")
class Differential(unittest.TestCase):
    def test_every_scenario_gives_the_same_events(self):
        rc, listing, _ = run(OPENWRT)
        scenarios = listing.split()
        self.assertEqual((rc, len(scenarios)), (0, 16))
        for name in scenarios:
            with self.subTest(name):
                want = run(OPENWRT, name)
                self.assertEqual(want[0], 0, want)
                self.assertEqual(run(HOST, name), want)

    def test_a_stop_signal_ends_the_run_with_its_number(self):
        for name, number in (("sigterm", 15), ("sigint", 2)):
            with self.subTest(name):
                self.assertIn(f"run: {number} cancelled 1\n", run(HOST, name)[1])


if __name__ == "__main__":
    unittest.main()
