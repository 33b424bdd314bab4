"""Nothing lost in ordinary operation, under load: a restart (SIGTERM while
workers are busy and messages wait at the broker, then a new agent under
the same client id) answers every upload exactly once; a one-second blip
of the link (a relay between the agent and mosquitto refuses and cuts)
loses no reply; a broker that lets one publication be unacknowledged
(max_inflight_messages 1) still gets a burst with two reply lines each
fully answered; with every worker slot held by hung workers and the
broker's Server Keep Alive of 10 s, the session is never lost and a cut
link is noticed at once."""

import time
import unittest

import tav
from delay_relay import DelayRelay
from load_rig import Agent, Subscriber, publish

WORKER = r"""
p=${2#*'"payload": "'}
p=${p%'" }'}
case "$p" in
slow*) sleep 0.3; printf 'reply/up\n%s\n' "$p" ;;
two*) x=$(printf %0900d 0); printf 'reply/up\n%s-1 %s\n%s-2 %s\n' "$p" "$x" "$p" "$x" ;;
hang*) exec sleep 600 ;;
*) printf 'reply/up\n%s\n' "$p" ;;
esac
"""


class Case(unittest.TestCase):
    def setUp(self):
        self.ubusd = tav.Ubusd()
        self.addCleanup(self.ubusd.close)

    def mosquitto(self, extra_conf=""):
        broker = tav.Broker(extra_conf=extra_conf)
        self.addCleanup(broker.close)
        return broker

    def agent(self, port, env=None):
        agent = Agent(self, port, WORKER, bus=self.ubusd, env=env)
        agent.wait_subscribed()
        self.ubusd.wait_object("tavac")
        return agent

    def stats(self):
        rc, replies = self.ubusd.call("tavac", "stats")
        self.assertEqual(rc, 0, replies)
        return replies[0]

    def assert_all_answered(self, replies, expected, timeout, copies_allowed=0):
        """Every reply (its first word) in expected arrives in timeout."""
        def got():
            return [line.split(" ", 1)[0] for line in replies.lines("reply/up")]

        try:
            tav.wait_until(lambda: set(expected) <= set(got()), timeout, interval=0.2,
                           what=f"{len(expected)} replies")
        except AssertionError as e:
            raise AssertionError(f"{e}; have {len(set(got()))}; stats {self.stats()}") from None
        got = got()
        self.assertLessEqual(len(got) - len(set(got)), copies_allowed)


class Restart(Case):
    def test_a_restart_while_busy_answers_every_upload_once(self):
        """200 uploads of 0.3 s each for 8 workers; SIGTERM after the first
        replies, then the same client id again."""
        broker = self.mosquitto()
        replies = Subscriber(self, broker, "reply/#")
        env = {"TAVAC_MAX_WORKERS": "8"}
        first = self.agent(broker.port, env)
        payloads = [f"slow{i:03d}" for i in range(200)]
        publish(broker, "upload/dev", payloads)
        tav.wait_until(lambda: len(replies.lines("reply/up")) >= 16, 20, what="the first replies")
        self.assertEqual(first.stop(), 0)
        self.assertLess(len(replies.lines("reply/up")), 150)
        self.agent(broker.port, env)
        self.assert_all_answered(replies, payloads, 60)


class Blip(Case):
    def test_a_one_second_blip_under_load_loses_no_reply(self):
        broker = self.mosquitto()
        replies = Subscriber(self, broker, "reply/#")
        relay = DelayRelay(broker.port)
        self.addCleanup(relay.close)
        self.agent(relay.port, {"TAVAC_MAX_WORKERS": "8"})
        payloads = [f"slow{i:03d}" for i in range(200)]
        publish(broker, "upload/dev", payloads)
        tav.wait_until(lambda: len(replies.lines("reply/up")) >= 30, 20, what="the first replies")
        relay.cut(refuse_s=1.0)
        self.assertLess(len(replies.lines("reply/up")), 150)
        tav.wait_until(lambda: set(payloads) <= set(replies.lines("reply/up")), 60, interval=0.2,
                       what=f"every reply; have {len(set(replies.lines('reply/up')))}")
        stats = self.stats()
        got = replies.lines("reply/up")
        self.assertLessEqual(len(got) - len(set(got)), stats["publish_resent"])
        self.assertEqual(stats["publish_refused"], 0)
        # Each reply acknowledged, or sent before the DISCONNECT of a
        # connection renewed for a fresh window.
        self.assertGreaterEqual(stats["published"] + stats["publish_unconfirmed"], len(payloads),
                                stats)


class OneInFlight(Case):
    def test_a_burst_with_two_lines_each_against_one_in_flight(self):
        broker = self.mosquitto("max_inflight_messages 1")
        replies = Subscriber(self, broker, "reply/#")
        self.agent(broker.port)
        payloads = [f"two{i:04d}" for i in range(2000)]
        publish(broker, "upload/dev", payloads)
        expected = [f"{p}-{n}" for p in payloads for n in (1, 2)]
        self.assert_all_answered(replies, expected, 60)
        self.assertEqual(self.stats()["queue_dropped"], 0)


class HungWorkers(Case):
    def test_hung_workers_keep_the_session_and_a_cut_is_noticed(self):
        broker = self.mosquitto("max_keepalive 10")
        relay = DelayRelay(broker.port)
        self.addCleanup(relay.close)
        agent = self.agent(relay.port, {"TAVAC_MAX_WORKERS": "4"})
        publish(broker, "upload/dev", [f"hang{i}" for i in range(600)])
        tav.wait_until(lambda: self.stats()["workers_running"] == 4, 10, what="four hung workers")
        # Three Server Keep Alive periods and a half with every slot held.
        time.sleep(35)
        stats = self.stats()
        self.assertEqual((stats["connections_lost"], stats["workers_running"]), (0, 4), agent.err())
        self.assertNotIn("exceeded timeout", broker.log())
        relay.cut()
        cut_at = time.monotonic()
        tav.wait_until(lambda: self._status() != "connected", 5, what="the cut noticed")
        self.assertLess(time.monotonic() - cut_at, 5 * tav.SLACK)
        agent.close()

    def _status(self):
        rc, replies = self.ubusd.call("tavac", "info")
        self.assertEqual(rc, 0)
        return replies[0]["status"]


if __name__ == "__main__":
    unittest.main()
