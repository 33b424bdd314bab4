"""tavstaroam ends with status 0 on SIGTERM, at once when idle and with a
wait cut short (and the rest of the tick run without waiting) when busy, and
within a second while a command hangs; a hung command is killed after 30 s,
one that ends but leaves a child behind is done when it ends;
SIGPIPE does not end it."""

import os
import signal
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


def sta0(**options):
    return [("wifi-iface", "sta0", dict(ifname="wlan0", **options))]


# Records its run, then hangs the way a script on a stuck supplicant socket
# does, in a child of its own.
HANG = "sleep 100000\n"


class HungCommands(unittest.TestCase):
    def test_a_hung_script_is_killed_after_30_s_and_roaming_goes_on(self):
        rig = RoamRig(self, sta0(r_r="-100"))
        rig.set_script("tavbss.sh", HANG)
        rig.start()
        rig.wait_count("tavbss.sh", 1)
        started = rig.times("tavbss.sh")[0]
        rig.sink.wait_for("tavbss.sh killed after 30000 ms$", timeout=40 * tav.SLACK)
        # The cycle goes on with what it has: the first scan, then the LEDs.
        rig.wait_count(scan("wlan0"), 1)
        # Less the time the stand-in took to note its start.
        self.assertGreaterEqual(rig.times(scan("wlan0"))[0] - started, 30 - 0.2)
        rig.wait_count("tavled", 3)
        self.assertEqual(rig.commands()[:2], ["tavbss.sh [wlan0] [office]", scan("wlan0")])
        msgs = [(prio, text) for _, prio, _, text in rig.sink.messages()]
        self.assertEqual(msgs, [(6, "tavbss.sh killed after 30000 ms")])
        self.assertEqual(rig.terminate(), 0)

    def test_a_script_that_leaves_a_child_behind_ends_with_itself(self):
        # The child holds the script's output open for 300 s; the cycles go
        # on at their pace, the helpers live on and nothing is killed.
        rig = RoamRig(self, sta0(r_r="-100"))
        rig.set_script("tavbss.sh", "sleep 300 &\necho 2412\n")
        rig.start()
        rig.wait_count("tavbss.sh", 4, timeout=20 * tav.SLACK)
        starts = rig.times("tavbss.sh")
        # After the first cycle's 4 s wait: a tick every 3 s and a moment.
        for before, after in zip(starts[1:], starts[2:]):
            self.assertLess(after - before, 3.0 + 1.0 * tav.SLACK)
        helpers = [p for p in tav.descendants(rig.proc.pid) if tav.exe_name(p) == "sleep"]
        self.assertGreaterEqual(len(helpers), 3)
        self.assertEqual([(prio, text) for _, prio, _, text in rig.sink.messages()
                          if "killed" in text], [])
        self.assertEqual(rig.status()["candidates"], [2412])
        self.assertEqual(rig.terminate(), 0)

    def test_sigterm_while_a_command_hangs_ends_the_daemon_within_a_second(self):
        for hung in ("tavbss.sh", "wpa_cli", "tavled"):
            with self.subTest(hung=hung):
                rig = RoamRig(self, sta0(r_r="-100"))
                rig.set_script(hung, HANG)
                rig.start()
                rig.wait_count(hung, 1)
                asked = time.monotonic()
                os.kill(rig.pid, signal.SIGTERM)
                self.assertEqual(rig.proc.wait(10), 0)
                # A second, with a margin for a loaded machine.
                self.assertLess(time.monotonic() - asked, 1.0 + 1.0 * tav.SLACK)
                self.assertIn((6, f"{hung} killed: stopping"),
                              [(prio, text) for _, prio, _, text in rig.sink.messages()])


class Sigpipe(unittest.TestCase):
    def test_a_standard_output_nobody_reads_does_not_end_it(self):
        # sta0 has no radio: "error" every tick, written into the dead pipe;
        # sta1's cycles show that the daemon lives on.
        rig = RoamRig(self, [("wifi-iface", "sta0", dict(ifname="wlan9")),
                             ("wifi-iface", "sta1", dict(ifname="wlan0", r_r="-100"))])
        rig.start(stdout_unread=True)
        rig.wait_count("tavbss.sh [wlan0]", 3)
        self.assertEqual(rig.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
