"""tavstaroam ends with status 0 on SIGTERM, at once when idle and with a
wait cut short (and the rest of the tick run without waiting) when busy."""

import time
import unittest

import tav
from roam_rig import RoamRig, leds, scan

AGE = "wpa_cli [-p] [/var/run/wpa_supplicant-wlan0] [bss_expiration_age] [180]"


class Signals(unittest.TestCase):
    def test_sigterm_while_idle(self):
        # Before the first tick and after a few. The loop clears its cancel
        # flag when it starts, so the first case leaves it a moment to get
        # there from the handler's installation.
        for delay in (0.3, 2.5):
            with self.subTest(delay=delay):
                # No station section: the timer ticks and does nothing.
                rig = RoamRig(self, [("wifi-device", "radio0", {"tavarq": "auto"})]).start()
                time.sleep(delay * tav.SLACK)
                self.assertEqual(rig.terminate(), 0)
                self.assertEqual(rig.commands(), [])
                self.assertEqual(rig.proc.output(), "stdout:\n\nstderr:\n")

    def test_sigterm_during_the_first_scan_wait(self):
        # Waits long enough to fail the test were they not cut or skipped.
        rig = RoamRig(self, [("wifi-iface", "sta0",
                              dict(ifname="wlan0", s_s1="600", r_s1="600"))]).start()
        rig.wait_count(scan("wlan0"), 1)
        self.assertEqual(rig.terminate(10), 0)
        self.assertEqual(rig.commands(), [
            "tavbss.sh [wlan0] [office]", scan("wlan0"), *leds("on", "off", "off"),
            scan("wlan0", freq="2412,5180"), AGE])

    def test_sigterm_during_the_wait_after_a_targeted_scan(self):
        rig = RoamRig(self, [("wifi-iface", "sta0", dict(ifname="wlan0", s_s1="600"))]).start()
        rig.wait_count(scan("wlan0", freq="2412,5180"), 1)
        self.assertEqual(rig.terminate(10), 0)
        self.assertEqual(rig.commands()[-1], AGE)


if __name__ == "__main__":
    unittest.main()
