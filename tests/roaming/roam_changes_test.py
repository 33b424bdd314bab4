"""tavstaroam against real UCI files that change while it runs: the roam
threshold ("r_r" plus 10) and the least signal change apply from the next
tick on, and a station whose "ifname" goes away gives "error" each tick."""

import os
import unittest

import tav
from roam_rig import AP1, RoamRig, scan


def sta0(**options):
    return ("wifi-iface", "sta0", options)


class Changes(unittest.TestCase):
    def test_threshold_is_r_r_plus_ten_and_changes_apply_at_the_next_tick(self):
        def config(**extra):
            return [sta0(ifname="wlan0", s_s1="1", r_s1="1", **extra)]

        rig = RoamRig(self, config(r_r="-70"), radios={"wlan0": dict(AP1, signal="-55")})
        rig.start()
        targeted = scan("wlan0", freq="2412,5180")
        # -55 is not below -60.
        rig.wait_count("tavbss.sh", 2)
        self.assertEqual(rig.count(targeted), 0)

        # -55 is below -50 (-60 plus 10), though not below -60 itself.
        rig.set_wireless(config(r_r="-60"))
        rig.wait_count(targeted, 1)
        # A steady signal does not trigger again (rssi_diff 7 by default)...
        rig.wait_more("tavbss.sh", 2)
        self.assertEqual(rig.count(targeted), 1)
        # ...until the least change is 0.
        rig.set_wireless(config(r_r="-60", s_r_d="0"))
        rig.wait_count(targeted, 3)
        self.assertEqual(rig.terminate(), 0)

    def test_a_station_whose_ifname_goes_away_gives_error_each_tick(self):
        rig = RoamRig(self, [sta0(ifname="wlan0", r_r="-100")]).start()
        rig.wait_count(scan("wlan0"), 1)
        self.assertEqual(rig.proc.text(), "")
        rig.set_wireless([sta0(r_r="-100")])
        rig.proc.wait_for("error\n")
        scripts = rig.count("tavbss.sh")
        rig.proc.wait_for("(error\n){3}")
        self.assertEqual(rig.count("tavbss.sh"), scripts)
        self.assertTrue(rig.proc.running())
        # The interface name comes back, or names a radio that is not there.
        rig.set_wireless([sta0(ifname="wlan0", r_r="-100")])
        rig.wait_more("tavbss.sh [wlan0]", 1)
        rig.set_wireless([sta0(ifname="wlan9", r_r="-100")])
        errors = rig.proc.count("error\n")
        tav.wait_until(lambda: rig.proc.count("error\n") > errors, 15, what="another error")
        self.assertEqual(rig.terminate(), 0)
        self.assertEqual(set(rig.proc.text().splitlines()), {"error"})

    def test_an_empty_ifname_at_start_up_is_no_ifname(self):
        # UCI creates no option for an empty value (as OpenWrt's libuci):
        # sta0 is absent, as a station without the option, while sta1 runs.
        rig = RoamRig(self, [sta0(ifname="", r_r="-100"),
                             ("wifi-iface", "sta1", dict(ifname="wlan0", r_r="-100"))]).start()
        rig.wait_count("tavbss.sh", 2)
        self.assertEqual(rig.proc.text(), "")
        self.assertEqual(rig.terminate(), 0)

    def test_an_ifname_without_a_radio_at_start_up_is_a_station_without_a_backend(self):
        # sta0's interface is not there: the station is present and fails at
        # the backend each tick until the name is set. sta1 has no option:
        # absent for the whole run.
        rig = RoamRig(self, [sta0(ifname="wlan9", r_r="-100"), ("wifi-iface", "sta1", {})]).start()
        rig.proc.wait_for("(error\n){2}", timeout=15 * tav.SLACK)
        # The expiration age follows the first cycle, failed or not.
        self.assertEqual(rig.commands(), [
            "wpa_cli [-p] [/var/run/wpa_supplicant-wlan9] [bss_expiration_age] [180]"])
        rig.set_wireless([sta0(ifname="wlan0", r_r="-100"),
                          ("wifi-iface", "sta1", dict(ifname="wlan0", r_r="-100"))])
        rig.wait_count("tavbss.sh", 2)
        rig.wait_more("tavled [rssi3]", 1)
        # One cycle per tick: sta1 stays absent.
        self.assertEqual(rig.count("tavbss.sh"), rig.count("tavled [rssi3]"))
        self.assertEqual(rig.terminate(), 0)

    def test_an_unreadable_wireless_package_reads_as_nothing_set(self):
        rig = RoamRig(self, [sta0(ifname="wlan0", r_r="-100")]).start()
        rig.wait_count("tavbss.sh", 1)
        # A file broken mid-edit: the station is no longer disabled, has no
        # interface name, and its cycle fails at the backend.
        path = os.path.join(rig.uci, "wireless")
        tav.write_file(path + ".new", "config wifi-iface 'sta0'\n\toption ifname 'wlan0\n")
        os.replace(path + ".new", path)
        rig.proc.wait_for("(error\n){2}", timeout=15 * tav.SLACK)
        scripts = rig.count("tavbss.sh")
        rig.proc.wait_for("(error\n){3}", timeout=15 * tav.SLACK)
        self.assertEqual(rig.count("tavbss.sh"), scripts)
        rig.set_wireless([sta0(ifname="wlan0", r_r="-100")])
        rig.wait_more("tavbss.sh [wlan0]", 1)
        self.assertEqual(rig.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
