"""The bus method "stats" of the built tavac: every counter of a loss is
driven by the fault it counts, through the real broker, the real bus and
real limits of the kernel (descriptors, processes), and read back with the
ubus client."""

import os
import resource
import subprocess
import time
import unittest

import tav
from aedes import SECOND_BROKER, broker_for_tests, require_test_broker
from routing_support import Agent, Messages, envelope

# Dispatches on the payload of the envelope.
WORKER = r"""
p=${2#*'"payload": "'}
p=${p%'" }'}
case "$p" in
ok) printf 'reply/ok\nA\n' ;;
status) exit 3 ;;
killed) kill -9 $$ ;;
long) printf 'reply/long\n'; head -c 9000 /dev/zero | tr '\0' x; printf '\nafter\n' ;;
refused) printf 'bad/#\nA\n' ;;
sleep) sleep 1.5 ;;
hold) sleep 40 ;;
esac
"""

# Figures of the moment, not counts.
GAUGES = ("workers_running", "workers_running_max", "queue_waiting", "queue_max",
          "outbox_lines", "outbox_bytes_max", "pub_waiting", "connected_seconds")

PIDS_CGROUP = "/sys/fs/cgroup/pids"


def lowest_free_fd(pid):
    used = {int(n) for n in os.listdir(f"/proc/{pid}/fd")}
    n = 0
    while n in used:
        n += 1
    return n


def setUpModule():
    require_test_broker()


class Stats(unittest.TestCase):
    def setUp(self):
        self.broker = broker_for_tests()
        self.addCleanup(self.broker.close)
        self.ubusd = tav.Ubusd()
        self.addCleanup(self.ubusd.close)
        self.agent = Agent(self, self.broker.port, ubusd=self.ubusd, worker=WORKER)
        self.agent.wait_subscribed()
        self.ubusd.wait_object("tavac")
        self.msgs = Messages(self, self.broker, "reply/#")
        self.exits = 0

    def stats(self):
        rc, replies = self.ubusd.call("tavac", "stats")
        self.assertEqual(rc, 0)
        return replies[0]

    def pub(self, topic, payload, worker=True):
        self.broker.pub(topic, payload)
        if worker:
            self.exits += 1
            self.agent.wait_exits(self.exits)

    def changes(self, before):
        after = self.stats()
        return {k: v - before.get(k, 0) for k, v in after.items()
                if k not in GAUGES and v != before.get(k, 0)}

    def test_every_loss_counts_where_it_happens(self):
        pid = self.agent.host_pid()
        cgroup = os.path.join(PIDS_CGROUP, f"tav-stats-{os.getpid()}")

        def no_descriptors():
            # Exactly one free descriptor below the limit: no pipe fits.
            limit = lowest_free_fd(pid) + 1
            old = resource.prlimit(pid, resource.RLIMIT_NOFILE)
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, old[1]))
            self.pub("upload/x", "ok", worker=False)
            tav.wait_until(lambda: "pipe failed for (24)" in self.agent.proc.text("err"),
                           what="the pipe failure")
            resource.prlimit(pid, resource.RLIMIT_NOFILE, old)

        def no_processes():
            os.mkdir(cgroup)
            self.addCleanup(lambda: os.path.isdir(cgroup) and os.rmdir(cgroup))
            with open(os.path.join(cgroup, "pids.max"), "w") as f:
                f.write("1")
            with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                f.write(str(pid))
            self.pub("upload/x", "ok", worker=False)
            tav.wait_until(lambda: "fork tavapi_process failed for" in
                           self.agent.proc.text("err"), what="the fork failure")
            with open(os.path.join(PIDS_CGROUP, "cgroup.procs"), "w") as f:
                f.write(str(pid))
            os.rmdir(cgroup)

        def worker_not_executable():
            worker = os.path.join(self.agent.upper, "tavapi")
            os.chmod(worker, 0o644)
            self.pub("upload/x", "ok")
            os.chmod(worker, 0o755)

        def broker_lost():
            self.broker.stop()
            self.agent.proc.wait_for("disconnect from mqtt server", stream="err")
            self.broker.start()
            self.agent.proc.wait_for(r"(?s)disconnect from mqtt server.*connect to mqtt server ok",
                                     stream="err", timeout=15)
            self.agent.wait_subscribed(6)

        def bus_lost():
            self.ubusd.stop()
            self.ubusd.start()
            self.agent.proc.wait_for("reconnected to ubus", stream="err", timeout=15)
            self.ubusd.wait_object("tavac")

        cases = [
            # what is done, the counters it changes and by how much
            ("an upload", lambda: self.pub("upload/x", "ok"),
             {"received_upload": 1, "workers_started": 1, "workers_exit_zero": 1,
              "published": 1}),
            ("an answer", lambda: self.pub("rpc_rsp/x", "ok"),
             {"received_rpc_rsp": 1, "workers_started": 1, "workers_exit_zero": 1,
              "published": 1}),
            # "upload/#" takes "upload" itself too.
            ("another topic", lambda: self.pub("upload", "status"),
             {"received_other": 1, "workers_started": 1, "workers_exit_nonzero": 1}),
            ("an offline notice", lambda: self.pub("offline/dev", "gone", worker=False),
             {"received_offline": 1}),
            ("an empty message", lambda: tav.run(["mosquitto_pub", "-h", "127.0.0.1", "-p",
                                                  str(self.broker.port), "-q", "1", "-t",
                                                  "upload/x", "-n"]),
             {"received_upload": 1, "received_empty": 1}),
            ("an envelope too large",
             lambda: self.pub("upload/x", "/" * 70000, worker=False),
             {"received_upload": 1, "envelopes_too_large": 1}),
            ("a worker killed", lambda: self.pub("upload/x", "killed"),
             {"received_upload": 1, "workers_started": 1, "workers_signalled": 1}),
            ("a line too long", lambda: self.pub("upload/x", "long"),
             {"received_upload": 1, "workers_started": 1, "workers_exit_zero": 1,
              "lines_too_long": 1, "published": 1}),
            ("a topic the library refuses", lambda: self.pub("upload/x", "refused"),
             {"received_upload": 1, "workers_started": 1, "workers_exit_zero": 1,
              "publish_refused": 1}),
            ("no descriptor for a pipe", no_descriptors,
             {"received_upload": 1, "workers_failed_pipe": 1}),
            ("no process", no_processes, {"received_upload": 1, "workers_failed_fork": 1}),
            ("the worker program not executable", worker_not_executable,
             {"received_upload": 1, "workers_failed_exec": 1, "workers_exit_nonzero": 1}),
            # A 3.1.1 broker refuses the new connection's v5 attempt first.
            ("the broker lost", broker_lost,
             dict({"connections_lost": 1, "connections_accepted": 1},
                  **({"mqtt_v5_refused": 1} if SECOND_BROKER else {}))),
            ("the bus lost", bus_lost, {"bus_reconnections": 1}),
        ]
        for name, action, expected in cases:
            with self.subTest(name):
                before = self.stats()
                action()
                # The messages that start no worker are counted on arrival.
                tav.wait_until(lambda: self.changes(before) == expected, timeout=5,
                               what=f"{expected}, got {self.changes(before)}")
        self.assertTrue(self.agent.proc.running())

    def test_running_workers_and_their_most(self):
        first = self.stats()
        self.assertEqual((first["workers_running"], first["workers_running_max"]), (0, 0))
        self.assertGreaterEqual(first["connected_seconds"], 0)
        for _ in range(3):
            self.broker.pub("upload/x", "sleep")
        tav.wait_until(lambda: self.stats()["workers_running"] == 3, what="three running")
        self.agent.wait_exits(3)
        now = self.stats()
        self.assertEqual((now["workers_running"], now["workers_running_max"]), (0, 3))
        self.assertGreaterEqual(now["connected_seconds"], first["connected_seconds"] + 1)
        self.broker.stop()
        self.agent.proc.wait_for("disconnect from mqtt server", stream="err")
        self.assertNotIn("connected_seconds", self.stats())


