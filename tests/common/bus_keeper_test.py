"""The bus connection keeper (common/bus.cpp) in a small program whose
messages go to standard output, against the real host ubusd: no bus at
start, a bus daemon replaced at once, and one that comes back later."""

import os
import signal
import time
import unittest

import tav

PROBE = os.path.join(os.environ.get("TAV_BUILD_DIR", os.path.join(tav.SOURCE_DIR, "build")),
                     "tests", "bus_probe")

FAILED = "failed to reconnect, trying again in 2 seconds\n"
RECONNECTED = r"reconnected to ubus, new id: ([0-9a-f]{8})\n"


class Keeper(unittest.TestCase):
    def start_probe(self, sock, name=None):
        probe = tav.Proc([PROBE] + ([name] if name else []), extra_env={"UBUS_SOCKET": sock})
        self.addCleanup(probe.__exit__)
        return probe

    def start_bus(self, sock=None):
        bus = tav.Ubusd(sock)
        self.addCleanup(bus.close)
        return bus

    def ids(self, bus, name="keeper"):
        rc, out = bus.call(name, "id")
        self.assertEqual(rc, 0, out)
        return out[0]["client_id"] & 0xFFFFFFFF, out[0]["object_id"] & 0xFFFFFFFF

    def replace_daemon(self, bus):
        """Starts a second ubusd on bus's socket path (it takes the path
        over), then kills the first, which leaves the path alone."""
        before = os.stat(bus.sock).st_ino
        new = tav.Proc([tav.bin_path("ubusd"), "-s", bus.sock])
        self.addCleanup(new.__exit__)
        tav.wait_until(lambda: os.stat(bus.sock).st_ino != before, what="new socket")
        tav.wait_until(lambda: bus.ubus("list")[0] == 0, what="new ubusd serving")
        bus.kill()
        return new

    def test_no_bus_at_start_means_no_bus_ever(self):
        sock = os.path.join(tav.tempdir(self), "ubus.sock")
        probe = self.start_probe(sock)
        probe.wait_for(r"bus_connect -1\n")
        bus = self.start_bus(sock)
        time.sleep(5)  # past two retry periods
        self.assertEqual(probe.text(), "Failed to connect to ubus\nbus_connect -1\n")
        self.assertEqual(bus.ubus("list"), (0, "", ""))
        self.assertTrue(probe.running())
        self.assertEqual(probe.terminate(), 0)

    def test_daemon_back_before_the_immediate_attempt(self):
        bus = self.start_bus()
        probe = self.start_probe(bus.sock)
        probe.wait_for(r"bus_connect 0\n")
        old_client, old_object = self.ids(bus)

        self.replace_daemon(bus)
        new_id = int(probe.wait_for(RECONNECTED).group(1), 16)
        client, obj = self.ids(bus)  # answers without registering anew
        self.assertEqual(client, new_id)
        self.assertNotEqual(client, old_client)
        self.assertNotEqual(obj, old_object)

        time.sleep(3)
        self.assertEqual(probe.count(RECONNECTED), 1)
        self.assertEqual(probe.count(FAILED), 0)
        self.assertEqual(probe.count("bus_connect"), 1)
        self.assertEqual(bus.ubus("list"), (0, "keeper\n", ""))
        self.assertEqual(probe.terminate(), 0)

    def test_daemon_back_later(self):
        bus = self.start_bus()
        probe = self.start_probe(bus.sock)
        probe.wait_for(r"bus_connect 0\n")
        old_client, _ = self.ids(bus)

        bus.kill()  # its socket file stays behind, refusing connections
        probe.wait_for(FAILED)
        time.sleep(7)  # attempts at 0, 2, 4 and 6 seconds
        self.assertIn(probe.count(FAILED), (3, 4), probe.text())
        self.assertEqual(probe.count(RECONNECTED), 0)

        bus.start()
        new_id = int(probe.wait_for(RECONNECTED).group(1), 16)
        failures = probe.count(FAILED)
        client, _ = self.ids(bus)
        self.assertEqual(client, new_id)
        self.assertNotEqual(client, old_client)

        time.sleep(3)
        self.assertEqual(probe.count(FAILED), failures)
        self.assertEqual(probe.count(RECONNECTED), 1)
        self.assertEqual(bus.ubus("list"), (0, "keeper\n", ""))
        self.assertEqual(probe.terminate(), 0)

    def test_registration_refused(self):
        bus = self.start_bus()
        first = self.start_probe(bus.sock)
        first.wait_for(r"bus_connect 0\n")
        second = self.start_probe(bus.sock)
        second.wait_for(r"bus_connect 2\n")
        self.assertEqual(second.text(), "Failed to add keeper: Invalid argument\nbus_connect 2\n")
        self.assertTrue(second.running())
        self.ids(bus)  # the first one still answers
        self.assertEqual(second.terminate(), 0)
        self.assertEqual(first.terminate(), 0)

    def test_stops_on_sigterm_while_retrying(self):
        bus = self.start_bus()
        probe = self.start_probe(bus.sock)
        probe.wait_for(r"bus_connect 0\n")
        bus.kill()
        probe.wait_for(FAILED)
        probe.signal(signal.SIGTERM)
        self.assertEqual(probe.wait(), 0)


if __name__ == "__main__":
    unittest.main()
