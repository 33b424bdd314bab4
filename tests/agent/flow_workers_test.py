"""Flow control of the agent in seconds rather than the minutes of the load
tests: the worker limit and the start of the next waiting message as a slot
frees, the pipe read whole after a worker's exit, an exited worker's output
that waits for room in the outbox never overtaken by a later worker's, and
a reconnect that gives the new session the whole publish window again (the
lines of the old one are gone with it, and none is waited for)."""

import os
import signal
import time
import unittest

import tav
from aedes import broker_for_tests, require_test_broker
from routing_support import Agent, Messages

WORKER = r"""
p=${2#*'"payload": "'}
p=${p%'" }'}
case "$p" in
slow*) sleep 0.4; printf 'reply/slow\n%s\n' "$p" ;;
burst) printf 'reply/burst\n'; seq 1 8000; exit 0 ;;
lines*) f=$(printf %s "${p#lines }" | sed 's,\\/,/,g'); while [ ! -e "$f" ]; do sleep 0.05; done
    printf 'reply/lines\n'; seq 1 100 ;;
fill*) f=$(printf %s "${p#fill }" | sed 's,\\/,/,g'); while [ ! -e "$f" ]; do sleep 0.05; done
    printf 't/fill\n'; i=0; while [ $i -lt 15 ]; do printf '%01000d\n' $i; i=$((i+1)); done
    exec sleep 600 ;;
early*) f=$(printf %s "${p#early }" | sed 's,\\/,/,g'); while [ ! -e "$f" ]; do sleep 0.05; done
    sleep 0.5; printf 't/order\n'; i=0; while [ $i -lt 5 ]; do printf "early$i%08000d\n" 0; i=$((i+1)); done ;;
hold*) f=$(printf %s "${p#* }" | sed 's,\\/,/,g'); while [ ! -e "$f" ]; do sleep 0.05; done
    printf 'reply/hold\n%s\n' "$p" ;;
late*) f=$(printf %s "${p#late }" | sed 's,\\/,/,g'); while [ ! -e "$f" ]; do sleep 0.05; done
    sleep 1; printf 't/order\nlate\n' ;;
*) printf 'reply/up\n%s\n' "$p" ;;
esac
"""


# Workers that hold 15 lines of 1 KB each in the outbox: with the 64 the
# window takes, more than the outbox's 256 KiB.
FILLERS = 24


def setUpModule():
    require_test_broker()


class FlowCase(unittest.TestCase):
    def start(self, env=None):
        self.broker = broker_for_tests()
        self.addCleanup(self.broker.close)
        self.ubusd = tav.Ubusd()
        self.addCleanup(self.ubusd.close)
        agent = Agent(self, self.broker.port, ubusd=self.ubusd, worker=WORKER, level=3,
                      extra_env=env)
        agent.wait_subscribed()
        self.ubusd.wait_object("tavac")
        return agent

    def stats(self):
        rc, replies = self.ubusd.call("tavac", "stats")
        self.assertEqual(rc, 0)
        return replies[0]


class Workers(FlowCase):
    def test_the_limit_holds_and_a_freed_slot_starts_the_next_message(self):
        agent = self.start({"TAVAC_MAX_WORKERS": "2"})
        got = Messages(self, self.broker, "reply/#")
        payloads = [f"slow{i}" for i in range(5)]
        start = time.monotonic()
        for p in payloads:
            self.broker.pub("upload/dev", p)
        got.wait(lambda m: len([1 for t, _ in m if t == "reply/slow"]) == 5, timeout=15,
                 what="five replies")
        took = time.monotonic() - start
        self.assertEqual(sorted(p.decode() for p in got.on("reply/slow")), payloads)
        stats = self.stats()
        self.assertEqual(stats["workers_running_max"], 2)
        self.assertEqual(stats["queue_dropped"], 0)
        # Three rounds of 0.4 s: each freed slot took the next message at
        # once rather than at some later event (a generous bound).
        self.assertLess(took, 3 * 0.4 + 2.0 * tav.SLACK, took)
        self.assertEqual(agent.stop(), 0)

    def test_the_setting_from_the_environment(self):
        """TAVAC_MAX_WORKERS as the init script passes it: a value in range
        holds; 0 and 257 are refused in the log and the default of 32 holds.
        Workers wait for a file, so the limit is seen with the rest of the
        messages waiting, then all are answered."""
        for value, limit, refused in (("3", 3, False), ("0", 32, True), ("257", 32, True)):
            with self.subTest(value=value):
                agent = self.start({"TAVAC_MAX_WORKERS": value})
                go = os.path.join(agent.dir, "go")
                got = Messages(self, self.broker, "reply/#")
                for i in range(limit + 4):
                    self.broker.pub("upload/dev", f"hold{i} {go}")
                tav.wait_until(lambda: self.stats()["queue_waiting"] == 4, 15,
                               what="four messages waiting")
                stats = self.stats()
                self.assertEqual((stats["workers_running"], stats["workers_running_max"]),
                                 (limit, limit))
                open(go, "w").close()
                got.wait(lambda m: len([1 for t, _ in m if t == "reply/hold"]) == limit + 4,
                         timeout=20, what="every reply")
                self.assertEqual(self.stats()["workers_running_max"], limit)
                self.assertEqual(f"TAVAC_MAX_WORKERS {value} refused" in agent.proc.text("err"),
                                 refused)
                self.assertEqual(agent.stop(), 0)
                self.broker.close()
                self.ubusd.close()

    def test_what_the_pipe_holds_at_the_exit_is_read_whole(self):
        agent = self.start()
        got = Messages(self, self.broker, "reply/#")
        # About 39 KB, less than a pipe holds: the worker has exited before
        # the agent reads most of it.
        self.broker.pub("upload/dev", "burst")
        got.wait(lambda m: len([1 for t, _ in m if t == "reply/burst"]) >= 8000, timeout=20,
                 what="8,000 lines")
        self.assertEqual([p.decode() for p in got.on("reply/burst")],
                         [str(n) for n in range(1, 8001)])
        self.assertEqual(agent.stop(), 0)


