"""The bus methods "pub" and "pub_group" and the workers' lines when the
link to the broker is not there or not ready, and when the broker says no:
a cuttable relay between the agent and a real mosquitto takes the broker
away, delays its CONNACK or cuts a stalled connection; every call answered
0 is delivered once the session is back, in call order, and calls past the
outbox are refused (status 11) while the memory stays bounded. Refusals by
the broker (not authorized, over its maximum packet size) are counted and
logged once per reason and topic prefix, never counted as published. Ids
that cannot make a topic are refused with status 2, and a long id is cut on
a character boundary. A broker of the tests' own that withholds its
acknowledgements shows the window kept on resume, and no later call
overtaking the waiting ones."""

import os
import signal
import unittest

import tav
from aedes import SECOND_BROKER, broker_for_tests, require_test_broker
from bus_pipeline import BusConnection
from fake_mqtt import FakeBroker
from delay_relay import DelayRelay
from routing_support import Agent, Messages

REFUSED = 11
INVALID = 2
BUS_OUTBOX = 256 * 1024

WORKER = r"""
p=${2#*'"payload": "'}
p=${p%'" }'}
case "$p" in
big) printf 'reply/big\n%05000d\n' 0 ;;
*) printf 'reply/ok\n%s\n' "$p" ;;
esac
"""


def setUpModule():
    require_test_broker()


class Case(unittest.TestCase):
    def start(self, broker_port, env=None, client_id="ctl"):
        self.ubusd = tav.Ubusd()
        self.addCleanup(self.ubusd.close)
        agent = Agent(self, broker_port, ubusd=self.ubusd, worker=WORKER, level=3, extra_env=env,
                      client_id=client_id)
        self.ubusd.wait_object("tavac")
        self.bus = BusConnection(self.ubusd.sock)
        self.addCleanup(self.bus.close)
        self.tavac = self.bus.lookup("tavac")
        return agent

    def broker(self):
        """mosquitto, or aedes in the second broker's run."""
        broker = broker_for_tests()
        self.addCleanup(broker.close)
        return broker

    def relay(self, port, delay_ms=0):
        relay = DelayRelay(port, delay_ms)
        self.addCleanup(relay.close)
        return relay

    def call(self, method):
        rc, replies = self.ubusd.call("tavac", method)
        self.assertEqual(rc, 0, replies)
        return replies[0]

    def status(self):
        return self.call("info")["status"]

    def pub(self, calls, method="pub"):
        return self.bus.pipelined(self.tavac, method, calls)

    def assert_delivered_once_in_order(self, got, expected, resent=None):
        """expected: [(topic, payload)]; each arrives, first arrivals in that
        order, a second copy only for what the agent counted as resent
        (stats "publish_resent" read once all have come)."""
        def arrived():
            try:
                return set(expected) <= set((t, p.decode()) for t, p in got.all())
            except (ValueError, AssertionError):
                return False  # a long line not yet whole

        tav.wait_until(arrived, 30, interval=0.2, what=f"all {len(expected)} publications")
        seen, first, copies = set(), [], 0
        for t, p in got.all():
            item = (t, p.decode())
            if item in seen:
                copies += 1
            else:
                seen.add(item)
                first.append(item)
        self.assertEqual(first, expected)
        self.assertLessEqual(copies, self.call("stats")["publish_resent"] if resent else 0)


