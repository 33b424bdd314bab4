"""The MQTT session of the built tavac against a real mosquitto whose
password file knows only the user root with the Base64 text of the id:
login and subscriptions, refusals and retries, a broker that comes late or
goes away, an id the library refuses, and the stop on SIGTERM. The agent's
hotplug events are recorded by a stand-in hotplug-call."""

import errno
import os
import signal
import time
import unittest

import tav
from session_support import Agent, b64, subscriptions
from session_support import Broker

ID = "ac-0001"
PASSWORD = b64(ID)  # "YWMtMDAwMQ=="
SUBSCRIPTIONS = [("offline/#", 1), ("upload/#", 1), ("rpc_rsp/#", 1)]
# A first connect line, not a reconnect line.
FIRST_CONNECT = r"(?<!re)connect to mqtt server, "


def agent_args(port, *more, client_id=ID):
    return ["-S", "-l", "4", "-i", client_id, "-b", "127.0.0.1", "-p", str(port)] + list(more)


class Session(unittest.TestCase):
    def broker(self, port=None, users=None):
        broker = Broker({"root": PASSWORD} if users is None else users, port)
        self.addCleanup(broker.close)
        return broker

    def wait_subscribed(self, broker, count=3, start=0):
        tav.wait_until(lambda: broker.log()[start:].count("Sending SUBACK to " + ID) >= count,
                       what=f"{count} subscriptions acknowledged")

    def test_login_and_subscriptions(self):
        broker = self.broker()
        agent = Agent(self, agent_args(broker.port))
        self.wait_subscribed(broker)
        agent.wait_for(r"(?s)connect to mqtt server ok.*(subscribed \(mid: \d+\): 1.*){3}")
        log = broker.log()
        # MQTT v5, a kept session (the default session expiry), keepalive
        # 30, user root.
        self.assertIn(f"as {ID} (p5, c0, k30, u'root')", log)
        self.assertEqual(subscriptions(log, ID), SUBSCRIPTIONS)
        tav.wait_until(lambda: agent.events() == ["online"], what="the online event")
        args, env = agent.records()[0]
        self.assertEqual(args, ["/sbin/hotplug-call", "tavac"])
        # The broker connection is not handed down to the dispatcher.
        self.assertEqual(env["TCP"], "0")
        err = agent.err()
        self.assertIn("mqtt client id " + ID, err)
        self.assertEqual(agent.count(FIRST_CONNECT + "No error."), 1)
        self.assertNotIn(PASSWORD, err)
        self.assertEqual(agent.stop(), 0)
        self.assertNotIn(PASSWORD, agent.err())

    def test_what_is_delivered_reaches_the_agent(self):
        broker = self.broker()
        agent = Agent(self, agent_args(broker.port))
        self.wait_subscribed(broker)
        for topic in ("upload/dev1", "rpc_rsp/dev1", "offline/dev1"):
            broker.pub(topic, "", extra=["-u", "root", "-P", PASSWORD])
            agent.wait_for(r"message: %s \(null\)" % topic)
        self.assertEqual(agent.stop(), 0)

    def test_credentials_from_the_environment(self):
        directory = tav.tempdir(self)
        password_file = tav.write_file(os.path.join(directory, "password"), "fi1e-secret\n", 0o600)
        broker = self.broker(users={"operator": "fi1e-secret"})
        agent = Agent(self, agent_args(broker.port),
                      env={"TAVAC_MQTT_USERNAME": "operator",
                           "TAVAC_MQTT_PASSWORD_FILE": password_file,
                           "TAVAC_SESSION_EXPIRY": "0"})
        self.wait_subscribed(broker)
        # A session expiry of 0: the clean session.
        self.assertIn(f"as {ID} (p5, c1, k30, u'operator')", broker.log())
        self.assertEqual(agent.stop(), 0)
        self.assertNotIn("fi1e-secret", agent.err())

    # Credentials that cannot be read, a user name set but empty, a client
    # id the library refuses: the agent ends with status 1 after the reason,
    # before it serves anything, so that the log and procd's respawn show it.
    def test_a_session_that_cannot_be_set_up_ends_the_agent(self):
        broker = self.broker()
        directory = tav.tempdir(self)
        empty = tav.write_file(os.path.join(directory, "empty"), "", 0o600)
        absent = os.path.join(directory, "absent")
        cases = (
            ("empty password file", {"TAVAC_MQTT_PASSWORD_FILE": empty}, ID,
             "Error: .*%s.*is empty" % empty),
            ("absent password file", {"TAVAC_MQTT_PASSWORD_FILE": absent}, ID,
             "Error: .*%s.*%s" % (absent, os.strerror(errno.ENOENT))),
            ("empty user name", {"TAVAC_MQTT_USERNAME": ""}, ID,
             "Error: TAVAC_MQTT_USERNAME is set but empty"),
            ("empty client id", {}, "", r"Error: Invalid id and/or clean_session"),
        )
        for name, env, client_id, reason in cases:
            with self.subTest(name), tav.Ubusd() as ubusd:
                agent = Agent(self, agent_args(broker.port, client_id=client_id), env=env,
                              ubusd=ubusd)
                self.assertEqual(agent.proc.wait(10), 1)
                self.assertRegex(agent.err(), reason)
                self.assertNotRegex(agent.err(), "connect to mqtt server|stop tavac")
                self.assertEqual(agent.events(), [])
        self.assertNotIn("New client connected", broker.log())

    def test_a_wrong_password_is_refused_and_retried_every_5_seconds(self):
        directory = tav.tempdir(self)
        wrong = tav.write_file(os.path.join(directory, "password"), "wrong-pw\n", 0o600)
        broker = self.broker()
        agent = Agent(self, agent_args(broker.port), env={"TAVAC_MQTT_PASSWORD_FILE": wrong})
        agent.wait_for(r"connect to mqtt server error \(Connection Refused: not authorised\.\)")
        time.sleep(11)
        # Attempts about 5 and 10 seconds after the first refusal.
        attempts = agent.count(r"try reconnect to mqtt server, No error\.")
        self.assertIn(attempts, (2, 3), agent.err())
        self.assertIn(agent.count(r"connect to mqtt server error \(Connection Refused: not "
                                  r"authorised\.\)"), (attempts, attempts + 1))
        self.assertEqual(agent.count(FIRST_CONNECT), 1)
        self.assertEqual(agent.events(), [])
        self.assertEqual(agent.stop(), 0)
        self.assertNotIn("wrong-pw", agent.err())

    def test_broker_absent_at_start_then_started(self):
        port = tav.free_port()
        agent = Agent(self, agent_args(port))
        agent.wait_for(FIRST_CONNECT + "Connection refused")
        time.sleep(11)
        attempts = agent.count(r"try reconnect to mqtt server, Connection refused")
        self.assertIn(attempts, (2, 3), agent.err())
        self.assertEqual(agent.events(), [])
        broker = self.broker(port=port)
        agent.wait_for(r"try reconnect to mqtt server, No error\.reconnect to mqtt server ok")
        self.wait_subscribed(broker)
        self.assertEqual(subscriptions(broker.log(), ID), SUBSCRIPTIONS)
        self.assertEqual(agent.count(FIRST_CONNECT), 1)
        tav.wait_until(lambda: agent.events() == ["online"], what="the online event")
        self.assertEqual(agent.stop(), 0)

    def test_broker_lost_while_connected(self):
        broker = self.broker()
        agent = Agent(self, agent_args(broker.port))
        self.wait_subscribed(broker)
        tav.wait_until(lambda: agent.events() == ["online"], what="the online event")
        before = len(agent.err())

        broker.kill()
        agent.wait_for(r"disconnect from mqtt server, ")
        tav.wait_until(lambda: agent.events() == ["online", "offline"], what="the offline event")
        time.sleep(7)
        # One new client about 5 seconds after the loss, refused by nobody.
        lost = agent.err()[before:]
        self.assertEqual(lost.count("try reconnect to mqtt server, Connection refused"), 1, lost)
        self.assertEqual(agent.events(), ["online", "offline"])

        broker.start()
        agent.wait_for(r"reconnect to mqtt server ok")
        self.wait_subscribed(broker)
        self.assertEqual(subscriptions(broker.log(), ID), SUBSCRIPTIONS)
        tav.wait_until(lambda: agent.events() == ["online", "offline", "online"],
                       what="online again")
        self.assertEqual(agent.stop(), 0)
        self.assertEqual(agent.events(), ["online", "offline", "online"])

    def test_sigterm_while_connected(self):
        broker = self.broker()
        with tav.SyslogSink() as syslog:
            agent = Agent(self, ["-l", "4", "-i", ID, "-b", "127.0.0.1", "-p", str(broker.port)],
                          syslog=syslog)
            self.wait_subscribed(broker)
            syslog.wait_for(r"^subscribed \(mid: 3\): 1$")
            # The event's process lives in the agent's PID namespace, which
            # ends with the agent: let it record before the stop.
            tav.wait_until(lambda: agent.events(), what="the online event")
            self.assertEqual(agent.stop(), 0)
            tav.wait_until(lambda: "stop tavac" in syslog.texts(), what="the stop line")
            got = [(prio, ident, text) for _, prio, ident, text in syslog.messages()]
        self.assertEqual(agent.err(), "")
        expected = [
            (5, "mqtt client id " + ID),
            (2, "connect to mqtt server, No error."),
            (5, "connect to mqtt server ok"),
            (5, "subscribed (mid: 1): 1"),
            (5, "subscribed (mid: 2): 1"),
            (5, "subscribed (mid: 3): 1"),
            (2, "recv 15 signal"),
            (5, "stop tavac"),
        ]
        mine = [(prio, text) for prio, ident, text in got if (prio, text) in expected]
        self.assertEqual(mine, expected, got)
        self.assertTrue(all(ident == "tavac-1.0" for _, ident, _ in got), got)
        # Each line is sent with its line end, whichever C library sends it
        # (musl's syslog adds one where glibc's does not).
        sent = syslog.datagrams()
        self.assertTrue(all(d.endswith("\n") for d in sent), sent)
        # Stopping is no loss of the connection: no line and no event for it.
        self.assertFalse(any(text.startswith("disconnect from mqtt server") for _, _, text in got),
                         got)
        self.assertFalse(any(PASSWORD in text for _, _, text in got))
        tav.wait_until(lambda: "Received DISCONNECT from " + ID in broker.log(),
                       what="the disconnect request")
        self.assertEqual(agent.events(), ["online"])

    def test_sigint_ends_the_loop_without_the_signal_line(self):
        broker = self.broker()
        agent = Agent(self, agent_args(broker.port))
        self.wait_subscribed(broker)
        self.assertEqual(agent.stop(signal.SIGINT), 0)
        err = agent.err()
        self.assertIn("stop tavac", err)
        self.assertNotIn("recv ", err)
        self.assertNotIn("disconnect from mqtt server", err)


if __name__ == "__main__":
    unittest.main()
