"""The pace of tavstaroam's ticks: the first 2 s after start-up, each next
one 3 s after the previous tick has ended (so a tick that waits pushes the
next one back)."""

import time
import unittest

import tav
from roam_rig import AP1, RoamRig

AGE = "wpa_cli [-p] [/var/run/wpa_supplicant-wlan0] [bss_expiration_age] [180]"


class Ticks(unittest.TestCase):
    def test_first_tick_after_2_s_then_3_s_after_each_tick_ended(self):
        # Never triggered; the first cycle waits 4 s after its first scan.
        rig = RoamRig(self, [("wifi-iface", "sta0", dict(ifname="wlan0", r_r="-100"))],
                      radios={"wlan0": dict(AP1, signal="-50")})
        started = time.time()
        rig.start()
        rig.wait_count("tavbss.sh", 3, timeout=20 * tav.SLACK)
        self.assertEqual(rig.terminate(), 0)
        scripts = rig.times("tavbss.sh")
        tick_ends = rig.times("tavled [rssi3]")
        margin = 0.7 * tav.SLACK
        # Started before the daemon was, so at least 2 s.
        self.assertGreaterEqual(scripts[0] - started, 2.0)
        self.assertLess(scripts[0] - started, 2.0 + margin)
        # The first tick ends with the expiration age, after the 4 s wait.
        first_end = rig.times(AGE)[0]
        self.assertGreaterEqual(first_end - scripts[0], 4.0)
        for end, nxt in ((first_end, scripts[1]), (tick_ends[1], scripts[2])):
            self.assertGreaterEqual(nxt - end, 3.0 - 0.05)
            self.assertLess(nxt - end, 3.0 + margin)


if __name__ == "__main__":
    unittest.main()
