"""The bus object tavac through the real bus daemon and ubus client: the
clients tree, publishing to devices, the broker's state and the log
threshold."""

import json
import time
import unittest

import tav
from aedes import broker_for_tests, require_test_broker
from routing_support import Agent, Messages, SilentListener

LONG_ID = "abcdefghijklmnop"


def setUpModule():
    require_test_broker()


class BusObjectCase(unittest.TestCase):
    def setUp(self):
        self.broker = broker_for_tests()
        self.addCleanup(self.broker.close)
        self.ubusd = tav.Ubusd()
        self.addCleanup(self.ubusd.close)

    def start(self, port=None, subscribed=True, **kw):
        agent = Agent(self, self.broker.port if port is None else port, ubusd=self.ubusd,
                      worker="", **kw)
        self.ubusd.wait_object("tavac")
        if subscribed:
            agent.wait_subscribed()
        return agent

    def call(self, method, args=None):
        return self.ubusd.call("tavac", method, args)

    def clients(self):
        rc, replies = self.call("get_client")
        self.assertEqual(rc, 0)
        self.assertEqual(len(replies), 1)
        return replies[0]


class Registry(BusObjectCase):
    def test_signature_lists_the_seven_methods_in_order_then_stats(self):
        self.start(subscribed=False)
        rc, out, _ = self.ubusd.ubus("-v", "list", "tavac")
        self.assertEqual(rc, 0)
        lines = out.split("\n")
        self.assertRegex(lines[0], r"^'tavac' @[0-9a-f]{8}$")
        self.assertEqual(lines[1:], [
            '\t"pub":{"group":"String","id":"String","msg":"String"}',
            '\t"pub_group":{"group":"String","id":"String","msg":"String"}',
            '\t"update_client":{"id":"String","info":"String"}',
            '\t"del_client":{"id":"String","info":"String"}',
            '\t"info":{}',
            '\t"get_client":{}',
            '\t"log":{}',
            '\t"stats":{}',
            ""])

    def test_get_client_on_an_empty_tree_has_only_count(self):
        self.start(subscribed=False)
        self.assertEqual(self.clients(), {"count": 0})

    def test_update_twice_keeps_one_record_with_the_second_info(self):
        agent = self.start(subscribed=False)
        self.assertEqual(self.call("update_client", {"id": "dev1", "info": "one"}), (0, ""))
        self.assertEqual(self.call("update_client", {"id": "dev1", "info": "two"}), (0, ""))
        self.assertEqual(self.call("update_client", {"id": "dev0", "info": "zero"}), (0, ""))
        reply = self.clients()
        self.assertEqual(list(reply), ["count", "client"])
        self.assertEqual(reply["count"], 2)
        self.assertEqual([list(c.items()) for c in reply["client"]], [
            [("index", 0), ("id", "dev0"), ("online", 0), ("info", "zero")],
            [("index", 1), ("id", "dev1"), ("online", 0), ("info", "two")]])
        err = agent.proc.text("err")
        self.assertLess(err.index("client add dev1"), err.index("client update dev1"))

    def test_ids_are_kept_whole(self):
        agent = self.start(subscribed=False)
        for cid, info in (("abcdefghijkl-1", "one"), ("abcdefghijkl-2", "two"),
                          ("abcdefghijkl", "three"), (LONG_ID, "four"), (LONG_ID, "five"),
                          ("x" * 250, "at the limit")):
            self.assertEqual(self.call("update_client", {"id": cid, "info": info}), (0, ""))
        self.assertEqual(self.call("update_client", {"id": "x" * 251, "info": "beyond"}),
                         (2, ""))
        self.assertEqual(self.call("del_client", {"id": "x" * 251}), (2, ""))
        self.assertEqual([(c["id"], c["info"]) for c in self.clients()["client"]], [
            ("abcdefghijkl", "three"), ("abcdefghijkl-1", "one"), ("abcdefghijkl-2", "two"),
            (LONG_ID, "five"), ("x" * 250, "at the limit")])
        self.assertIn(f"client update {LONG_ID}", agent.proc.text("err"))
        self.assertEqual(self.call("del_client", {"id": LONG_ID}), (0, ""))
        self.assertEqual(self.call("del_client", {"id": "abcdefghijkl"}), (0, ""))
        self.assertEqual([c["id"] for c in self.clients()["client"]],
                         ["abcdefghijkl-1", "abcdefghijkl-2", "x" * 250])
        self.assertEqual(agent.stop(), 0)

    def test_full_tree_refuses_new_clients_and_every_reply_arrives(self):
        agent = self.start(subscribed=False)
        # Large infos reach the bound in a few calls; each record takes
        # 100,000 bytes and some 70 more in the reply.
        info = "i" * 100000
        statuses = []
        for n in range(12):
            statuses.append(self.call("update_client", {"id": f"dev{n:02d}", "info": info})[0])
        self.assertEqual(statuses, [0] * 10 + [11, 11])
        agent.proc.wait_for(r"clients tree full: new client dev10 refused", stream="err")
        # The full list still arrives whole through the bus, and a known
        # client can be changed and a small one added once there is room.
        reply = self.clients()
        self.assertEqual(reply["count"], 10)
        self.assertEqual([c["id"] for c in reply["client"]], [f"dev{n:02d}" for n in range(10)])
        self.assertEqual(self.call("update_client", {"id": "dev00", "info": "small"}), (0, ""))
        self.assertEqual(self.call("update_client", {"id": "dev10", "info": "small"}), (0, ""))
        self.assertEqual(self.clients()["count"], 11)

    def test_arguments_that_are_missing_or_of_another_type(self):
        self.start(subscribed=False)
        self.call("update_client", {"id": "dev1", "info": "one"})
        cases = [
            ("del_client", {"info": "x"}),
            ("del_client", {}),
            ("del_client", {"id": 5}),
            ("update_client", {"id": "dev2"}),
            ("update_client", {"info": "i"}),
            ("update_client", {"id": "dev2", "info": 7}),
        ]
        for method, args in cases:
            with self.subTest(method=method, args=args):
                self.assertEqual(self.call(method, args), (2, ""))
        self.assertEqual(self.call("del_client", {"id": "nobody"}), (0, ""))
        self.assertEqual(self.clients()["count"], 1)
        # What scripts see without -S: the usage text and exit status 254.
        rc, out, err = self.ubusd.ubus("call", "tavac", "del_client", '{"info":"x"}')
        self.assertEqual(rc, 254)
        self.assertIn("(Invalid argument)", err)

    def test_offline_notices_from_the_broker(self):
        agent = self.start()
        for cid in ("dev1", "dev2", LONG_ID, "dev3"):
            self.call("update_client", {"id": cid, "info": "i"})
        self.broker.pub("offline/dev1", "gone")
        self.broker.pub(f"offline/{LONG_ID}XYZ", "not a client")
        self.broker.pub(f"offline/{LONG_ID}", "gone")
        tav.wait_until(lambda: self.clients()["count"] == 2, what="two clients left")
        self.assertEqual([c["id"] for c in self.clients()["client"]], ["dev2", "dev3"])
        # An empty payload is only logged, the client stays.
        rc, _, err = tav.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port),
                              "-q", "1", "-t", "offline/dev2", "-n"])
        self.assertEqual(rc, 0, err)
        agent.proc.wait_for(r"message: offline/dev2 \(null\)", stream="err")
        self.assertEqual(self.clients()["count"], 2)
        self.assertEqual(agent.exits(), [], "an offline notice starts no worker")


