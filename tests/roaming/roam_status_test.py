"""tavstaroam's status file: after each cycle /var/run/tavstaroam/sta0.json
tells what the station's cycle saw and did, one case per result of a cycle,
through the real daemon (the cases run side by side); before each of the
cycle's waits it tells what the cycle has seen so far."""

import os
import time
import unittest

import tav
from roam_rig import AP1, AP2, NOT_ASSOCIATED, RoamRig

NO_LEDS = {"rssi1": None, "rssi2": None, "rssi3": None}
WEAK_LEDS = {"rssi1": "on", "rssi2": "off", "rssi3": "off"}
NOTHING_READ = dict(ssid=None, signal=None, leds=NO_LEDS, candidates=[], attempts=0,
                    last_trigger_signal=None, last_targeted_scan=None, last_move=None)
WEAK = dict(r_r="-75", s_s1="1", r_s1="1")

# (result, sta0's options, radio of wlan0 or None, a better access point
# offered, what the file holds)
CASES = [
    ("no backend", dict(ifname="wlan9"), AP1, False,
     dict(NOTHING_READ, ifname="wlan9", bssid=None, threshold=-40)),
    ("not associated", dict(r_r="-100"), dict(AP1, bssid=NOT_ASSOCIATED), False,
     dict(NOTHING_READ, ifname="wlan0", bssid=NOT_ASSOCIATED, threshold=-90)),
    ("query failed", dict(r_r="-100"), {k: v for k, v in AP1.items() if k != "signal"}, False,
     dict(NOTHING_READ, ifname="wlan0", bssid=AP1["bssid"], ssid="office", threshold=-90,
          candidates=[2412, 5180])),
    ("idle", dict(r_r="-100"), AP1, False,
     dict(NOTHING_READ, ifname="wlan0", bssid=AP1["bssid"], ssid="office", signal=-80,
          threshold=-90, leds=WEAK_LEDS, candidates=[2412, 5180])),
    ("triggered", WEAK, AP1, False,
     dict(ifname="wlan0", bssid=AP1["bssid"], ssid="office", signal=-80, threshold=-65,
          leds=WEAK_LEDS, candidates=[2412, 5180], attempts=1, last_trigger_signal=-80,
          last_move=None)),
    ("moved", WEAK, AP1, True,
     dict(ifname="wlan0", bssid=AP2["bssid"], ssid="office", signal=-80, threshold=-65,
          leds=WEAK_LEDS, candidates=[2412, 5180], attempts=0, last_trigger_signal=None)),
]


class StatusFile(unittest.TestCase):
    def test_one_case_per_result(self):
        started = int(time.time())
        rigs = []
        for result, options, radio, better, _ in CASES:
            options = dict(dict(ifname="wlan0"), **options)
            rig = RoamRig(self, [("wifi-iface", "sta0", options)], radios={"wlan0": radio})
            if better:
                rig.offer_better_ap()
            rigs.append(rig.start())
        for rig, (result, _, _, _, expected) in zip(rigs, CASES):
            with self.subTest(result):
                # The cycle's end; the file shows what the cycle has seen so
                # far before each of its waits too.
                def ended(rig=rig, result=result, expected=expected):
                    status = rig.status()
                    return status if status and status["result"] == result and all(
                        status[key] == value for key, value in expected.items()) else None
                status = tav.wait_until(ended, 20 * tav.SLACK,
                                        what=f"{result} status; got {rig.status()}")
                self.assertEqual(status["station"], "sta0")
                self.assertEqual(status["result"], result)
                self.assertIs(status["full_scan_used"], False)
                self.assertGreaterEqual(status["updated"], started)
                if result in ("triggered", "moved"):
                    self.assertGreaterEqual(status["last_targeted_scan"], started)
                    self.assertLessEqual(status["last_targeted_scan"], status["updated"])
                if result == "moved":
                    self.assertGreaterEqual(status["last_move"], status["last_targeted_scan"])
                # Replaced by a rename: no temporary file is left beside it.
                self.assertEqual(os.listdir(f"/proc/{rig.pid}/root/run/tavstaroam"),
                                 ["sta0.json"])
                self.assertEqual(rig.terminate(), 0)
                self.assertEqual(rig.sink.texts(), [])

    def test_the_first_file_comes_with_the_first_result(self):
        # A weak station: its first cycle waits 4 s after the first scan,
        # then 10 s after the targeted scan; each wait shows in the file.
        started = time.monotonic()
        rig = RoamRig(self, [("wifi-iface", "sta0", dict(ifname="wlan0", r_r="-75"))]).start()
        first = tav.wait_until(rig.status, 10 * tav.SLACK, what="the first status file")
        seen = time.monotonic() - started
        self.assertEqual(first["result"], "waiting for the first scan")
        self.assertEqual((first["bssid"], first["ssid"], first["signal"], first["candidates"]),
                         (AP1["bssid"], "office", None, [2412, 5180]))
        # The first tick comes 2 s after the start.
        self.assertLess(seen, 2.0 + 1.5 * tav.SLACK)
        def triggered_status():
            status = rig.status()
            return status if status and status["result"] == "triggered" else None
        triggered = tav.wait_until(triggered_status, 10 * tav.SLACK, what="the triggered status")
        self.assertEqual((triggered["signal"], triggered["attempts"],
                          triggered["last_trigger_signal"]), (-80, 0, -80))
        self.assertIsNotNone(triggered["last_targeted_scan"])
        # Before the 10 s wait after the targeted scan has ended.
        self.assertLess(time.monotonic() - started, 2.0 + 4.0 + 10.0)
        self.assertEqual(rig.terminate(10), 0)

    def test_any_ssid_octets_give_a_valid_json_file(self):
        # UTF-8 goes through; anything else (above U+10FFFF, overlong, a
        # surrogate, a lead octet beyond F4) is written octet by octet.
        cases = [(b"caf\xc3\xa9", "caf\u00e9"), (b"\xf4\x8f\xbf\xbf", "\U0010ffff"),
                 (b"\xf4\x90\x80\x80", "\u00f4\u0090\u0080\u0080"),
                 (b"\xe0\x80\xaf", "\u00e0\u0080\u00af"),
                 (b"\xed\xa0\x80", "\u00ed\u00a0\u0080"),
                 (b"\xf7\xbf\xbf\xbf", "\u00f7\u00bf\u00bf\u00bf"),
                 (b'"\\\x01\x7f', '"\\\x01\x7f')]
        rigs = []
        for octets, _ in cases:
            ssid = octets.decode("utf-8", "surrogateescape")
            rigs.append(RoamRig(self, [("wifi-iface", "sta0", dict(ifname="wlan0", r_r="-100"))],
                                radios={"wlan0": dict(AP1, ssid=ssid)}).start())
        for rig, (octets, text) in zip(rigs, cases):
            with self.subTest(octets):
                status = tav.wait_until(rig.status, 20 * tav.SLACK, what="a status file")
                self.assertEqual(status["ssid"], text)
                self.assertEqual(rig.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
