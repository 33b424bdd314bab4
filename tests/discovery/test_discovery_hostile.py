"""tavdis on a LAN it cannot trust: what its children inherit, its own
broadcasts coming back, bursts of forged announcements, other interfaces,
oversized announcements, and the socket's broadcast switch."""

import base64
import ctypes
import os
import signal
import socket
import time
import unittest

import tav
from lan import Daemon, Lan, Probe, announcement, request

NET = "192.168.75."
SYS_PIDFD_GETFD = 438


def record(ip="192.168.75.9", mac="02:00:00:00:00:09", proto="mqtt", port=1883):
    return {"ip": ip, "mac": mac, "proto": proto, "port": port}


def read_pids(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [int(p) for p in f.read().split()]


def open_fds(pid):
    """{descriptor: target} of a running process."""
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            pass
    return out


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        tav.reap(pid, 5)


def discovery_socket(pid):
    """A duplicate of the daemon's socket on UDP 32200 (pidfd_getfd)."""
    inodes = set()
    with open(f"/proc/{pid}/net/udp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":7DC8"):
                inodes.add(fields[9])
    libc = ctypes.CDLL(None, use_errno=True)
    for fd, target in open_fds(pid).items():
        if target.startswith("socket:[") and target[8:-1] in inodes:
            pidfd = os.pidfd_open(pid)
            try:
                dup = libc.syscall(SYS_PIDFD_GETFD, pidfd, fd, 0)
            finally:
                os.close(pidfd)
            if dup < 0:
                raise OSError(ctypes.get_errno(), "pidfd_getfd")
            return socket.socket(fileno=dup)
    raise AssertionError("no socket on port 32200")


class Children(unittest.TestCase):
    def test_event_processes_hold_only_0_1_2_and_a_restart_binds_the_port(self):
        lan = Lan(self, [("dev", NET + "20/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        work = tav.tempdir(self, "tav-dis-fds-")
        pids = os.path.join(work, "pids")
        # A script that leaves a job running, then the event process itself
        # waits (exec keeps its pid and its descriptors).
        dispatcher = f"sleep 30 & echo $! $$ >> '{pids}'\nexec sleep 30\n"
        self.addCleanup(lambda: kill_all(read_pids(pids)))
        with tav.Ubusd() as bus:
            for attempt in range(2):
                with self.subTest(attempt=attempt):
                    dev = Daemon(self, lan, "dev", ["-c", "-i", "eth0"], bus=bus,
                                 dispatcher=dispatcher, work=work)
                    probe.send(announcement(record(port=1883 + attempt)), "dev")
                    tav.wait_until(lambda: len(read_pids(pids)) == 2 * (attempt + 1), 10,
                                   what="the event process and its job")
                    for pid in read_pids(pids)[-2:]:
                        fds = open_fds(pid)
                        self.assertEqual(sorted(fds), [0, 1, 2], fds)
                    self.assertEqual(dev.stop(), 0)
            self.assertEqual(len(read_pids(pids)), 4)


class OwnBroadcasts(unittest.TestCase):
    def test_come_back_and_are_ignored_in_both_modes(self):
        lan = Lan(self, [("ctl", NET + "1/24"), ("dev", NET + "20/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        with tav.Ubusd() as bus_ctl, tav.Ubusd() as bus_dev:
            ctl = Daemon(self, lan, "ctl", ["-i", "eth0", "-p", "1883", "-P", "mqtt"], bus=bus_ctl)
            dev = Daemon(self, lan, "dev", ["-c", "-i", "eth0", "-p", "7", "-P", "x"], bus=bus_dev)
            probe.wait_count(1, src="ctl", kind=2)  # start-up
            # The client announces itself; the controller asks.
            self.assertEqual(bus_dev.call("tavdis", "send")[0], 0)
            self.assertEqual(bus_ctl.call("tavdis", "request")[0], 0)
            probe.wait_count(1, src="dev", kind=2)
            probe.wait_count(1, src="ctl", kind=1)
            time.sleep(0.5 * tav.SLACK)
            # The controller may well have been found by now (it answers the
            # client's periodic request); the client itself never is.
            self.assertEqual([e for e in dev.events() if e["IP"] != NET + "1"], [])
            self.assertEqual(len(probe.received(src="ctl", kind=2)), 1, "no answer to itself")
            # The real controller is still found.
            self.assertEqual(bus_ctl.call("tavdis", "send")[0], 0)
            self.assertEqual(dev.wait_events(1)[0]["IP"], NET + "1")
            self.assertEqual(dev.stop(), 0)
            self.assertEqual(ctl.stop(), 0)


class Burst(unittest.TestCase):
    def test_one_event_process_at_a_time_and_the_last_profile_last(self):
        lan = Lan(self, [("dev", NET + "20/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        work = tav.tempdir(self, "tav-dis-burst-")
        busy, overlap = os.path.join(work, "busy"), os.path.join(work, "overlap")
        # mkdir is atomic: a second event process inside this section finds
        # the directory and says so.
        dispatcher = (f"mkdir '{busy}' 2>/dev/null || echo \"$PORT\" >> '{overlap}'\n"
                      f"sleep 0.02\nrmdir '{busy}' 2>/dev/null\n")
        with tav.Ubusd() as bus:
            dev = Daemon(self, lan, "dev", ["-c", "-i", "eth0"], bus=bus, dispatcher=dispatcher,
                         work=work)
            for port in range(1, 301):
                probe.send(announcement(record(port=port)), "dev")
            # After the burst (some of it may not fit the socket's buffer),
            # one more profile that differs from all of it.
            time.sleep(0.5 * tav.SLACK)
            probe.send(announcement(record(ip=NET + "99", port=301)), "dev")
            tav.wait_until(lambda: any(e["PORT"] == "301" for e in dev.events()), 15,
                           what="the last event")
            time.sleep(0.3 * tav.SLACK)
            events = dev.events()
            self.assertFalse(os.path.exists(overlap), "two event processes at once")
            self.assertEqual((events[0]["PORT"], events[-1]["PORT"], events[-1]["IP"]),
                             ("1", "301", NET + "99"))
            ports = [int(e["PORT"]) for e in events]
            self.assertEqual(ports, sorted(set(ports)), "in the order received, none twice")
            self.assertLess(len(events), 300, "coalesced")
            print(f"events for 301 profiles: {len(events)}")
            self.assertEqual(dev.stop(), 0)


EVENT_LIMIT = 30  # event_time_limit_s


class ScriptThatNeverEnds(unittest.TestCase):
    # What each event's script does, by its PORT: the first waits for ever
    # on a child of its own; the next starts a job in the background (as a
    # script that restarts a service does) and ends at once. Each writes
    # its own pid and its child's to pids.PORT.
    SCRIPTS = {
        "1": "sleep 1000000 & echo \"$$ $!\" > '{pids}.1'; wait",
        "2": "sleep 1000000 & echo \"$$ $!\" > '{pids}.2'",
    }

    def test_it_is_killed_with_its_children_at_the_limit_and_a_job_the_next_leaves_is_not(self):
        lan = Lan(self, [("dev", NET + "20/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        work = tav.tempdir(self, "tav-dis-hung-")
        pids = os.path.join(work, "pids")
        dispatcher = "".join(f'if [ "$PORT" = {port} ]; then {script.format(pids=pids)}; fi\n'
                             for port, script in self.SCRIPTS.items())
        with tav.Ubusd() as bus:
            dev = Daemon(self, lan, "dev", ["-c", "-i", "eth0"], bus=bus, dispatcher=dispatcher,
                         work=work)
            probe.send(announcement(record(port=1)), "dev")
            hung = tav.wait_until(lambda: len(read_pids(pids + ".1")) == 2
                                  and read_pids(pids + ".1"), 10, what="the first event's script")
            started = time.monotonic()
            for pid in hung:
                self.addCleanup(self.kill_quietly, pid)
            probe.send(announcement(record(port=2)), "dev")
            events = tav.wait_until(lambda: len(dev.events()) == 2 and dev.events(),
                                    EVENT_LIMIT + 15, what="the waiting event")
            # The limit is a lower bound: the script had all of it.
            self.assertGreaterEqual(time.monotonic() - started, EVENT_LIMIT - 1)
            self.assertEqual([e["PORT"] for e in events], ["1", "2"])
            # Its whole process group is gone, the script's own child too
            # (left to us, the subreaper, as a zombie).
            for pid in hung:
                tav.wait_until(lambda: (tav.proc_stat(pid) or ("Z",))[0] == "Z", 10,
                               what=f"process {pid} to end")
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass
            # The second event's script has ended and left its job behind.
            script, job = tav.wait_until(lambda: len(read_pids(pids + ".2")) == 2
                                         and read_pids(pids + ".2"), 10,
                                         what="the second event's script")
            second_started = time.monotonic()
            self.addCleanup(self.kill_quietly, job)
            tav.wait_until(lambda: not self.events_of(bus)["running"], 10,
                           what="the second event to end")
            e = self.events_of(bus)
            self.assertEqual((e["raised"], e["killed"], e["coalesced"], e["lost"]), (2, 1, 0, 0))
            self.assertIn(f"hotplug event process {hung[0]} killed after {EVENT_LIMIT} s\n",
                          dev.out())
            # An event process that has ended is done with: past its limit
            # the job it left still runs, and nothing was killed.
            time.sleep(max(0.0, second_started + EVENT_LIMIT + 2 * tav.SLACK - time.monotonic()))
            self.assertIn((tav.proc_stat(job) or ("gone",))[0], ("R", "S"), "the job was killed")
            self.assertEqual(self.events_of(bus)["killed"], 1)
            self.assertNotIn(f"hotplug event process {script} killed", dev.out())
            self.assertEqual(dev.stop(), 0)

    @staticmethod
    def kill_quietly(pid):
        """Ends a script left running when the test failed."""
        try:
            if tav.comm(pid) in ("sleep", "hotplug-call"):
                os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, os.WNOHANG)
        except (ProcessLookupError, ChildProcessError):
            pass

    @staticmethod
    def events_of(bus):
        rc, replies = bus.call("tavdis", "status")
        assert rc == 0 and len(replies) == 1, (rc, replies)
        return replies[0]["events"]


class OtherInterface(unittest.TestCase):
    def test_datagrams_on_another_interface_are_not_seen(self):
        # Each daemon's host has a second interface, eth1, to a host of its
        # own; the daemons work on eth0.
        lan = Lan(self, [("ctl", NET + "1/24"), ("dev", NET + "20/24"), ("wan1", NET + "41/24"),
                         ("wan2", NET + "42/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        ctl_wan, _ = lan.link("ctl", "wan1", "10.75.1")
        dev_wan, _ = lan.link("dev", "wan2", "10.75.2")
        with tav.Ubusd() as bus_ctl, tav.Ubusd() as bus_dev:
            ctl = Daemon(self, lan, "ctl", ["-i", "eth0", "-p", "1883", "-P", "mqtt"], bus=bus_ctl)
            # Its start-up announcement goes out once its object is on the
            # bus; the client starts after it, so that it sees only the marks.
            probe.wait_count(1, src="ctl", kind=2)
            dev = Daemon(self, lan, "dev", ["-c", "-i", "eth0"], bus=bus_dev)
            wan1 = Probe(self, lan, "wan1", ifname="eth1")
            wan2 = Probe(self, lan, "wan2", ifname="eth1")
            wan1.send(request(), ctl_wan)
            wan1.broadcast(request())
            wan2.send(announcement(record()), dev_wan)
            wan2.broadcast(announcement(record()))
            # What eth0 gets is taken: the marks that the others came first.
            probe.send(request(), "ctl")
            probe.send(announcement(record(ip=NET + "99")), "dev")
            self.assertEqual(dev.wait_events(1)[0]["IP"], NET + "99")
            probe.wait_count(2, src="ctl", kind=2)
            time.sleep(0.5 * tav.SLACK)
            self.assertEqual(wan1.received(kind=2), [])
            self.assertEqual(len(dev.events()), 1, dev.events())
            self.assertEqual(dev.stop(), 0)
            self.assertEqual(ctl.stop(), 0)


class Sending(unittest.TestCase):
    def test_broadcast_is_switched_off_after_each_broadcast(self):
        lan = Lan(self, [("ctl", NET + "1/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        with tav.Ubusd() as bus:
            ctl = Daemon(self, lan, "ctl", ["-i", "eth0", "-p", "1883", "-P", "mqtt"], bus=bus)
            with discovery_socket(ctl.pid) as s:
                steps = [("start-up", lambda: None),
                         ("send", lambda: bus.call("tavdis", "send")),
                         ("request", lambda: bus.call("tavdis", "request")),
                         ("answer", lambda: probe.send(request(), "ctl"))]
                for sent, (name, step) in enumerate(steps, 1):
                    with self.subTest(name):
                        step()
                        probe.wait_count(sent, src="ctl")
                        self.assertEqual(s.getsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST), 0)
            self.assertEqual(len(probe.received(src="ctl")), 4)
            self.assertEqual(ctl.stop(), 0)

    def test_an_announcement_too_long_for_receivers_is_sent_whole_and_taken_by_none(self):
        lan = Lan(self, [("ctl", NET + "1/24"), ("dev", NET + "20/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        proto = "p" * 800
        with tav.Ubusd() as bus_ctl, tav.Ubusd() as bus_dev:
            dev = Daemon(self, lan, "dev", ["-c", "-i", "eth0"], bus=bus_dev)
            ctl = Daemon(self, lan, "ctl", ["-i", "eth0", "-p", "1883", "-P", proto], bus=bus_ctl)
            got = probe.wait_count(1, src="ctl", kind=2)
            data = probe.raw(src="ctl")[0]
            self.assertGreater(len(data), 1024)
            self.assertEqual(len(data), 14 + int.from_bytes(data[6:10], "big"))
            self.assertEqual(got[0][1]["proto"], proto)
            time.sleep(0.5 * tav.SLACK)
            self.assertEqual(dev.events(), [])
            rc, replies = bus_dev.call("tavdis", "status")
            self.assertEqual(replies[0]["datagrams"]["dropped"]["bad_length"], 1, "cut at 1024")
            self.assertEqual(dev.stop(), 0)
            self.assertEqual(ctl.stop(), 0)

    def test_wire_form_of_the_record(self):
        lan = Lan(self, [("ctl", NET + "1/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        with tav.Ubusd() as bus:
            ctl = Daemon(self, lan, "ctl", ["-i", "eth0", "-p", "8883", "-P", "mqtts"], bus=bus)
            probe.wait_count(1, src="ctl", kind=2)
            text = base64.b64decode(probe.raw(src="ctl")[0][14:]).decode()
            self.assertEqual(text, '{ "ip": "%s", "mac": "%s", "proto": "mqtts", "port": 8883 }'
                             % (NET + "1", lan.mac("ctl")))
            self.assertEqual(ctl.stop(), 0)


if __name__ == "__main__":
    unittest.main()
