"""When tavdis sends on its own: the client's requests (first after 5 s, then
every 5 s while searching, every 30 s once found) and the controller's one
start-up announcement, counted over windows by a peer on the LAN."""

import time
import unittest

import tav
from lan import Daemon, Lan, Probe, announcement

NET = "192.168.74."


class ClientRequests(unittest.TestCase):
    def test_requests_every_5_s_while_searching_then_every_30_s(self):
        lan = Lan(self, [("dev", NET + "20/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        with tav.Ubusd() as bus:
            started = time.monotonic()
            Daemon(self, lan, "dev", ["-c", "-i", "eth0"], bus=bus)
            # The object shows a little after the connection is made.
            connected = time.monotonic()

            def count(since, until):
                return len([t for t, _ in probe.received(src="dev", kind=1, since=since)
                            if t <= until])

            time.sleep(max(0.0, connected + 4.0 - time.monotonic()))
            self.assertEqual(count(started, connected + 4.0), 0, "nothing before 5 s")
            time.sleep(max(0.0, connected + 16.5 - time.monotonic()))
            self.assertEqual(count(started, connected + 16.5), 3, "at 5, 10 and 15 s")

            # Answered now, well away from the next expiry (about 20 s).
            record = {"ip": "192.168.74.9", "mac": "02:00:00:00:00:09", "proto": "mqtt",
                      "port": 1883}
            found = time.monotonic()
            probe.send(announcement(record), "dev")
            # The expiry already set for 5 s comes first, then the 30 s period.
            last = probe.wait_count(1, src="dev", kind=1, since=found, timeout=7)[0][0]
            time.sleep(max(0.0, last + 27.0 - time.monotonic()))
            self.assertEqual(count(last, last + 27.0), 0, "nothing within 30 s")
            time.sleep(max(0.0, last + 33.0 - time.monotonic()))
            self.assertEqual(count(last, last + 33.0), 1, "one after 30 s")


class ControllerAnnouncements(unittest.TestCase):
    def test_one_announcement_at_start_and_none_of_its_own_after(self):
        lan = Lan(self, [("ctl", NET + "1/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        with tav.Ubusd() as bus:
            started = time.monotonic()
            ctl = Daemon(self, lan, "ctl", ["-i", "eth0", "-p", "1883", "-P", "mqtt"], bus=bus)
            probe.wait_count(1, src="ctl", kind=2, since=started)
            time.sleep(6)
            self.assertEqual(len(probe.received(src="ctl", since=started)), 1)
            self.assertEqual(ctl.stop(), 0)


if __name__ == "__main__":
    unittest.main()
