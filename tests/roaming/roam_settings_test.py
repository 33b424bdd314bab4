"""tavstaroam against real UCI files: the defaults and the "disabled"
values."""

import unittest

from roam_rig import AP1, RoamRig, leds, scan

RADIO0 = ("wifi-device", "radio0", {"type": "mac80211", "tavarq": "auto"})


def sta(name, **options):
    return ("wifi-iface", name, options)


class Defaults(unittest.TestCase):
    def test_defaults_show_in_the_commands(self):
        # No roaming options: threshold -40, so -45 is weak; the expiration
        # age is 180; the wait after the scan is 10 s, cut short here.
        rig = RoamRig(self, [RADIO0, sta("sta0", device="radio0", ifname="wlan0")],
                      radios={"wlan0": dict(AP1, signal="-45")}).start()
        rig.wait_count("wpa_cli", 2)
        self.assertEqual(rig.commands(), [
            "tavbss.sh [wlan0] [office]",
            scan("wlan0"),
            *leds("on", "on", "on"),
            scan("wlan0", freq="2412,5180"),
        ])
        self.assertEqual(rig.terminate(), 0)
        self.assertEqual(rig.commands()[-1],
                         "wpa_cli [-p] [/var/run/wpa_supplicant-wlan0] [bss_expiration_age] [180]")
        self.assertEqual(len(rig.commands()), 7)
        self.assertEqual(rig.proc.text(), "")
        # Threshold 3: the debug lines of the cycle never reach the logger.
        self.assertEqual(rig.sink.texts(), [])


class Disabled(unittest.TestCase):
    def test_disabled_values(self):
        # Strong enough never to trigger: only the script and the LEDs run.
        radios = {"wlan0": dict(AP1, signal="-50"), "wlan1": dict(AP1, signal="-50")}

        def config(d0, d1):
            return [RADIO0, sta("sta0", ifname="wlan0", r_r="-100", disabled=d0),
                    sta("sta1", ifname="wlan1", r_r="-100", disabled=d1)]

        rig = RoamRig(self, config("1", "true"), radios=radios).start()
        cases = [("1", "true", "wlan1", "wlan0"), ("10", "yes", "wlan1", "wlan0"),
                 ("0", "1", "wlan0", "wlan1"),
                 # Longer than its buffer: cut to it, the first character decides.
                 ("0", "1   # off for now", "wlan0", "wlan1")]
        for d0, d1, handled, skipped in cases:
            with self.subTest(sta0=d0, sta1=d1):
                rig.set_wireless(config(d0, d1))
                runs = f"tavbss.sh [{handled}]"
                # The second run after the change belongs to a tick that
                # began after it; count over the tick after that one.
                rig.wait_more(runs, 2)
                before = rig.count(f"tavbss.sh [{skipped}]")
                rig.wait_more(runs, 1)
                self.assertEqual(rig.count(f"tavbss.sh [{skipped}]"), before)
        self.assertEqual(rig.terminate(), 0)
        # Once per run, for the first station whose cycle ran.
        ages = [c for c in rig.commands() if "bss_expiration_age" in c]
        self.assertEqual(
            ages, ["wpa_cli [-p] [/var/run/wpa_supplicant-wlan1] [bss_expiration_age] [180]"])


if __name__ == "__main__":
    unittest.main()
