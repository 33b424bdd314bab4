"""What the agent asks of a broker and how it falls back, seen by a small
broker of the tests' own that records each CONNECT: the Receive Maximum
is the worker limit and the session expiry exactly the setting; a broker
that closes the connection on an MQTT v5 CONNECT without answering gets a
3.1.1 attempt after the second close, at once, with a clean session.
Credentials that cannot be used end the agent with status 1; "info" shows
the broker given on the command line; the pipe that wakes the loop from a
signal handler never blocks."""

import os
import signal
import subprocess
import unittest

import tav
from fake_mqtt import RECEIVE_MAXIMUM, SESSION_EXPIRY, FakeBroker
from delay_relay import DelayRelay
from routing_support import Agent, Messages

FALLBACK_LINE = "broker refused MQTT v5: connecting again with MQTT 3.1.1"
O_NONBLOCK = 0o4000


class Case(unittest.TestCase):
    def fake(self, **kw):
        broker = FakeBroker(**kw)
        self.addCleanup(broker.close)
        return broker

    def bus(self):
        ubusd = tav.Ubusd()
        self.addCleanup(ubusd.close)
        return ubusd

    def call(self, ubusd, method):
        rc, replies = ubusd.call("tavac", method)
        self.assertEqual(rc, 0, replies)
        return replies[0]


class Connect(Case):
    def test_receive_maximum_and_session_expiry_as_set(self):
        """(TAVAC_MAX_WORKERS, TAVAC_SESSION_EXPIRY): Receive Maximum and
        session expiry in the v5 CONNECT; an expiry of 0 sends no property
        and asks for a clean start."""
        for workers, expiry, sent in ((None, None, 300), ("8", "120", 120), ("3", "0", None)):
            with self.subTest(workers=workers, expiry=expiry):
                broker = self.fake()
                env = {k: v for k, v in (("TAVAC_MAX_WORKERS", workers),
                                         ("TAVAC_SESSION_EXPIRY", expiry)) if v is not None}
                agent = Agent(self, broker.port, extra_env=env, level=3)
                agent.wait_subscribed()
                first = broker.connects[0]
                self.assertEqual(first.level, 5)
                self.assertEqual(first.properties.get(RECEIVE_MAXIMUM), int(workers or 32))
                self.assertEqual(first.properties.get(SESSION_EXPIRY), sent)
                if sent is None:
                    self.assertTrue(first.clean)
                self.assertEqual(agent.stop(), 0)


class Burst(Case):
    def test_a_burst_fills_the_slots_of_a_broker_at_a_distance(self):
        """A broker 25 ms away, 8 slots and workers of 0.2 s: with one
        message per round trip at most 5 would run at once."""
        broker = tav.Broker()
        self.addCleanup(broker.close)
        relay = DelayRelay(broker.port, 25)
        self.addCleanup(relay.close)
        ubusd = self.bus()
        worker = "sleep 0.2; printf 'reply/up\\ndone\\n'\n"
        agent = Agent(self, relay.port, ubusd=ubusd, worker=worker, level=3,
                      extra_env={"TAVAC_MAX_WORKERS": "8"})
        agent.wait_subscribed()
        got = Messages(self, broker, "reply/#")
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                        "-t", "upload/dev", "-l"], input=b"m\n" * 48, check=True, timeout=30)
        got.wait(lambda m: len(m) == 48, timeout=30, what="48 replies")
        stats = self.call(ubusd, "stats")
        self.assertEqual((stats["workers_running_max"], stats["queue_dropped"]), (8, 0))
        self.assertEqual(agent.stop(), 0)


