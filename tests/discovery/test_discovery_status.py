"""The bus method "status": every way a datagram is dropped, driven by its
fault through the real daemons, and the figures of what they sent, took and
raised."""

import os
import time
import unittest

import tav
from lan import Daemon, Lan, Probe, announcement, request

NET = "192.168.76."
DROPS = ("too_short", "bad_magic", "bad_length", "bad_crc", "other_type", "no_memory", "not_json",
         "incomplete", "text_too_long", "bad_address", "own_echo")


def record(ip="192.168.76.9", mac="02:00:00:00:00:09", proto="mqtt", port=1883):
    return {"ip": ip, "mac": mac, "proto": proto, "port": port}


def status(bus):
    rc, replies = bus.call("tavdis", "status")
    assert rc == 0 and len(replies) == 1, (rc, replies)
    return replies[0]


def figures(s):
    """The counters of a status reply, flat: {"accepted": n, "dropped.x": n, ...}."""
    out = {"received": s["datagrams"]["received"], "accepted": s["datagrams"]["accepted"]}
    out.update({"dropped." + k: v for k, v in s["datagrams"]["dropped"].items()})
    out.update({"sent." + k: v for k, v in s["sent"].items()})
    out.update({"events." + k: v for k, v in s["events"].items()
                if k not in ("running", "running_for")})
    return out


