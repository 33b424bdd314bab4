"""The agent against a second broker implementation, aedes (npm), which
speaks MQTT 3.1.1 only: it refuses the agent's v5 connect ("unacceptable
protocol version"), the agent logs that once per refusal and connects
again at once with 3.1.1, and then its session, its routing and its flow
control work as against mosquitto: login and subscriptions, the events,
reconnects after a loss (v5 first again), workers and their replies, the
bus object's publications and offline notices, and a burst of 1,000
messages answered whole."""

import base64
import subprocess
import time
import unittest

import tav
from aedes import AedesBroker, available
from routing_support import Agent, Messages

ID = "ctl"
PASSWORD = base64.b64encode(ID.encode()).decode()
FALLBACK = "broker refused MQTT v5: connecting again with MQTT 3.1.1"

WORKER = r"""
p=${2#*'"payload": "'}
p=${p%'" }'}
printf 'reply/%s\n%s.1\n%s.2\n' "${1:-x}" "$p" "$p"
"""


@unittest.skipUnless(available(), "aedes is not installed (scripts/install-npm-deps.sh)")
class SecondBroker(unittest.TestCase):
    def setUp(self):
        self.broker = AedesBroker(users={"root": PASSWORD})
        self.addCleanup(self.broker.close)
        self.ubusd = tav.Ubusd()
        self.addCleanup(self.ubusd.close)
        self.agent = Agent(self, self.broker.port, ubusd=self.ubusd, worker=WORKER, level=4)
        self.agent.wait_subscribed(timeout=15)
        self.ubusd.wait_object("tavac")

    def stats(self):
        rc, replies = self.ubusd.call("tavac", "stats")
        self.assertEqual(rc, 0)
        return replies[0]

    def err(self):
        return self.agent.proc.text("err")

    def test_session_falls_back_to_311_and_comes_back_after_a_loss(self):
        self.assertEqual(self.err().count(FALLBACK), 1)
        self.assertIn("connect to mqtt server error (Connection Refused: unacceptable protocol "
                      "version.)", self.err())
        self.assertIn("subscribed ctl offline/#:1", self.broker.log())
        self.assertIn("subscribed ctl upload/#:1", self.broker.log())
        self.assertIn("subscribed ctl rpc_rsp/#:1", self.broker.log())
        rc, info = self.ubusd.call("tavac", "info")
        self.assertEqual((rc, info[0]["status"]), (0, "connected"))
        self.assertEqual(self.stats()["mqtt_v5_refused"], 1)

        self.broker.kill()
        self.agent.proc.wait_for("disconnect from mqtt server", stream="err")
        self.broker.start()
        # The next connection tries v5 first again: one more refusal, one
        # more line.
        self.agent.wait_subscribed(count=6, timeout=20)
        self.assertEqual(self.err().count(FALLBACK), 2)
        self.assertEqual(self.stats()["mqtt_v5_refused"], 2)
        events = lambda: [env.get("ACTION") for _, env in tav.read_records(self.agent.hotplug_log)]
        tav.wait_until(lambda: len(events()) >= 3, what="online, offline, online")
        self.assertEqual(events(), ["online", "offline", "online"])
        self.assertEqual(self.agent.stop(), 0)

    def test_routing_and_the_bus_object(self):
        got = Messages(self, self.broker, "reply/#", "rpc/#")
        self.broker.pub("upload/dev1", "u1")
        self.broker.pub("rpc_rsp/dev1", "r1")
        got.wait(lambda m: len(m) >= 4, what="the workers' replies")
        self.assertEqual(sorted(p for _, p in got.all()), [b"r1.1", b"r1.2", b"u1.1", b"u1.2"])
        self.assertEqual(self.ubusd.call("tavac", "pub", {"id": "dev9", "msg": "hello"})[0], 0)
        got.wait_for("rpc/dev9", b"hello")
        self.assertEqual(self.ubusd.call("tavac", "update_client",
                                         {"id": "dev1", "info": "x"})[0], 0)
        self.broker.pub("offline/dev1", "gone")
        tav.wait_until(lambda: self.ubusd.call("tavac", "get_client")[1] == [{"count": 0}],
                       what="the client removed by its offline notice")
        self.assertEqual(self.agent.stop(), 0)

    def test_a_burst_is_answered_whole(self):
        got = Messages(self, self.broker, "reply/#")
        payloads = [f"b{i:04d}" for i in range(1000)]
        start = time.monotonic()
        # One device connection, every message at QoS 1.
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-q",
                        "1", "-t", "upload/dev", "-l", "-u", "root", "-P", PASSWORD],
                       input="".join(f"{p}\n" for p in payloads).encode(), check=True,
                       timeout=60 * tav.SLACK)
        got.wait(lambda m: len(m) >= 2 * len(payloads), timeout=60 * tav.SLACK,
                 what="2,000 replies")
        print(f"1,000 messages through aedes answered in {time.monotonic() - start:.2f} s")
        self.assertEqual(sorted(p.decode() for _, p in got.all()),
                         sorted(f"{p}.{n}" for p in payloads for n in (1, 2)))
        stats = self.stats()
        self.assertEqual((stats["queue_dropped"], stats["received_upload"]), (0, 1000))
        self.assertEqual(self.agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
