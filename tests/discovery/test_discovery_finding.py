"""Clients finding controllers: real tavdis daemons in network namespaces on
one bridge, real broadcasts, the hotplug event a client raises."""

import time
import unittest

import tav
from lan import Daemon, Lan, Probe, announcement, request

NET = "192.168.71."


def record(ip="192.168.71.9", mac="02:00:00:00:00:09", proto="mqtt", port=1883):
    return {"ip": ip, "mac": mac, "proto": proto, "port": port}


class ClientFindsController(unittest.TestCase):
    def test_client_finds_the_controller_and_raises_one_event(self):
        lan = Lan(self, [("ctl", NET + "1/24"), ("dev", NET + "20/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        with tav.Ubusd() as bus_ctl, tav.Ubusd() as bus_dev:
            ctl = Daemon(self, lan, "ctl", bus=bus_ctl, launcher=["ap-iac", "eth0", "1883", "mqtt"])
            dev = Daemon(self, lan, "dev", bus=bus_dev, launcher=["ap", "eth0", "1883", "mqtt"],
                         env={"MAC": "stale", "PORT": "stale", "TAVDIS_KEPT": "yes"})
            env = dev.wait_events(1, timeout=15)[0]
            self.assertEqual(env["args"], ["/sbin/hotplug-call", "tavdis"])
            self.assertEqual(env["MAC"], lan.mac("ctl"))
            self.assertEqual(env["IP"], NET + "1")
            self.assertEqual(env["PORT"], "1883")
            self.assertEqual(env["PROTO"], "mqtt")
            self.assertEqual(env["TAVDIS_KEPT"], "yes")
            self.assertIsNone(env["ACTION"])
            # More answers of the same controller change nothing.
            for _ in range(3):
                self.assertEqual(bus_dev.call("tavdis", "request")[0], 0)
            probe.wait_count(3, src="dev", kind=1)
            self.assertEqual(bus_ctl.call("tavdis", "send")[0], 0)
            probe.wait_count(2, src="ctl", kind=2)
            time.sleep(1.0 * tav.SLACK)
            self.assertEqual(len(dev.events()), 1, dev.events())
            self.assertEqual(ctl.events(), [])
            # The controller's answers carry its record.
            _, rec = probe.received(src="ctl", kind=2)[-1]
            self.assertEqual(rec, {"ip": NET + "1", "mac": lan.mac("ctl"), "proto": "mqtt",
                                   "port": 1883})
            self.assertEqual(dev.stop(), 0)
            self.assertEqual(ctl.stop(), 0)
        self.assertEqual(dev.out(), "")
        self.assertEqual(ctl.out(), "")

    def test_received_port_0_gives_PORT_0(self):
        lan = Lan(self, [("dev", NET + "20/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        with tav.Ubusd() as bus:
            dev = Daemon(self, lan, "dev", ["-c", "-i", "eth0"], bus=bus)
            probe.send(announcement(record(port=0, proto="")), "dev")
            env = dev.wait_events(1)[0]
            self.assertEqual((env["PORT"], env["PROTO"], env["IP"], env["MAC"]),
                             ("0", "", "192.168.71.9", "02:00:00:00:00:09"))
            self.assertEqual(dev.stop(), 0)


class ControllerRecord(unittest.TestCase):
    def test_announced_members_follow_the_options(self):
        cases = [
            ([], {}),
            (["-P", "mqtt"], {"proto": "mqtt"}),
            (["-p", "1883"], {"port": 1883}),
            (["-p", "0", "-P", "mqtt"], {"proto": "mqtt"}),
            (["-p", "-5", "-P", "mqtt"], {"proto": "mqtt"}),
            (["-p", "abc", "-P", "mqtt"], {"proto": "mqtt"}),
            (["-p", "8883x", "-P", "mqtts", "-p", "1883"], {"proto": "mqtts", "port": 1883}),
        ]
        lan = Lan(self, [("ctl", NET + "1/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        for args, extra in cases:
            with self.subTest(args=args), tav.Ubusd() as bus:
                since = time.monotonic()
                ctl = Daemon(self, lan, "ctl", ["-i", "eth0"] + args, bus=bus)
                start_up = probe.wait_count(1, src="ctl", kind=2, since=since)
                probe.send(request(), "ctl")
                answers = probe.wait_count(2, src="ctl", kind=2, since=since)
                expected = dict({"ip": NET + "1", "mac": lan.mac("ctl")}, **extra)
                self.assertEqual([r for _, r in answers], [expected, expected])
                self.assertEqual(start_up[0][1], expected)
                self.assertEqual(ctl.stop(), 0)

    def test_controller_without_port_or_protocol_is_ignored(self):
        lan = Lan(self, [("ctl", NET + "1/24"), ("dev", NET + "20/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        with tav.Ubusd() as bus_ctl, tav.Ubusd() as bus_dev:
            ctl = Daemon(self, lan, "ctl", ["-i", "eth0"], bus=bus_ctl)
            dev = Daemon(self, lan, "dev", ["-c", "-i", "eth0"], bus=bus_dev)
            for _ in range(3):
                bus_ctl.call("tavdis", "send")
                bus_dev.call("tavdis", "request")
            probe.wait_count(4, src="ctl", kind=2)
            probe.wait_count(3, src="dev", kind=1)
            # A crafted announcement afterwards is taken: the client was
            # still searching and had seen the others.
            probe.send(announcement(record()), "dev")
            events = dev.wait_events(1)
            self.assertEqual(len(events), 1)
            self.assertEqual(events[0]["IP"], "192.168.71.9")
            self.assertEqual(dev.stop(), 0)
            self.assertEqual(ctl.stop(), 0)


class TwoControllers(unittest.TestCase):
    def test_first_is_kept_and_the_second_raises_each_time(self):
        lan = Lan(self, [("ctl1", NET + "1/24"), ("ctl2", NET + "2/24"), ("dev", NET + "20/24"),
                         ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        with tav.Ubusd() as b1, tav.Ubusd() as b2, tav.Ubusd() as bd:
            c1 = Daemon(self, lan, "ctl1", ["-i", "eth0", "-p", "1883", "-P", "mqtt"], bus=b1)
            dev = Daemon(self, lan, "dev", ["-c", "-i", "eth0"], bus=bd)
            dev.wait_events(1)
            # The request already set for 5 s still goes out; after it the
            # client asks only every 30 s, so none of its own follows during
            # the rest of this test.
            found = time.monotonic()
            quiet = probe.wait_count(1, src="dev", kind=1, since=found)[-1][0]
            c2 = Daemon(self, lan, "ctl2", ["-i", "eth0", "-p", "8883", "-P", "mqtts"], bus=b2)
            dev.wait_events(2)  # its start-up broadcast
            for _ in range(2):
                self.assertEqual(b2.call("tavdis", "send")[0], 0)
                self.assertEqual(b1.call("tavdis", "send")[0], 0)
            self.assertEqual(b2.call("tavdis", "send")[0], 0)
            self.assertEqual(bd.call("tavdis", "request")[0], 0)  # both answer
            dev.wait_events(6)
            probe.wait_count(3, src="ctl1", kind=2)  # start-up and the two sends
            time.sleep(1.0 * tav.SLACK)
            own = probe.received(src="dev", kind=1, since=quiet)
            self.assertEqual(len(own), 1, "only the request asked for over the bus")
            events = dev.events()
            self.assertEqual(sorted(e["IP"] for e in events), [NET + "1"] + [NET + "2"] * 5)
            self.assertEqual({(e["PORT"], e["PROTO"]) for e in events if e["IP"] == NET + "2"},
                             {("8883", "mqtts")})
            self.assertEqual(dev.stop(), 0)
            self.assertEqual(c1.stop(), 0)
            self.assertEqual(c2.stop(), 0)


class ChangingController(unittest.TestCase):
    def test_a_port_change_raises_each_time_and_an_equal_record_nothing(self):
        lan = Lan(self, [("dev", NET + "20/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        sequence = [1883, 1883, 1884, 1884, 1883, 1885, 1883]
        with tav.Ubusd() as bus:
            dev = Daemon(self, lan, "dev", ["-c", "-i", "eth0"], bus=bus)
            for port in sequence:
                probe.send(announcement(record(port=port)), "dev")
            # Datagrams on one path stay in order: the last one marks the end.
            probe.send(announcement(record(ip="192.168.71.99")), "dev")
            tav.wait_until(lambda: any(e["IP"] == "192.168.71.99" for e in dev.events()), 10,
                           what="the last event")
            time.sleep(0.3 * tav.SLACK)
            # One event process at a time: an event raised while one runs
            # waits, and a newer one replaces it. What runs is the raised
            # events in order, the first and the last always among them.
            raised = [("192.168.71.9", "1883"), ("192.168.71.9", "1884"),
                      ("192.168.71.9", "1884"), ("192.168.71.9", "1885"),
                      ("192.168.71.99", "1883")]
            got = [(e["IP"], e["PORT"]) for e in dev.events()]
            self.assertEqual((got[0], got[-1]), (raised[0], raised[-1]))
            rest = iter(raised)
            self.assertTrue(all(e in rest for e in got), got)
            self.assertEqual(dev.stop(), 0)

    def test_malformed_announcements_raise_nothing(self):
        lan = Lan(self, [("dev", NET + "20/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        good = announcement(record())
        flipped = bytearray(good)
        flipped[20] ^= 0x01
        bad = [
            good[:13],
            b"\xfe\xdc\xba\xfe" + good[4:],
            bytes(flipped),
            good[:6] + b"\xff\xff\xff\xff" + good[10:],
            announcement({"ip": "i", "mac": "m", "port": 1}),
            announcement({"ip": "i", "mac": "m", "proto": "p"}),
            announcement({"ip": "i", "mac": "m", "proto": None, "port": 1}),
            announcement("[1, 2, 3]"),
            announcement("not json"),
            announcement(record(proto="p" * 64)),
            announcement(record(mac="m" * 64)),
            # What goes into a root script's environment has the form that
            # every controller sends.
            announcement(record(mac='x"\n$(id)')),
            announcement(record(mac="02:00:00:00:00")),
            announcement(record(mac="02-00-00-00-00-09")),
            announcement(record(mac="02:00:00:00:00:09 ")),
            announcement(record(mac="02:00:00:00:00:0g")),
            announcement(record(ip="192.168.71.9; reboot")),
            announcement(record(ip="192.168.71.256")),
            announcement(record(ip="192.168.071.9")),
            announcement(record(ip="192.168.71")),
            announcement(record(ip="host.example")),
            announcement({"ip": 3232253705, "mac": "02:00:00:00:00:09", "proto": "p",
                          "port": 1}),
            request(),
            good[:14] + b"A" * 1200,  # cut to 1024 on receipt
        ]
        with tav.Ubusd() as bus:
            dev = Daemon(self, lan, "dev", ["-c", "-i", "eth0"], bus=bus)
            for data in bad:
                probe.send(data, "dev")
            # Length 0 skips the CRC; version 7 is not examined.
            probe.send(good[:4] + b"\x07\x02" + bytes(8) + good[14:], "dev")
            env = dev.wait_events(1)[0]
            self.assertEqual(env["IP"], "192.168.71.9")
            time.sleep(0.5 * tav.SLACK)
            self.assertEqual(len(dev.events()), 1)
            self.assertEqual(dev.stop(), 0)


class WithoutBus(unittest.TestCase):
    def test_client_without_bus_sends_nothing_but_takes_announcements(self):
        lan = Lan(self, [("dev", NET + "20/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        started = time.monotonic()
        dev = Daemon(self, lan, "dev", ["-c", "-i", "eth0"])
        dev.proc.wait_for(r"Failed to connect to ubus\n")
        # The first request would have gone out after 5 s.
        time.sleep(7)
        self.assertEqual(probe.received(src="dev", since=started - 1), [])
        probe.send(announcement(record()), "dev")
        env = dev.wait_events(1)[0]
        self.assertEqual(env["PORT"], "1883")
        self.assertEqual(dev.stop(), 0)
        self.assertEqual(dev.out(), "Failed to connect to ubus\n")

    def test_controller_without_bus_answers_but_does_not_announce_at_start(self):
        lan = Lan(self, [("ctl", NET + "1/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        started = time.monotonic()
        ctl = Daemon(self, lan, "ctl", ["-i", "eth0", "-p", "1883", "-P", "mqtt"])
        ctl.proc.wait_for(r"Failed to connect to ubus\n")
        time.sleep(1.0 * tav.SLACK)
        self.assertEqual(probe.received(src="ctl", since=started - 1), [])
        probe.send(request(), "ctl")
        self.assertEqual(probe.wait_count(1, src="ctl", kind=2)[0][1]["port"], 1883)
        self.assertEqual(ctl.stop(), 0)


if __name__ == "__main__":
    unittest.main()
