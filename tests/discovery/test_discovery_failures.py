"""tavdis's start-up failures, interface faults and its end on SIGTERM."""

import errno
import subprocess
import time
import unittest

import tav
from lan import Daemon, Lan, Probe, _our, request

NET = "192.168.73."
USAGE = ("Usage: {} [options]\nOptions:\n -i:\t\t\tinterface\n"
         " -c:\t\t\tclient mode: look for the controller (default: controller mode)\n"
         " -p <port>:\t\tthe controller's service port, announced in controller mode\n"
         " -P <proto>:\t\tthe controller's service protocol, announced in controller mode\n"
         " -f:\t\t\tstay in the foreground (for a supervisor such as procd)\n"
         " -h:\t\t\tprint this help and exit\n\n")


class CommandLine(unittest.TestCase):
    # (arguments, status, the text before the usage on standard error: None
    # for getopt's own diagnostic, whose words differ between C libraries)
    REFUSED = [
        (["-x"], None),
        (["-i"], None),
        (["-c", "-p"], None),
        (["-P"], None),
        (["-c", "--interface=eth0"], None),
        (["-x", "-h"], None),
        (["eth0"], "{}: unexpected argument: eth0\n"),
        (["-c", "eth0"], "{}: unexpected argument: eth0\n"),
        # An option after an operand does not count, on any C library.
        (["eth0", "-h"], "{}: unexpected argument: eth0\n"),
        (["--", "-c"], "{}: unexpected argument: -c\n"),
    ]

    def test_bad_options_and_operands_print_the_usage_and_exit_1(self):
        program = tav.bin_path("tavdis")
        for args, text in self.REFUSED:
            with self.subTest(args=args):
                before = set(_our("tavdis"))
                rc, out, err = tav.run([program] + args)
                self.assertEqual(rc, 1)
                self.assertEqual(out, b"")
                err = err.decode()
                usage = USAGE.format(program)
                self.assertTrue(err.endswith(usage), err)
                if text is None:
                    self.assertGreater(len(err), len(usage), "no diagnostic")
                else:
                    self.assertEqual(err, text.format(program) + usage)
                self.assertEqual(set(_our("tavdis")) - before, set())

    def test_help_prints_the_usage_and_starts_nothing(self):
        # This process is the subreaper: a daemon started by mistake would
        # be its child.
        program = tav.bin_path("tavdis")
        for args in (["-h"], ["-c", "-i", "eth0", "-h"], ["-h", "-x"], ["-fh"]):
            with self.subTest(args=args):
                before = set(_our("tavdis"))
                rc, out, err = tav.run([program] + args)
                self.assertEqual((rc, out.decode(), err), (0, USAGE.format(program), b""))
                self.assertEqual(set(_our("tavdis")) - before, set())


class Socket(unittest.TestCase):
    def test_second_daemon_on_the_interface_fails_to_bind(self):
        lan = Lan(self, [("ctl", NET + "1/24")])
        with tav.Ubusd() as bus:
            first = Daemon(self, lan, "ctl", ["-i", "eth0", "-p", "1883", "-P", "mqtt"], bus=bus)
            second = Daemon(self, lan, "ctl", ["-i", "eth0"], bus=bus, refused=True)
            self.assertEqual(second.launch_status, 255)
            self.assertEqual(second.err(), f"bind error!\n: {tav.strerror(errno.EADDRINUSE)}\n")
            self.assertEqual(second.out(), "")
            self.assertEqual(first.stop(), 0)

    def test_unknown_and_overlong_interface_names_are_refused(self):
        lan = Lan(self, [("ctl", NET + "1/24")])
        # The kernel keeps 15 characters of a name: a longer one must not
        # end up on the interface that its first 15 name.
        subprocess.run(["ip", "-n", lan.ns("ctl"), "link", "add", "abcdefghijklmno", "type",
                        "veth", "peer", "name", "peer0"], check=True)
        # An empty name would leave the socket bound to no interface at all.
        cases = [(["-i", name], None) for name in
                 ("nosuch0", "abcdefghijklmnop", "abcdefghijklmno" + "x" * 30, "")]
        # No options: the default br-lan, which this host lacks.
        cases += [([], None), ((), ["ap", "", "1883", "mqtt"]), ((), ["ap-iac", "", "1883", "mqtt"])]
        for args, launcher in cases:
            with self.subTest(args=args, launcher=launcher):
                d = Daemon(self, lan, "ctl", args, launcher=launcher, refused=True)
                self.assertEqual(d.launch_status, 255)
                self.assertEqual(d.err(), "SO_BINDTODEVICE failed!\n: No such device\n")

    def test_interface_without_ipv4_leaves_each_request_unanswered(self):
        lan = Lan(self, [("ctl", None), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        with tav.Ubusd() as bus:
            ctl = Daemon(self, lan, "ctl", ["-i", "eth0", "-p", "1883", "-P", "mqtt"], bus=bus)
            ctl.proc.wait_for("get ip addr failed!")  # the start-up announcement
            for _ in range(3):
                probe.broadcast(request())
            tav.wait_until(lambda: ctl.out().count("get ip addr failed!") >= 4, 5,
                           what="a failure per request:\n" + ctl.out())
            time.sleep(0.5 * tav.SLACK)
            self.assertEqual(ctl.out(), "get ip addr failed!" * 4)
            self.assertEqual(probe.received(kind=2), [])
            self.assertEqual(ctl.stop(), 0)


class Stop(unittest.TestCase):
    def test_sigterm_frees_the_bus_object_and_the_port(self):
        lan = Lan(self, [("ctl", NET + "1/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        with tav.Ubusd() as bus:
            for mode in (["-p", "1883", "-P", "mqtt"], ["-c"]):
                with self.subTest(mode=mode):
                    d = Daemon(self, lan, "ctl", ["-i", "eth0"] + mode, bus=bus)
                    fds = tav.fd_count(d.pid)
                    self.assertEqual(d.stop(), 0)
                    self.assertEqual(bus.ubus("list", "tavdis")[0], 4)
                    # 0-2, the loop's epoll descriptor and wake pipes, the
                    # handler's wake pipe, the bus, the socket.
                    self.assertLess(fds, 12)
            # The port is free again: a new daemon binds and answers.
            since = time.monotonic()
            d = Daemon(self, lan, "ctl", ["-i", "eth0", "-p", "1", "-P", "p"], bus=bus)
            probe.send(request(), "ctl")
            probe.wait_count(2, src="ctl", kind=2, since=since)
            self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main()
