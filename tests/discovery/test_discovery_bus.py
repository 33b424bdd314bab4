"""The bus object "tavdis": "send" and "request" over the real bus client in
both modes, and what the daemon prints about its bus connection."""

import os
import re
import resource
import subprocess
import time
import unittest

import tav
from lan import Daemon, Lan, Probe, request

NET = "192.168.72."


class ControllerMode(unittest.TestCase):
    def test_send_broadcasts_an_announcement_and_request_a_request(self):
        lan = Lan(self, [("ctl", NET + "1/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        with tav.Ubusd() as bus:
            ctl = Daemon(self, lan, "ctl", ["-i", "eth0", "-p", "1883", "-P", "mqtt"], bus=bus)
            probe.wait_count(1, src="ctl", kind=2)  # start-up
            self.assertEqual(bus.ubus("call", "tavdis", "send"), (0, "", ""))
            self.assertEqual(bus.ubus("call", "tavdis", "send", '{"ignored": 1}'), (0, "", ""))
            announced = probe.wait_count(3, src="ctl", kind=2)
            expected = {"ip": NET + "1", "mac": lan.mac("ctl"), "proto": "mqtt", "port": 1883}
            self.assertEqual([r for _, r in announced], [expected] * 3)
            self.assertEqual(bus.ubus("call", "tavdis", "request"), (0, "", ""))
            probe.wait_count(1, src="ctl", kind=1)
            self.assertIn(request(), probe.raw(src="ctl"))
            self.assertEqual(ctl.stop(), 0)
            self.assertEqual(ctl.events(), [])

    def test_object_lists_its_methods(self):
        lan = Lan(self, [("ctl", NET + "1/24")])
        with tav.Ubusd() as bus:
            ctl = Daemon(self, lan, "ctl", ["-i", "eth0"], bus=bus)
            rc, out, _ = bus.ubus("-v", "list", "tavdis")
            self.assertEqual(rc, 0)
            self.assertRegex(out, r"^'tavdis' @[0-9a-f]{8}\n\t\"send\":\{\}\n\t\"request\":\{\}\n"
                                  r"\t\"status\":\{\}\n$")
            self.assertEqual(ctl.stop(), 0)

    def test_methods_answer_0_when_nothing_can_be_sent(self):
        lan = Lan(self, [("ctl", None), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        with tav.Ubusd() as bus:
            ctl = Daemon(self, lan, "ctl", ["-i", "eth0", "-p", "1883", "-P", "mqtt"], bus=bus)
            ctl.proc.wait_for("get ip addr failed!")  # the start-up announcement
            self.assertEqual(bus.call("tavdis", "send")[0], 0)
            self.assertEqual(bus.call("tavdis", "request")[0], 0)
            tav.wait_until(lambda: ctl.out().count("get ip addr failed!") >= 2, 5,
                           what="second failure")
            time.sleep(0.5 * tav.SLACK)
            self.assertEqual(probe.received(kind=2), [])
            self.assertEqual(ctl.stop(), 0)


    def test_address_query_failures_are_reported_and_answer_0(self):
        lan = Lan(self, [("ctl", NET + "1/24")])
        ns = lan.ns("ctl")
        subprocess.run(["ip", "-n", ns, "link", "add", "eth1", "type", "veth", "peer", "name",
                        "eth1p"], check=True)
        with tav.Ubusd() as bus:
            ctl = Daemon(self, lan, "ctl", ["-i", "eth1", "-p", "1883", "-P", "mqtt"], bus=bus)
            ctl.proc.wait_for("get ip addr failed!")  # the start-up announcement
            # No descriptor left for the query socket.
            fds = sorted(int(f) for f in os.listdir(f"/proc/{ctl.pid}/fd"))
            self.assertEqual(fds, list(range(len(fds))))
            soft, hard = resource.prlimit(ctl.pid, resource.RLIMIT_NOFILE)
            resource.prlimit(ctl.pid, resource.RLIMIT_NOFILE, (len(fds), hard))
            self.assertEqual(bus.call("tavdis", "send")[0], 0)
            ctl.proc.wait_for(r"get ip addr failed!socket error!\n")
            resource.prlimit(ctl.pid, resource.RLIMIT_NOFILE, (soft, hard))
            # The interface is gone: no hardware address to read.
            subprocess.run(["ip", "-n", ns, "link", "del", "eth1"], check=True)
            self.assertEqual(bus.call("tavdis", "send")[0], 0)
            ctl.proc.wait_for(r"get mac addr failed!: No such device\n", stream="err")
            self.assertEqual(ctl.out(), "get ip addr failed!socket error!\n")
            self.assertEqual(ctl.err(), "get mac addr failed!: No such device\n")
            self.assertEqual(ctl.stop(), 0)


class ClientMode(unittest.TestCase):
    def test_send_announces_the_client_and_request_asks_once_more(self):
        cases = [
            (["-c", "-i", "eth0"], {}),
            (["-i", "eth0", "-c", "-p", "7", "-P", "x"], {"proto": "x", "port": 7}),
        ]
        lan = Lan(self, [("dev", NET + "20/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        for args, extra in cases:
            with self.subTest(args=args), tav.Ubusd() as bus:
                since = time.monotonic()
                dev = Daemon(self, lan, "dev", args, bus=bus)
                self.assertEqual(bus.ubus("call", "tavdis", "send"), (0, "", ""))
                got = probe.wait_count(1, src="dev", kind=2, since=since)
                self.assertEqual(got[0][1], dict({"ip": NET + "20", "mac": lan.mac("dev")},
                                                 **extra))
                # The first request of the timer is 5 s away: this one is extra.
                self.assertEqual(bus.ubus("call", "tavdis", "request"), (0, "", ""))
                probe.wait_count(1, src="dev", kind=1, since=since)
                # Its own announcement came back: not a controller.
                self.assertEqual(dev.stop(), 0)
                self.assertEqual(dev.events(), [])

    def test_refused_registration_still_starts_the_requests(self):
        lan = Lan(self, [("dev1", NET + "21/24"), ("dev2", NET + "22/24"),
                         ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        with tav.Ubusd() as bus:
            first = Daemon(self, lan, "dev1", ["-c", "-i", "eth0"], bus=bus)
            second = Daemon(self, lan, "dev2", ["-c", "-i", "eth0"], bus=bus, wait_object=False)
            second.proc.wait_for(r"Failed to add tavdis: Invalid argument\n")
            probe.wait_count(1, src="dev2", kind=1, timeout=10)
            self.assertEqual(second.out(), "Failed to add tavdis: Invalid argument\n")
            self.assertEqual(second.stop(), 0)
            self.assertEqual(first.stop(), 0)


class Connection(unittest.TestCase):
    def test_bus_restart_is_reported_and_the_object_comes_back(self):
        lan = Lan(self, [("ctl", NET + "1/24")])
        with tav.Ubusd() as bus:
            ctl = Daemon(self, lan, "ctl", ["-i", "eth0"], bus=bus)
            bus.stop()
            bus.start()
            ctl.proc.wait_for(r"reconnected to ubus, new id: [0-9a-f]{8}\n", timeout=10)
            bus.wait_object("tavdis")
            self.assertEqual(bus.call("tavdis", "send")[0], 0)
            self.assertTrue(re.fullmatch(
                r"(failed to reconnect, trying again in 2 seconds\n)*"
                r"reconnected to ubus, new id: [0-9a-f]{8}\n", ctl.out()), ctl.out())
            self.assertEqual(ctl.stop(), 0)


if __name__ == "__main__":
    unittest.main()