class WithoutBroker(Case):
    def test_calls_while_the_broker_is_down_are_held_bounded_and_delivered_in_order(self):
        broker = self.broker()
        relay = self.relay(broker.port)
        got = Messages(self, broker, "rpc/#")
        agent = self.start(relay.port)
        agent.wait_subscribed()
        relay.cut(refuse_s=600)
        tav.wait_until(lambda: self.status() != "connected", what="the loss noticed")
        before = tav.rss_kb(agent.host_pid())
        # 200 calls of 4 KiB: three times the bus outbox, and within the
        # 1 MiB OpenWrt's ubusd queues for one client (it drops past it, so
        # a longer pipeline would lose calls on the bus before the agent).
        calls = [{"id": f"dev{i:04d}", "msg": f"{i:04d}" + "m" * 4092} for i in range(200)]
        statuses = self.pub(calls)
        accepted = statuses.count(0)
        self.assertEqual(statuses, [0] * accepted + [REFUSED] * (len(calls) - accepted))
        self.assertGreater(accepted, 0)
        self.assertLessEqual(accepted * 4096, BUS_OUTBOX)
        grown = tav.rss_kb(agent.host_pid()) - before
        # The sanitizers' allocator keeps freed memory in quarantine: their
        # build says nothing about the bound.
        if not tav.SANITIZED:
            self.assertLess(grown, 2048, f"{grown} KiB more for {accepted} held calls")
        self.assertEqual(self.call("stats")["pub_refused"], len(calls) - accepted)
        relay.cut(refuse_s=0.001)
        self.assert_delivered_once_in_order(
            got, [(f"rpc/{c['id']}", c["msg"]) for c in calls[:accepted]])
        self.assertEqual(agent.stop(), 0)

    def test_calls_while_connecting_are_sent_once(self):
        broker = self.broker()
        # The CONNACK 1 s after the CONNECT.
        relay = self.relay(broker.port, 500)
        got = Messages(self, broker, "rpc/#")
        agent = self.start(relay.port)
        self.assertEqual(self.status(), "connecting")
        calls = [{"id": f"dev{i:02d}", "msg": f"m{i}"} for i in range(64)]
        self.assertEqual(self.pub(calls), [0] * 64)
        agent.wait_subscribed()
        self.assert_delivered_once_in_order(got, [(f"rpc/{c['id']}", c["msg"]) for c in calls])
        self.assertEqual(agent.stop(), 0)

    def test_calls_sent_into_a_dead_connection_are_sent_again(self):
        broker = self.broker()
        relay = self.relay(broker.port)
        got = Messages(self, broker, "rpc/#")
        agent = self.start(relay.port)
        agent.wait_subscribed()
        os.kill(broker.proc.pid, signal.SIGSTOP)
        self.addCleanup(lambda: broker.proc.running() and os.kill(broker.proc.pid, signal.SIGCONT))
        calls = [{"id": f"dev{i:04d}", "msg": f"m{i}"} for i in range(1500)]
        statuses = self.pub(calls)
        accepted = [c for c, s in zip(calls, statuses) if s == 0]
        self.assertGreater(len(accepted), 1000)
        relay.cut()
        os.kill(broker.proc.pid, signal.SIGCONT)
        self.assert_delivered_once_in_order(got, [(f"rpc/{c['id']}", c["msg"]) for c in accepted],
                                            resent=True)
        tav.wait_until(lambda: self.call("stats")["published"] >= len(accepted),
                       what="every publication acknowledged")
        self.assertEqual(agent.stop(), 0)


@unittest.skipIf(SECOND_BROKER, "mosquitto's access control and MQTT v5 reason codes")
class Refusals(Case):
    def test_refusals_are_counted_and_logged_once_per_reason_and_prefix(self):
        d = tav.tempdir(self)
        acl = tav.write_file(os.path.join(d, "acl"), "user ctl\ntopic read #\ntopic write reply/#\n"
                             "user dev\ntopic write upload/#\n")
        broker = tav.Broker(users={"ctl": "pw", "dev": "pw"},
                            extra_conf=f"acl_file {acl}\nmax_packet_size 4096")
        self.addCleanup(broker.close)
        password = tav.write_file(os.path.join(d, "password"), "pw\n")
        agent = self.start(broker.port, env={"TAVAC_MQTT_USERNAME": "ctl",
                                             "TAVAC_MQTT_PASSWORD_FILE": password})
        agent.wait_subscribed()
        login = ["-u", "dev", "-P", "pw"]
        self.assertEqual(self.pub([{"id": f"d{i}", "msg": "no"} for i in range(3)]), [0, 0, 0])
        self.pub([{"group": "g", "msg": "no"}], "pub_group")
        broker.pub("upload/dev", "fine", extra=login)
        broker.pub("upload/dev", "big", extra=login)
        # Past the broker's size limit: refused at the call, or answered 0
        # and then counted and logged as refused.
        large = self.pub([{"id": "large", "msg": "x" * 5000}]) == [0]
        refusals = 5 + large
        tav.wait_until(lambda: self.call("stats")["publish_refused"] >= refusals,
                       what=f"{refusals} refusals")
        agent.wait_exits(2)
        tav.wait_until(lambda: self.call("stats")["published"] >= 1, what="the one accepted line")
        stats = self.call("stats")
        self.assertEqual((stats["publish_refused"], stats["published"]), (refusals, 1))
        err = agent.proc.text("err")
        self.assertEqual(err.count("publication to rpc/ refused: Not authorized"), 1, err)
        self.assertEqual(err.count("publication to broadcast/ refused: Not authorized"), 1, err)
        self.assertEqual(err.count("publication to reply/ refused: "), 1, err)
        self.assertEqual(err.count("publication to rpc/ refused: "), 1 + large, err)
        self.assertEqual(agent.stop(), 0)