class Fallback(Case):
    def test_a_refused_v5_connect_gives_a_clean_3_1_1_session_at_once(self):
        """Two v5 CONNECTs answered by a closed connection, or one refused
        with "Unsupported Protocol Version" (0x84): then at once a 3.1.1
        CONNECT with the clean session flag; a later loss tries v5 again."""
        for name, kw, tries in (("closed", {"close_v5": True}, 2),
                                ("refused", {"refuse_v5": 0x84}, 1)):
            with self.subTest(name):
                broker = self.fake(**kw)
                ubusd = self.bus()
                agent = Agent(self, broker.port, ubusd=ubusd, level=3)
                broker.wait(lambda b: len(b.connects) > tries, timeout=20 * tav.SLACK,
                            what="the attempts up to the 3.1.1 one")
                agent.wait_subscribed()
                levels = [c.level for c in broker.connects]
                self.assertEqual(levels[:tries + 1], [5] * tries + [4],
                                 f"{broker.connects}\n{agent.proc.text('err')}")
                fallback = broker.connects[tries]
                self.assertTrue(fallback.clean, "a 3.1.1 session asks for a kept session")
                self.assertLess(fallback.time - broker.closed_at[tries - 1], 1.0 * tav.SLACK)
                self.assertEqual(self.call(ubusd, "stats")["mqtt_v5_refused"], 1)
                self.assertEqual(self.call(ubusd, "info")["status"], "connected")
                self.assertEqual(agent.proc.text("err").count(FALLBACK_LINE), 1)
                before = len(broker.connects)
                broker.drop()
                broker.wait(lambda b: len(b.connects) > before, timeout=15 * tav.SLACK,
                            what="the next attempt")
                self.assertEqual(broker.connects[before].level, 5)
                self.assertEqual(agent.stop(), 0)


class Failures(Case):
    def test_credentials_that_cannot_be_used_end_the_agent(self):
        d = tav.tempdir(self)
        empty = tav.write_file(os.path.join(d, "empty"), "")
        cases = (("missing password file", "ctl",
                  {"TAVAC_MQTT_USERNAME": "u", "TAVAC_MQTT_PASSWORD_FILE": os.path.join(d, "none")},
                  "mqtt password file"),
                 ("empty password file", "ctl",
                  {"TAVAC_MQTT_USERNAME": "u", "TAVAC_MQTT_PASSWORD_FILE": empty},
                  "mqtt password file"),
                 ("empty user name", "ctl", {"TAVAC_MQTT_USERNAME": ""}, "TAVAC_MQTT_USERNAME"),
                 ("empty client id", "", {}, ""))
        broker = self.fake()
        for name, client_id, env, logged in cases:
            with self.subTest(name):
                agent = Agent(self, broker.port, client_id=client_id, extra_env=env, level=3)
                self.assertEqual(agent.proc.wait(10), 1, agent.proc.output())
                self.assertIn(logged, agent.proc.text("err"))
                self.assertNotEqual(agent.proc.text("err").strip(), "")
        self.assertEqual(broker.connects, [])

    def test_info_shows_the_broker_given(self):
        port = tav.free_port()
        ubusd = self.bus()
        Agent(self, port, ubusd=ubusd, level=3)
        ubusd.wait_object("tavac")
        info = self.call(ubusd, "info")
        self.assertEqual((info["broker"], int(info["port"])), ("127.0.0.1", port))
        self.assertNotEqual(info["status"], "connected")


class WakePipe(Case):
    def test_the_wake_pipe_does_not_block(self):
        """Every pipe of which the agent holds both ends is non-blocking on
        both; a burst of signals leaves it answering."""
        broker = self.fake()
        ubusd = self.bus()
        agent = Agent(self, broker.port, ubusd=ubusd, level=3)
        agent.wait_subscribed()
        ubusd.wait_object("tavac")
        pid = agent.host_pid()
        ends = {}
        for fd in os.listdir(f"/proc/{pid}/fd"):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith("pipe:"):
                with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                    flags = int(next(l for l in f if l.startswith("flags:")).split()[1], 8)
                ends.setdefault(target, []).append((int(fd), flags))
        wake = {p: e for p, e in ends.items() if len(e) == 2}
        self.assertTrue(wake, ends)
        for pipe, pair in wake.items():
            for fd, flags in pair:
                self.assertTrue(flags & O_NONBLOCK, f"{pipe}: descriptor {fd} blocks")
        for _ in range(2000):
            os.kill(pid, signal.SIGCHLD)
        self.assertEqual(self.call(ubusd, "info")["status"], "connected")
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