class Order(FlowCase):
    def test_an_exited_workers_held_output_is_not_overtaken(self):
        """While the broker acknowledges nothing, fillers take the whole
        outbox; a worker prints five lines of 8 KB and exits, and finds no
        room; a later worker prints one short line. When the broker goes on,
        room comes a kilobyte at a time (the fillers' lines): the short line
        would fit long before a long one, yet it comes after all five."""
        agent = self.start()
        go = os.path.join(agent.dir, "go")
        got = Messages(self, self.broker, "t/order/#")
        for _ in range(FILLERS):
            self.broker.pub("upload/dev", f"fill {go}")
        self.broker.pub("upload/dev", f"early {go}")
        self.broker.pub("upload/dev", f"late {go}")
        tav.wait_until(lambda: self.stats()["workers_running"] == FILLERS + 2, 10,
                       what="the workers")
        os.kill(self.broker.proc.pid, signal.SIGSTOP)
        self.addCleanup(Reconnect._wake, self.broker.proc)
        open(go, "w").close()
        # The early worker has exited, the late one printed and exited too.
        tav.wait_until(lambda: self.stats()["workers_exit_zero"] >= 2, 15,
                       what="the two workers' exits")
        self.assertGreater(self.stats()["outbox_bytes_max"], 200 * 1024)
        os.kill(self.broker.proc.pid, signal.SIGCONT)
        got.wait(lambda m: len([1 for t, _ in m if t == "t/order"]) >= 6, timeout=20,
                 what="six lines on t/order")
        order = [p.decode()[:6] for p in got.on("t/order")]
        self.assertEqual(order, ["early0", "early1", "early2", "early3", "early4", "late"])
        # The fillers still sleep; they end with the agent's namespace.
        self.assertEqual(agent.stop(), 0)


class Reconnect(FlowCase):
    def test_a_new_session_has_the_whole_window(self):
        agent = self.start()
        go = os.path.join(agent.dir, "go")
        for round_ in range(2):
            with self.subTest(round=round_):
                # A worker that prints 100 lines once told to, while the
                # broker acknowledges nothing: the window fills, the rest
                # waits in the outbox.
                if os.path.exists(go):
                    os.unlink(go)
                self.broker.pub("upload/dev", f"lines {go}")
                tav.wait_until(lambda: self.stats()["workers_running"] == 1, 10,
                               what="the worker")
                os.kill(self.broker.proc.pid, signal.SIGSTOP)
                self.addCleanup(self._wake, self.broker.proc)
                open(go, "w").close()
                tav.wait_until(lambda: self.stats()["outbox_lines"] > 0, 10,
                               what="lines waiting for the window")
                # The broker dies with the session; a new one on the port.
                self.broker.kill()
                self.broker.start()
                agent.proc.wait_for(r"(?s)(subscribed \(mid: \d+\): 1.*){%d}" % (3 * (round_ + 2)),
                                    15, stream="err")
                got = Messages(self, self.broker, "reply/#")
                start = time.monotonic()
                self.broker.pub("upload/dev", f"after{round_}")
                got.wait_for("reply/up", f"after{round_}".encode(), timeout=5)
                self.assertLess(time.monotonic() - start, 1.0 * tav.SLACK)
                self.assertEqual(self.stats()["outbox_lines"], 0)
        self.assertEqual(agent.stop(), 0)

    @staticmethod
    def _wake(proc):
        if proc.running():
            os.kill(proc.pid, signal.SIGCONT)


if __name__ == "__main__":
    unittest.main()
