"""The command line of tavstaroam: -h prints the usage and starts nothing;
any other option, or an operand, is refused before anything runs. Each run
must end by itself within the wait (a daemon that ran instead would not),
having run no command and logged nothing."""

import unittest

import tav
from roam_rig import RoamRig

SECTIONS = [("wifi-iface", "sta0", {"ifname": "wlan0", "disabled": "0"})]


def usage(program):
    return (f"Usage: {program} [-h]\n"
            "Station roaming daemon: every 3 s reads the stations sta0 and sta1 of UCI\n"
            "wireless, drives the signal LEDs and asks wpa_cli to scan on a weak signal.\n"
            "Runs in the foreground until SIGTERM and logs to syslog.\n"
            "Options:\n -h:\t\t\tprint this help and exit\n\n")


class CommandLine(unittest.TestCase):
    # (arguments, status, standard output, standard error: None for getopt's
    # own diagnostic line, whose words differ between C libraries, then the
    # usage; {u} stands for the usage, {p} for the program)
    CASES = [
        (["-h"], 0, "{u}", ""),
        (["-h", "-x"], 0, "{u}", ""),
        (["-h", "sta0"], 0, "{u}", ""),
        (["-x"], 1, "", None),
        (["-x", "-h"], 1, "", None),
        (["sta0"], 1, "", "{p}: unexpected argument: sta0\n{u}"),
        # An option after an operand does not count, on any C library.
        (["sta0", "-h"], 1, "", "{p}: unexpected argument: sta0\n{u}"),
        (["--", "-h"], 1, "", "{p}: unexpected argument: -h\n{u}"),
    ]

    def test_table(self):
        for args, status, out, err in self.CASES:
            with self.subTest(args=args):
                rig = RoamRig(self, SECTIONS)
                program = rig.binary_path()
                u = usage(program)
                rc, got_out, got_err = rig.run_to_end(args)
                self.assertEqual(rc, status, got_err)
                self.assertEqual(got_out.decode(), out.format(u=u, p=program))
                got_err = got_err.decode()
                if err is None:
                    self.assertTrue(got_err.endswith(u), got_err)
                    self.assertEqual(got_err[:-len(u)].count("\n"), 1, got_err)
                else:
                    self.assertEqual(got_err, err.format(u=u, p=program))
                self.assertEqual(rig.commands(), [])
                self.assertEqual(rig.sink.messages(), [])


if __name__ == "__main__":
    unittest.main()
