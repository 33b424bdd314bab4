"""tavstaroam moving a simulated station: by the targeted scan it asks the
supplicant for, and while a move is under way (the marker file); and a
station that is not associated. Each scenario runs twice with the same
commands and log lines expected: with a wireless backend whose bssid
answers the access point, and with one that answers the station's own
address (stock OpenWrt's nl80211), where the association list names the
access point."""

import unittest

from roam_rig import AP1, AP2, NOT_ASSOCIATED, RoamRig, leds, scan


def sta0(**options):
    return ("wifi-iface", "sta0", dict(ifname="wlan0", **options))


class Moves(unittest.TestCase):
    BACKEND = "ap"

    def test_moves_to_the_stronger_access_point_after_a_targeted_scan(self):
        rig = RoamRig(self, [sta0(r_r="-75", s_s1="1", r_s1="1")], backend=self.BACKEND)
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
        rig = RoamRig(self, [sta0(r_r="-75", s_s1="1", r_s0="1", r_s1="1")],
                      backend=self.BACKEND)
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
        self.assertEqual(msgs, [(6, "tavstaroam", "new bssid: 0A:00:00:00:00:01/0A:00:00:00:00:02")])

    def test_a_station_that_is_not_associated_is_left_alone(self):
        # sta1 shows the ticks go on; sta0 gets only the expiration age,
        # which follows the first cycle of the run whatever it did.
        rig = RoamRig(self, [sta0(r_r="-100"),
                             ("wifi-iface", "sta1", dict(ifname="wlan1", r_r="-100"))],
                      radios={"wlan0": dict(AP1, bssid=NOT_ASSOCIATED), "wlan1": AP1},
                      backend=self.BACKEND)
        rig.start()
        rig.wait_count("tavled [rssi3]", 2)
        self.assertEqual(
            [c for c in rig.commands() if "wlan0" in c],
            ["wpa_cli [-p] [/var/run/wpa_supplicant-wlan0] [bss_expiration_age] [180]"])
        # Associated now: its cycles run.
        rig.set_radio("wlan0", AP1)
        rig.wait_count("tavbss.sh [wlan0]", 1)
        self.assertEqual(rig.terminate(), 0)
        self.assertEqual(rig.proc.text(), "")
        self.assertEqual(rig.sink.texts(), [])


class MovesOwnAddress(Moves):
    BACKEND = "own"


if __name__ == "__main__":
    unittest.main()
