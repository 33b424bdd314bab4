"""tavstaroam moving a simulated station: by the targeted scan it asks the
supplicant for, and while a move is under way (the marker file)."""

import unittest

from roam_rig import AP2, RoamRig, leds, scan


def sta0(**options):
    return ("wifi-iface", "sta0", dict(ifname="wlan0", **options))


class Moves(unittest.TestCase):
    def test_moves_to_the_stronger_access_point_after_a_targeted_scan(self):
        rig = RoamRig(self, [sta0(r_r="-75", s_s1="1", r_s1="1")])
        rig.offer_better_ap()
        rig.start()
        rig.wait_count("tavled [rssi3]", 2)
        self.assertEqual(rig.terminate(), 0)
        self.assertEqual(rig.radio()["bssid"], AP2["bssid"])
        commands = rig.commands()
        self.assertEqual(commands[:10], [
            "tavbss.sh [wlan0] [office]",
            scan("wlan0"),
            *leds("on", "off", "off"),           # -80 at the first access point
            scan("wlan0", freq="2412,5180"),     # weaker than -65: the supplicant moves
            "wpa_cli [-p] [/var/run/wpa_supplicant-wlan0] [bss_expiration_age] [180]",
            "tavbss.sh [wlan0] [office]",
            *leds("on", "on", "on")[:2],          # -48 at the second
        ])
        self.assertEqual(sum(1 for c in commands if "freq=" in c), 1)
        self.assertEqual(rig.sink.texts(), [])

    def test_marker_file_means_a_move_is_under_way(self):
        rig = RoamRig(self, [sta0(r_r="-75", s_s1="1", r_s0="1", r_s1="1")])
        rig.request_marker()
        rig.offer_better_ap()
        rig.start()
        rig.wait_count("tavled [rssi3]", 2)
        self.assertEqual(rig.terminate(), 0)
        commands = rig.commands()
        self.assertEqual(commands[:10], [
            "tavbss.sh [wlan0] [office]",
            scan("wlan0"),
            # The first LED command starts a move and creates the marker.
            "tavled [rssi1] [on]",
            "tavled [rssi2] [off] (marker)",
            "tavled [rssi3] [off] (marker)",
            # No targeted scan; the marker was removed, the move seen.
            "wpa_cli [-p] [/var/run/wpa_supplicant-wlan0] [bss_expiration_age] [180]",
            "tavbss.sh [wlan0] [office]",
            *leds("on", "on", "on"),
        ])
        self.assertFalse(any("freq=" in c for c in commands))
        msgs = [(prio, ident, text) for _, prio, ident, text in rig.sink.messages()]
        self.assertEqual(msgs, [(6, "tavstaroam", "new bssid: 0A:00:00:00:00:01/0A:00:00:00:00:02\n")])


if __name__ == "__main__":
    unittest.main()