class Status(unittest.TestCase):
    def setUp(self):
        self.lan = Lan(self, [("ctl", NET + "1/24"), ("dev", NET + "20/24"),
                              ("probe", NET + "30/24")])
        self.probe = Probe(self, self.lan, "probe")

    def expect_step(self, bus, step, changes):
        """Runs step() and waits until the daemon has read what it caused;
        then exactly the figures in changes have grown, by those amounts."""
        before = figures(status(bus))
        step()
        received = changes.get("received", 1)
        after = tav.wait_until(
            lambda: (lambda f: f["received"] >= before["received"] + received and f)(
                figures(status(bus))), 10, what="the datagram to be read")
        time.sleep(0.1 * tav.SLACK)  # anything it sends or raises after reading
        after = figures(status(bus))
        grown = {k: after[k] - before[k] for k in after if after[k] != before[k]}
        self.assertEqual(grown, dict(changes, received=received))

    def test_each_drop_in_a_client_is_counted_by_its_reason(self):
        good = announcement(record())
        flipped = bytearray(good)
        flipped[20] ^= 0x01
        cut = announcement(record(proto="p" * 1100))  # more than 1024 bytes
        with tav.Ubusd() as bus:
            dev = Daemon(self, self.lan, "dev", ["-c", "-i", "eth0", "-p", "7", "-P", "x"],
                         bus=bus)
            s = status(bus)
            self.assertEqual((s["mode"], s["interface"], s["controller"]),
                             ("client", "eth0", "none"))
            self.assertEqual(set(s["datagrams"]["dropped"]), set(DROPS))
            self.expect_step(bus, lambda: self.probe.send(good, "dev"),
                             {"accepted": 1, "events.raised": 1})
            s = status(bus)
            self.assertEqual({k: v for k, v in s["controller"].items() if k != "age"},
                             {"ip": NET + "9", "mac": "02:00:00:00:00:09", "port": 1883,
                              "proto": "mqtt"})
            self.assertLessEqual(s["controller"]["age"], 2 * tav.SLACK)
            # Its first request comes back to it 5 s after the start; the
            # next one is 30 s away now that a controller is found.
            tav.wait_until(lambda: figures(status(bus))["dropped.other_type"] == 1, 10,
                           what="the first request")
            self.assertGreaterEqual(status(bus)["controller"]["age"], 2)

            def send(data):
                return lambda: self.probe.send(data, "dev")

            cases = [
                ("too short", send(good[:13]), {"dropped.too_short": 1}),
                ("bad magic", send(b"\xfe\xdc\xba\xfe" + good[4:]), {"dropped.bad_magic": 1}),
                ("length beyond the datagram", send(good[:6] + b"\xff" * 4 + good[10:]),
                 {"dropped.bad_length": 1}),
                ("cut at 1024 bytes", send(cut), {"dropped.bad_length": 1}),
                ("bad CRC", send(bytes(flipped)), {"dropped.bad_crc": 1}),
                ("a request to a client", send(request()), {"dropped.other_type": 1}),
                ("not JSON", send(announcement("not json")), {"dropped.not_json": 1}),
                ("not an object", send(announcement("[1, 2]")), {"dropped.not_json": 1}),
                ("no proto", send(announcement({"ip": NET + "9", "mac": "02:00:00:00:00:09",
                                                "port": 1})), {"dropped.incomplete": 1}),
                ("null port", send(announcement(record(port=None))), {"dropped.incomplete": 1}),
                ("proto of 64", send(announcement(record(proto="p" * 64))),
                 {"dropped.text_too_long": 1}),
                ("forged mac", send(announcement(record(mac='x"\n$(id)'))),
                 {"dropped.bad_address": 1}),
                ("forged ip", send(announcement(record(ip="1.2.3.4;reboot"))),
                 {"dropped.bad_address": 1}),
                ("own announcement", lambda: bus.call("tavdis", "send"),
                 {"dropped.own_echo": 1, "sent.announcements": 1}),
                ("own request", lambda: bus.call("tavdis", "request"),
                 {"dropped.other_type": 1, "sent.requests": 1}),
                ("the stored controller again", send(good), {"accepted": 1}),
            ]
            for name, step, changes in cases:
                with self.subTest(name):
                    self.expect_step(bus, step, changes)
            self.assertEqual(len(dev.events()), 1)
            self.assert_balanced(bus)
            self.assertEqual(dev.stop(), 0)

    def test_a_controller_counts_what_it_answers_and_drops(self):
        with tav.Ubusd() as bus:
            ctl = Daemon(self, self.lan, "ctl", ["-i", "eth0", "-p", "1883", "-P", "mqtt"],
                         bus=bus)
            # Its start-up announcement comes back to it.
            tav.wait_until(lambda: figures(status(bus))["dropped.other_type"] == 1, 10,
                           what="the start-up announcement")
            s = status(bus)
            self.assertEqual((s["mode"], s["interface"], s["controller"]),
                             ("controller", "eth0", "none"))
            self.assertEqual(figures(s)["sent.announcements"], 1)
            cases = [
                ("an announcement", lambda: self.probe.send(announcement(record()), "ctl"),
                 {"dropped.other_type": 1}),
                ("own request", lambda: bus.call("tavdis", "request"),
                 {"dropped.own_echo": 1, "sent.requests": 1}),
                ("a request", lambda: self.probe.send(request(), "ctl"),
                 {"accepted": 1, "sent.requests_answered": 1, "sent.announcements": 1}),
                ("too short", lambda: self.probe.send(request()[:13], "ctl"),
                 {"dropped.too_short": 1}),
            ]
            for name, step, changes in cases:
                with self.subTest(name):
                    self.expect_step(bus, step, changes)
            self.assert_balanced(bus)
            self.assertEqual(ctl.stop(), 0)

    def test_a_request_without_an_address_to_answer_from_is_a_failed_send(self):
        lan = Lan(self, [("ctl", None), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        with tav.Ubusd() as bus:
            ctl = Daemon(self, lan, "ctl", ["-i", "eth0", "-p", "1883", "-P", "mqtt"], bus=bus)
            ctl.proc.wait_for("get ip addr failed!")  # the start-up announcement
            self.assertEqual(figures(status(bus))["sent.failed"], 1)
            self.expect_step(bus, lambda: probe.broadcast(request()),
                             {"accepted": 1, "sent.failed": 1})
            self.assertEqual(ctl.stop(), 0)

    def assert_balanced(self, bus):
        f = figures(status(bus))
        self.assertEqual(f["received"], f["accepted"] + sum(
            v for k, v in f.items() if k.startswith("dropped.")))

    def test_events_raised_and_coalesced(self):
        work = tav.tempdir(self, "tav-dis-status-")
        with tav.Ubusd() as bus:
            dev = Daemon(self, self.lan, "dev", ["-c", "-i", "eth0"], bus=bus,
                         dispatcher=f"sleep {1.5 * tav.SLACK}\n", work=work)
            self.assertEqual(status(bus)["controller"], "none")
            # The first runs a while; of the four after it only the last
            # waits in the end, the three before it are replaced.
            for port in range(1, 6):
                self.probe.send(announcement(record(port=port)), "dev")
            tav.wait_until(lambda: figures(status(bus))["accepted"] == 5, 10, what="all five")
            events = status(bus)["events"]
            self.assertTrue(events["running"])
            self.assertLessEqual(events["running_for"], 1.5 * tav.SLACK)
            tav.wait_until(lambda: len(dev.events()) == 2, 10, what="the second event")
            tav.wait_until(lambda: not status(bus)["events"]["running"], 10,
                           what="the second event to end")
            self.assertNotIn("running_for", status(bus)["events"])
            self.assertEqual([e["PORT"] for e in dev.events()], ["1", "5"])
            f = figures(status(bus))
            self.assertEqual((f["accepted"], f["events.raised"], f["events.coalesced"],
                              f["events.lost"]), (5, 2, 3, 0))
            self.assertEqual(status(bus)["controller"]["port"], 1)
            self.assertEqual(dev.stop(), 0)


if __name__ == "__main__":
    unittest.main()
