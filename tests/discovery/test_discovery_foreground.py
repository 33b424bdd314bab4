"""tavdis -f, the foreground start for a supervisor: the process that was
started is the daemon, its exit status is the daemon's, and SIGTERM to it
ends the run."""

import os
import signal
import unittest

import tav
from lan import LAUNCHER, NO_BUS, Lan

NET = "192.168.74."


class Foreground(unittest.TestCase):
    def start(self, lan, argv, env):
        sbin = tav.SbinOverlay(self, "tav-dis-fg-")
        argv = tav.ns_argv(argv, **sbin.ns(pid_ns=False, netns=lan.ns("ctl")))
        proc = tav.Proc(argv, extra_env=env)
        self.addCleanup(proc.kill)
        return proc

    def test_the_started_process_is_the_daemon(self):
        lan = Lan(self, [("ctl", NET + "1/24")])
        tools = tav.tempdir(self)
        os.symlink(tav.bin_path("tavdis"), os.path.join(tools, "tavdis"))
        path = {"PATH": tools + ":" + os.environ["PATH"]}
        with tav.Ubusd() as bus:
            # Through the launcher, as the init script starts it.
            proc = self.start(lan, ["sh", LAUNCHER, "ap-iac", "eth0", "1883", "mqtt", "-f"],
                              dict(bus.env, **path))
            bus.wait_object("tavdis")
            self.assertTrue(proc.running(), proc.output())
            self.assertEqual(tav.comm(proc.pid), "tavdis")
            proc.signal(signal.SIGTERM)
            self.assertEqual(proc.wait(), 0, proc.output())

    def test_a_failed_bind_is_the_exit_status(self):
        lan = Lan(self, [("ctl", NET + "1/24")])
        proc = self.start(lan, [tav.bin_path("tavdis"), "-f", "-i", "nosuch0", "-c"], NO_BUS)
        self.assertEqual(proc.wait(), 255)
        self.assertEqual(proc.text("err"), "SO_BINDTODEVICE failed!\n: No such device\n")


if __name__ == "__main__":
    unittest.main()