class WaitQueue(unittest.TestCase):
    # Messages beyond the free slots and the read-ahead (4) are not read:
    # they stay at the broker, unacknowledged, until a worker ends.
    def test_beyond_the_slots_and_the_read_ahead_messages_stay_at_the_broker(self):
        broker = broker_for_tests()
        self.addCleanup(broker.close)
        ubusd = tav.Ubusd()
        self.addCleanup(ubusd.close)
        # One worker at a time, held by the first message.
        agent = Agent(self, broker.port, ubusd=ubusd, worker=WORKER,
                      extra_env={"TAVAC_MAX_WORKERS": "1"})
        agent.wait_subscribed()
        ubusd.wait_object("tavac")
        stats = lambda: ubusd.call("tavac", "stats")[1][0]
        broker.pub("upload/x", "sleep")
        tav.wait_until(lambda: stats()["workers_running"] == 1, what="the held worker")
        for i in range(10):
            broker.pub("upload/x", "status")
        tav.wait_until(lambda: stats()["queue_waiting"] == 4, what="the read-ahead")
        now = stats()
        self.assertEqual((now["queue_max"], now["queue_dropped"], now["workers_started"]),
                         (4, 0, 1))
        # The rest follow as the worker ends, every one of them; once no
        # worker runs, the read-ahead takes one more before the next start.
        tav.wait_until(lambda: stats()["workers_exit_nonzero"] == 10, what="all ten")
        now = stats()
        self.assertLessEqual(now["queue_max"], 1 + 4)
        self.assertEqual(now["queue_dropped"], 0)
        self.assertNotIn("wait queue full", agent.proc.text("err"))


if __name__ == "__main__":
    unittest.main()
