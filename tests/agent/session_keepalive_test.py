"""A broker that stops answering: the library's keepalive handling, run by
the agent's 1-second timer, ends the connection (about 60 seconds after the
last traffic with a keepalive of 30), and the next attempt follows the
5-second retry period from then on."""

import os
import signal
import time
import unittest

import tav
from session_support import Agent, Broker, b64

ID = "keepalive-1"


class Keepalive(unittest.TestCase):
    def test_a_silent_broker_is_left_and_retried_after_5_seconds(self):
        broker = Broker({"root": b64(ID)})
        self.addCleanup(broker.close)
        agent = Agent(self, ["-S", "-i", ID, "-b", "127.0.0.1", "-p", str(broker.port)])
        tav.wait_until(lambda: broker.log().count("Sending SUBACK to " + ID) >= 3,
                       what="the subscriptions")
        tav.wait_until(lambda: agent.events() == ["online"], what="the online event")

        os.kill(broker.proc.pid, signal.SIGSTOP)
        agent.wait_for(r"disconnect from mqtt server, ", timeout=90)
        # Nobody is there any more: every attempt from now on is refused.
        broker.kill()
        lost = len(agent.err())
        time.sleep(3)
        self.assertEqual(agent.count(r"try reconnect to mqtt server"), 0, agent.err()[lost:])
        time.sleep(4.5)
        self.assertEqual(agent.count(r"try reconnect to mqtt server, Connection refused"), 1,
                         agent.err()[lost:])
        tav.wait_until(lambda: agent.events() == ["online", "offline"], what="the offline event")
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
