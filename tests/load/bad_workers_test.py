"""Workers that hang, end at once, print nothing, or flood their output
(megabytes without a newline, many overlong lines, tens of thousands of
lines, megabytes on standard error, and output that never ends): the agent
goes on serving the others, a normal worker's reply still arrives, the bus
object still answers, and the flooded lines that count are all published."""

import time
import unittest

import tav
from load_rig import Agent, Subscriber, publish

LINES = 20000
# Dispatches on the payload of the envelope.
WORKER = r"""
p=${2#*'"payload": "'}
p=${p%'" }'}
fill() { head -c "$1" /dev/zero | tr '\0' "$2"; }
case "$p" in
hang) exec sleep 600 ;;
quick) exit 0 ;;
silent) sleep 1 ;;
lines) printf 'flood/lines\n'; seq 1 LINES; printf 'lines-done\n' ;;
long) printf 'flood/long\n'; fill 4000000 a; printf '\nafter-long\n' ;;
overlong) printf 'flood/overlong\n'
  i=0; while [ $i -lt 300 ]; do fill 9000 b; printf '\n'; i=$((i + 1)); done
  printf 'after-overlong\n' ;;
stderr) printf 'flood/stderr\n'; fill 3000000 e >&2; printf '\nafter-stderr\n' >&2 ;;
endless) exec tr '\0' z < /dev/zero ;;
normal*) printf 'reply/normal\n%s\n' "$p" ;;
esac
""".replace("LINES", str(LINES))
BAD = ["hang", "quick", "silent", "lines", "long", "overlong", "stderr", "endless"]


class BadWorkers(unittest.TestCase):
    def test_others_are_served_while_workers_misbehave(self):
        broker = tav.Broker()
        self.addCleanup(broker.close)
        bus = tav.Ubusd()
        self.addCleanup(bus.close)
        agent = Agent(self, broker.port, WORKER, bus=bus)
        agent.wait_subscribed()
        bus.wait_object("tavac")
        got = Subscriber(self, broker, "reply/#", "flood/#")

        publish(broker, "upload/bad", BAD)
        tav.wait_until(lambda: len(agent.workers()) >= 2, what="the bad workers running")
        for n in range(1, 4):
            with self.subTest(round=n):
                publish(broker, "upload/good", [f"normal{n}"])
                tav.wait_until(lambda: f"normal{n}" in got.lines("reply/normal"), 20,
                               what=f"the reply of normal{n}")
                rc, replies = bus.call("tavac", "info")
                self.assertEqual(rc, 0, replies)
                self.assertEqual(replies[0]["status"], "connected")
                time.sleep(1)

        got.wait_count("flood/lines", LINES + 1, timeout=60)
        for topic in ("flood/long", "flood/overlong", "flood/stderr"):
            tav.wait_until(lambda: got.lines(topic), 30, what=f"a message on {topic}")
        self.assertEqual(got.lines("flood/lines"),
                         [str(i) for i in range(1, LINES + 1)] + ["lines-done"])
        self.assertEqual(got.lines("flood/long"), ["after-long"])
        self.assertEqual(got.lines("flood/overlong"), ["after-overlong"])
        self.assertEqual(got.lines("flood/stderr"), ["after-stderr"])
        self.assertEqual(got.lines("reply/normal"), ["normal1", "normal2", "normal3"])

        # Eight bad workers and three good ones; the hanging and the endless
        # one are still running.
        tav.wait_until(lambda: len(agent.exits()) >= 9, 30,
                       what=f"nine worker exits; have {agent.exits()}")
        self.assertEqual(sorted(how for _, how, _ in agent.exits()), ["exit with"] * 9)
        self.assertEqual(len(agent.workers()), 2)
        self.assertTrue(agent.proc.running())
        self.assertEqual(agent.stop(), 0, agent.err()[-2000:])


if __name__ == "__main__":
    unittest.main()