class Publishing(BusObjectCase):
    def test_pub_and_pub_group(self):
        self.start()
        msgs = Messages(self, self.broker, "rpc/#", "broadcast/rpc/#")
        long_id = "".join(chr(ord("a") + i % 26) for i in range(300))
        cases = [
            ("pub", {"id": "dev1", "msg": "hello"}, 0, ("rpc/dev1", b"hello")),
            ("pub", {"id": "dev1", "msg": "", "group": "g"}, 0, ("rpc/dev1", b"")),
            ("pub", {"id": "dev1"}, 2, None),
            ("pub", {"msg": "m", "group": "g"}, 2, None),
            ("pub", {"id": 1, "msg": "m"}, 2, None),
            ("pub", {"id": long_id, "msg": "cut"}, 0, ("rpc/" + long_id[:250], b"cut")),
            # Cut on a character: 249 bytes of "a", then two-byte characters.
            ("pub", {"id": "a" * 249 + "\u00e9" * 5, "msg": "utf8"}, 0,
             ("rpc/" + "a" * 249, b"utf8")),
            ("pub", {"id": "a" * 248 + "\u00e9" * 5, "msg": "utf8"}, 0,
             ("rpc/" + "a" * 248 + "\u00e9".encode().decode("latin-1"), b"utf8")),
            # What would make no topic, or another one, is refused.
            ("pub", {"id": "dev/+", "msg": "m"}, 2, None),
            ("pub", {"id": "dev#", "msg": "m"}, 2, None),
            ("pub_group", {"group": "g+", "msg": "m"}, 2, None),
            ("pub_group", {"group": "#", "msg": "m"}, 2, None),
            ("pub_group", {"group": "g1", "msg": "all"}, 0, ("broadcast/rpc/g1", b"all")),
            ("pub_group", {"id": "dev1", "msg": "m"}, 2, None),
            ("pub_group", {"group": "g1"}, 2, None),
            ("pub_group", {"group": long_id, "msg": "cut"}, 0,
             ("broadcast/rpc/" + long_id[:240], b"cut")),
            ("pub", {"id": "end", "msg": "end"}, 0, ("rpc/end", b"end")),
        ]
        expected = []
        for method, args, status, message in cases:
            with self.subTest(method=method, args=args):
                self.assertEqual(self.call(method, args), (status, ""))
                if message:
                    expected.append(message)
        msgs.wait_for("rpc/end", b"end")
        self.assertEqual(msgs.all(), expected)
        # Topics as the subscriber shows them: one character a byte.
        self.assertEqual([len(t) for t, _ in expected[2:5]], [254, 253, 254])
        self.assertEqual(len(expected[6][0]), 254)

    # While the broker is down the calls are held, answered 0, and go out
    # in the order of the calls once the session is up.
    def test_pub_while_the_broker_is_down_is_held_and_sent_in_order(self):
        self.broker.stop()
        agent = self.start(subscribed=False)
        calls = [("pub", {"id": f"dev{i}", "msg": f"m{i}"}) for i in range(5)]
        calls.insert(2, ("pub_group", {"group": "g", "msg": "all"}))
        for method, args in calls:
            self.assertEqual(self.call(method, args), (0, ""))
        self.broker.start()
        msgs = Messages(self, self.broker, "rpc/#", "broadcast/rpc/#")
        agent.wait_subscribed()
        msgs.wait(lambda m: len(m) == len(calls), what="the held calls")
        self.assertEqual(msgs.all(), [("rpc/dev0", b"m0"), ("rpc/dev1", b"m1"),
                                      ("broadcast/rpc/g", b"all"), ("rpc/dev2", b"m2"),
                                      ("rpc/dev3", b"m3"), ("rpc/dev4", b"m4")])
        self.assertEqual(self.call("get_client"), (0, [{"count": 0}]))