class Topics(Case):
    def test_ids_that_make_no_topic_are_refused_and_long_ones_cut_between_characters(self):
        broker = self.broker()
        got = Messages(self, broker, "rpc/#", "broadcast/rpc/#")
        agent = self.start(broker.port)
        agent.wait_subscribed()
        cases = (("pub", {"id": "a+b", "msg": "1"}, INVALID, None),
                 ("pub", {"id": "a#", "msg": "2"}, INVALID, None),
                 ("pub", {"id": "a\0b", "msg": "3"}, INVALID, None),
                 ("pub_group", {"group": "+", "msg": "4"}, INVALID, None),
                 ("pub_group", {"group": "g#", "msg": "5"}, INVALID, None),
                 # 250 bytes of id fit: the cut would split the character.
                 ("pub", {"id": "a" * 249 + "\u00e9z", "msg": "6"}, 0, "rpc/" + "a" * 249),
                 ("pub", {"id": "b" * 248 + "\u20acz", "msg": "7"}, 0, "rpc/" + "b" * 248),
                 ("pub", {"id": "c" * 247 + "\u20ac" + "z", "msg": "8"}, 0,
                  "rpc/" + "c" * 247 + "\u20ac"),
                 ("pub", {"id": "end", "msg": "9"}, 0, "rpc/end"))
        for method, args, status, _ in cases:
            with self.subTest(args=args):
                self.assertEqual(self.pub([args], method), [status])
        got.wait_for("rpc/end", b"9")
        self.assertEqual([(t.encode("latin-1").decode(), p.decode()) for t, p in got.all()],
                         [(topic, a["msg"]) for _, a, _, topic in cases if topic])
        self.assertEqual(self.call("stats")["publish_refused"], 0)
        self.assertEqual(agent.stop(), 0)


@unittest.skipIf(SECOND_BROKER, "a broker of the tests' own")
class Window(Case):
    def test_held_calls_keep_the_window_and_their_order_on_resume(self):
        broker = FakeBroker(receive_maximum=5, hold_acks=True)
        self.addCleanup(broker.close)
        agent = self.start(broker.port)
        agent.wait_subscribed()
        broker.refuse = True
        broker.drop()
        tav.wait_until(lambda: self.status() != "connected", what="the loss noticed")
        calls = [{"id": f"dev{i:02d}", "msg": f"m{i}"} for i in range(40)]
        self.assertEqual(self.pub(calls), [0] * 40)
        self.assertEqual(broker.publishes, [])
        broker.refuse = False
        broker.wait(lambda b: len(b.publishes) >= 5, timeout=15 * tav.SLACK,
                    what="the first window after the reconnect")
        late = {"id": "late", "msg": "late"}
        self.assertEqual(self.pub([late]), [0])
        while len(broker.publishes) < 41:
            self.assertLessEqual(broker.max_unacknowledged, 5)
            n = len(broker.publishes)
            broker.release_acks(hold=True)
            broker.wait(lambda b: len(b.publishes) > n, what="the next publications")
        self.assertEqual(broker.max_unacknowledged, 5)
        topics = [t for t, _, _ in broker.publishes]
        self.assertEqual(topics, [f"rpc/{c['id']}" for c in calls + [late]])
        broker.release_acks()
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
