"""A broker address whose connections never complete (a listener whose
backlog is full: the kernel drops the SYNs): the agent's loop goes on while
the handshake waits, at start and on a reconnect attempt, its bus object
answers "connecting" at once, and SIGTERM still ends it at once."""

import signal
import socket
import time
import unittest

import tav
from session_support import Agent, Broker, b64

ID = "blackhole-1"


class BlackHole:
    """A listener on port (or a free one) whose accept queue is filled and
    never served: a further connection attempt gets no answer at all."""

    def __init__(self, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        for _ in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(s)
        time.sleep(0.1)

    def close(self):
        for s in self.fillers:
            s.close()
        self.sock.close()


class BlackHoledBroker(unittest.TestCase):
    def setUp(self):
        self.ubusd = tav.Ubusd()
        self.addCleanup(self.ubusd.close)

    def info_status(self):
        """The "status" of info, and how long the call took."""
        start = time.monotonic()
        rc, replies = self.ubusd.call("tavac", "info")
        took = time.monotonic() - start
        self.assertEqual(rc, 0, replies)
        return replies[0]["status"], took

    def assert_answers_connecting(self):
        # A bound people rely on; the client itself takes a few ms of it.
        for _ in range(3):
            status, took = self.info_status()
            self.assertEqual(status, "connecting")
            self.assertLess(took, 0.2 * tav.SLACK)

    def stop_within_a_second(self, agent):
        start = time.monotonic()
        self.assertEqual(agent.stop(), 0)
        self.assertLess(time.monotonic() - start, 1.0 * tav.SLACK)

    def test_at_start(self):
        hole = BlackHole()
        self.addCleanup(hole.close)
        started = time.monotonic()
        agent = Agent(self, ["-S", "-l", "4", "-i", ID, "-b", "127.0.0.1", "-p", str(hole.port)],
                      ubusd=self.ubusd)
        self.ubusd.wait_object("tavac")
        self.assertLess(time.monotonic() - started, 2.0 * tav.SLACK)
        self.assert_answers_connecting()
        # The same line as for a connection that completes at once, and no
        # write attempts on the socket that is not connected yet.
        self.assertIn("connect to mqtt server, No error.", agent.err())
        time.sleep(1.5)
        self.assertNotIn("mosquitto_loop_write", agent.err())
        self.stop_within_a_second(agent)

    def test_on_a_reconnect_attempt(self):
        broker = Broker({"root": b64(ID)})
        self.addCleanup(broker.close)
        agent = Agent(self, ["-S", "-l", "4", "-i", ID, "-b", "127.0.0.1", "-p", str(broker.port)],
                      ubusd=self.ubusd)
        agent.wait_for(r"(?s)connect to mqtt server ok.*(subscribed \(mid: \d+\): 1.*){3}")
        port = broker.port
        broker.kill()
        agent.wait_for("disconnect from mqtt server")
        hole = BlackHole(port)
        self.addCleanup(hole.close)
        agent.wait_for("try reconnect to mqtt server, No error.", timeout=10)
        self.assert_answers_connecting()
        self.stop_within_a_second(agent)


if __name__ == "__main__":
    unittest.main()