class Info(BusObjectCase):
    def info(self):
        rc, replies = self.call("info")
        self.assertEqual(rc, 0)
        self.assertEqual(len(replies), 1)
        return list(replies[0].items())

    def test_connected(self):
        self.start()
        self.assertEqual(self.info(), [("broker", "127.0.0.1"), ("port", self.broker.port),
                                       ("status", "connected"), ("version", "1.0")])

    def test_disconnected(self):
        port = tav.free_port()
        self.start(port=port, subscribed=False)
        self.assertEqual(self.info(), [("broker", "127.0.0.1"), ("port", port),
                                       ("status", "disconnected"), ("version", "1.0")])

    def test_connecting(self):
        silent = SilentListener()
        self.addCleanup(silent.close)
        self.start(port=silent.port, subscribed=False)
        self.assertEqual(self.info(), [("broker", "127.0.0.1"), ("port", silent.port),
                                       ("status", "connecting"), ("version", "1.0")])

    def test_lost_connection_reads_disconnected(self):
        agent = self.start()
        self.broker.stop()
        agent.proc.wait_for("disconnect from mqtt server", stream="err")
        self.assertEqual(dict(self.info())["status"], "disconnected")


class LogLevel(BusObjectCase):
    def test_log_sets_the_threshold_of_the_whole_agent(self):
        agent = self.start(subscribed=False, level=0)
        cases = [
            # arguments, status, whether a debug line shows afterwards
            ({"level": "4"}, 2, False),
            ({}, 2, False),
            ({"level": 3}, 0, False),
            ({"level": 7}, 0, True),
            ({"level": 0}, 0, False),
            ({"level": -1}, 0, True),
            ({"level": 2}, 0, False),
            ({"level": 4}, 0, True),
        ]
        for i, (args, status, shows) in enumerate(cases):
            with self.subTest(args=args):
                self.assertEqual(self.call("log", args), (status, ""))
                self.call("update_client", {"id": f"probe{i}", "info": "i"})
                # get_client answers only after the update has been handled.
                self.clients()
                self.assertEqual(f"client add probe{i}" in agent.proc.text("err"), shows)


if __name__ == "__main__":
    unittest.main()
