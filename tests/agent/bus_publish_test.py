"""The bus methods "pub" and "pub_group" share the publish window with the
workers' lines and wait for it in an outbox of their own. Calls pipelined
on one bus connection while the broker acknowledges nothing (it is
stopped) fill the window, then that outbox to its bound; every later call
is refused with status 11 ("Out of memory") and counted. Once the broker
goes on, every accepted message arrives, in the order of the calls, the
refused ones never, and the session still reads: an upload is answered."""

import os
import signal
import unittest

import tav
from aedes import broker_for_tests, require_test_broker
from bus_pipeline import BusConnection
from routing_support import Agent, Messages

# The window is the broker's Receive Maximum: mosquitto's
# max_inflight_messages (20) with MQTT v5, the agent's own 64 with a 3.1.1
# broker.
WINDOWS = (20, 64)
BUS_OUTBOX = 256 * 1024
REFUSED = 11
CALLS = 400
MESSAGE = "x" * 1000

WORKER = r"""printf 'reply/up\nanswered\n'
"""


def setUpModule():
    require_test_broker()


class PipelinedPublications(unittest.TestCase):
    def test_calls_past_the_window_and_the_outbox_are_refused_and_counted(self):
        broker = broker_for_tests()
        self.addCleanup(broker.close)
        ubusd = tav.Ubusd()
        self.addCleanup(ubusd.close)
        agent = Agent(self, broker.port, ubusd=ubusd, worker=WORKER, level=3)
        agent.wait_subscribed()
        ubusd.wait_object("tavac")
        got = Messages(self, broker, "rpc/#", "broadcast/rpc/#", "reply/#")
        bus = BusConnection(ubusd.sock)
        self.addCleanup(bus.close)
        tavac = bus.lookup("tavac")

        os.kill(broker.proc.pid, signal.SIGSTOP)
        self.addCleanup(lambda: os.kill(broker.proc.pid, signal.SIGCONT))
        calls = [{"id": f"dev{i:04d}", "msg": f"{i:04d}{MESSAGE}"} for i in range(CALLS)]
        statuses = bus.pipelined(tavac, "pub", calls)
        accepted = statuses.count(0)
        self.assertEqual(statuses, [0] * accepted + [REFUSED] * (CALLS - accepted))
        self.assertEqual(bus.pipelined(tavac, "pub_group", [{"group": "g", "msg": calls[0]["msg"]}]),
                         [REFUSED])
        rc, stats = ubusd.call("tavac", "stats")
        self.assertEqual(rc, 0)
        waiting = stats[0]["pub_waiting"]
        # The window went out, the rest waits up to the outbox's bound: each
        # call's topic and message, and a record of some tens of bytes.
        window = stats[0]["publish_window"]
        self.assertIn(window, WINDOWS)
        self.assertEqual(accepted, window + waiting)
        size = len("rpc/dev0000") + len(calls[0]["msg"])
        self.assertLessEqual(waiting * size, BUS_OUTBOX)
        self.assertGreater((waiting + 1) * (size + 100), BUS_OUTBOX)
        self.assertEqual(stats[0]["pub_refused"], CALLS - accepted + 1)

        os.kill(broker.proc.pid, signal.SIGCONT)
        got.wait(lambda m: len([t for t, _ in m if t.startswith("rpc/")]) >= accepted,
                 timeout=20, what="every accepted publication")
        published = [(t, p.decode()) for t, p in got.all() if t.startswith("rpc/")]
        self.assertEqual(published, [(f"rpc/{c['id']}", c["msg"]) for c in calls[:accepted]])
        self.assertEqual([t for t, _ in got.all() if t.startswith("broadcast/")], [])
        rc, stats = ubusd.call("tavac", "stats")
        self.assertEqual((rc, stats[0]["pub_waiting"]), (0, 0))
        broker.pub("upload/dev", "after")
        got.wait(lambda m: ("reply/up", b"answered") in m, what="the reply to an upload")
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
