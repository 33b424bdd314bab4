"""The device simulation (the README's main job) runs to its summary with
every step working."""

import os
import re
import sys
import unittest

import tav


class Simulation(unittest.TestCase):
    def test_every_step_works(self):
        script = os.path.join(tav.SOURCE_DIR, "scripts", "simulate.py")
        rc, out, err = tav.run([sys.executable, script], timeout=240)
        text = out.decode("latin-1")
        self.assertEqual(rc, 0, text + err.decode("latin-1"))
        summary = text.split("== summary", 1)[1]
        steps = re.findall(r"^  (ok  |FAIL) (.*)$", summary, re.M)
        self.assertGreaterEqual(len(steps), 14, summary)
        self.assertEqual([s for s in steps if s[0] != "ok  "], [], summary)
        m = re.search(r"^(\d+) of (\d+) steps worked$", summary, re.M)
        self.assertEqual(m.group(1), m.group(2))
        for program in ("tavac", "tavdis (controller)", "tavdis (device)", "tavstaroam",
                        "station_networks", "tavinfo", "hotplug tavac", "hotplug tavdis"):
            self.assertIn(f"\n== {program}\n", text)


if __name__ == "__main__":
    unittest.main()
