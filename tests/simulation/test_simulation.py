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
        # One timeline, in the order things happened, every program on it.
        timeline = text.split("== timeline", 1)[1].split("== summary", 1)[0]
        rows = re.findall(r"^  \[ *(\d+\.\d+)s\] (.*)$", timeline, re.M)
        times = [float(t) for t, _ in rows]
        self.assertEqual(times, sorted(times), timeline)
        for program in ("tavac", "tavdis (controller)", "tavdis (device)", "tavstaroam",
                        "station_networks", "tavinfo", "hotplug tavac", "hotplug tavdis"):
            self.assertTrue(any(r.startswith(program + "  ") for _, r in rows), program)
        # The worker's exit lines are one count; the hotplug events come when
        # they fired, not at the end.
        self.assertNotRegex(timeline, r"tavapi \(\d+\): exit with")
        self.assertRegex(timeline, r"tavac +\d+ worker runs ended with exit status 0")
        online = [float(t) for t, r in rows if r.startswith("hotplug tavac") and "online" in r]
        stopped = [float(t) for t, r in rows if r.startswith("mosquitto") and "stopped" in r]
        self.assertEqual(len(online), 2, timeline)
        self.assertLess(online[0], stopped[0])
        self.assertNotIn(" others 0", text)
        self.assertNotRegex(text, r"\b1[0-9]{9}\b", "a raw epoch time")


if __name__ == "__main__":
    unittest.main()
