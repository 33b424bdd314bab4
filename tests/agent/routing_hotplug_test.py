"""The agent's hotplug events: /sbin/hotplug-call tavac with ACTION set,
the rest of the environment inherited, never waited for."""

import os
import unittest

import tav
from aedes import broker_for_tests, require_test_broker
from routing_support import Agent, Messages, SilentListener


def zombies(pid):
    out = []
    for c in tav.descendants(pid):
        try:
            with open(f"/proc/{c}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    out.append(c)
        except OSError:
            pass
    return out


def setUpModule():
    require_test_broker()


class Hotplug(unittest.TestCase):
    def setUp(self):
        self.broker = broker_for_tests()
        self.addCleanup(self.broker.close)

    def test_online_then_offline_with_the_environment_kept(self):
        agent = Agent(self, self.broker.port, worker="",
                      extra_env={"ACTION": "stale", "TAV_KEEP": "kept value"})
        records = lambda: tav.read_records(agent.hotplug_log)
        tav.wait_until(lambda: len(records()) >= 1, what="the online event")
        self.broker.stop()
        tav.wait_until(lambda: len(records()) >= 2, what="the offline event")
        # Failed attempts while the broker is away raise no event.
        agent.proc.wait_for("try reconnect to mqtt server", stream="err", timeout=15)
        self.assertEqual(len(records()), 2)
        self.broker.start()
        tav.wait_until(lambda: len(records()) >= 3, timeout=20, what="online again")
        for (args, env), action in zip(records(), ["online", "offline", "online"]):
            with self.subTest(action):
                self.assertEqual(args, ["/sbin/hotplug-call", "tavac"])
                self.assertEqual(env.get("ACTION"), action)
                self.assertEqual(env.get("TAV_KEEP"), "kept value")
                self.assertEqual(env.get("UBUS_SOCKET"), os.path.join(agent.dir, "no-bus.sock"))
        tav.wait_until(lambda: not zombies(agent.host_pid()), what="event processes reaped")

    def test_missing_dispatcher_leaves_the_agent_going(self):
        agent = Agent(self, self.broker.port, hotplug=False,
                      worker="printf 'reply/after\\nstill here\\n'")
        agent.wait_subscribed()
        msgs = Messages(self, self.broker, "reply/#")
        self.broker.pub("upload/x", "p")
        msgs.wait_for("reply/after", b"still here")
        self.assertFalse(os.path.exists(agent.hotplug_log))
        tav.wait_until(lambda: not zombies(agent.host_pid()), what="event process reaped")
        self.assertTrue(agent.proc.running())


class RefusingBroker(SilentListener):
    """A broker of a few lines that accepts the agent's connection and its
    subscriptions, then answers with a second CONNACK that refuses (not
    authorised: 5 in MQTT 3.1.1, 135 in v5); later connections it refuses at
    once. It answers in the protocol of the client's CONNECT."""

    def __init__(self):
        self.first_connection = True
        super().__init__()

    @staticmethod
    def _packet(conn):
        """(first byte, body) of the next MQTT packet."""
        def read(n):
            data = b""
            while len(data) < n:
                more = conn.recv(n - len(data))
                if not more:
                    raise EOFError
                data += more
            return data
        first = read(1)[0]
        length, shift = 0, 0
        while True:
            b = read(1)[0]
            length |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        return first, read(length)

    def serve(self, conn):
        conn.settimeout(5)
        try:
            _, connect = self._packet(conn)
            v5 = connect[6] == 5  # the protocol level after "\0\4MQTT"
            # v5 packets carry a property length, here always 0.
            ok = b"\x20\x03\x00\x00\x00" if v5 else b"\x20\x02\x00\x00"
            refused = b"\x20\x03\x00\x87\x00" if v5 else b"\x20\x02\x00\x05"
            if not self.first_connection:
                conn.sendall(refused)
                return
            self.first_connection = False
            conn.sendall(ok)
            for _ in range(3):
                kind, body = self._packet(conn)
                if kind >> 4 == 8:  # SUBSCRIBE: SUBACK granting QoS 1
                    props = b"\x00" if v5 else b""
                    conn.sendall(bytes([0x90, 3 + len(props)]) + body[:2] + props + b"\x01")
            conn.sendall(refused)
        except (OSError, EOFError):
            pass


class RefusalWhileConnected(unittest.TestCase):
    def test_a_refusal_of_an_accepted_connection_raises_offline(self):
        broker = RefusingBroker()
        self.addCleanup(broker.close)
        agent = Agent(self, broker.port, worker="")
        agent.proc.wait_for(r"(?s)connect to mqtt server ok.*"
                            r"connect to mqtt server error \(Connection Refused: not authori",
                            stream="err")
        records = lambda: tav.read_records(agent.hotplug_log)
        tav.wait_until(lambda: len(records()) >= 2, what="online and offline")
        self.assertEqual([env.get("ACTION") for _, env in records()], ["online", "offline"])
        # The refused attempt that follows raises nothing more.
        agent.proc.wait_for(r"(?s)try reconnect.*connect to mqtt server error", stream="err",
                            timeout=15)
        self.assertEqual([env.get("ACTION") for _, env in records()], ["online", "offline"])


if __name__ == "__main__":
    unittest.main()
