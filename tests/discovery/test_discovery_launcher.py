"""The launcher tavdis.sh: the daemon's options by role, found through PATH,
with the launcher's own process replaced."""

import os
import unittest

import tav

LAUNCHER = os.path.join(tav.SOURCE_DIR, "discovery", "tavdis.sh")


class Launcher(unittest.TestCase):
    def run_launcher(self, *args):
        d = tav.tempdir(self)
        log = os.path.join(d, "calls")
        # Records its arguments, one per line, and its process id.
        tav.write_script(os.path.join(d, "tavdis"),
                         f"{{ echo \"pid $$\"; for a in \"$@\"; do echo \"[$a]\"; done; }}"
                         f" >> '{log}'\n")
        env = dict(os.environ, PATH=d + ":" + os.environ["PATH"])
        p = tav.Proc(["sh", LAUNCHER] + list(args), env=env)
        self.assertEqual(p.wait(), 0, p.output())
        with open(log) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], f"pid {p.pid}", "the launcher execs the daemon")
        return [line[1:-1] for line in lines[1:]]

    def test_role_chooses_the_mode(self):
        cases = [
            (("ap-iac", "br-lan", "1883", "mqtt"), ["-i", "br-lan", "-p", "1883", "-P", "mqtt"]),
            (("sta-iac", "eth0", "8883", "mqtts"), ["-i", "eth0", "-p", "8883", "-P", "mqtts"]),
            (("ap", "br-lan", "1883", "mqtt"), ["-i", "br-lan", "-c"]),
            (("sta", "wlan0", "", ""), ["-i", "wlan0", "-c"]),
            (("", "br-lan", "1883", "mqtt"), ["-i", "br-lan", "-c"]),
            (("ap-iac-x", "br-lan", "1", "p"), ["-i", "br-lan", "-c"]),
            (("AP-IAC", "br-lan", "1", "p"), ["-i", "br-lan", "-c"]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_launcher(*args), expected)

    def test_values_stay_single_arguments(self):
        self.assertEqual(self.run_launcher("ap-iac", "br lan", "18 83", "mq*tt;$x"),
                         ["-i", "br lan", "-p", "18 83", "-P", "mq*tt;$x"])
        self.assertEqual(self.run_launcher("ap", "-c x", "1", "p"), ["-i", "-c x", "-c"])

    def test_arguments_after_the_fourth_go_to_the_daemon(self):
        self.assertEqual(self.run_launcher("ap-iac", "br-lan", "1883", "mqtt", "-f"),
                         ["-i", "br-lan", "-p", "1883", "-P", "mqtt", "-f"])
        self.assertEqual(self.run_launcher("ap", "br-lan", "1883", "mqtt", "-f", "x y"),
                         ["-i", "br-lan", "-c", "-f", "x y"])
        self.assertEqual(self.run_launcher("ap", "br-lan"), ["-i", "br-lan", "-c"])

    def test_is_shellcheck_clean(self):
        rc, out, err = tav.run(["shellcheck", "-s", "sh", LAUNCHER])
        self.assertEqual(rc, 0, out.decode() + err.decode())


if __name__ == "__main__":
    unittest.main()
