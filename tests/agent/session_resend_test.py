"""The resend after a reconnect: with the kept session (MQTT v5 session
expiry) the broker sends again, after the agent's next connect, every
message whose acknowledgement it has not received. A proxy between the
agent and a real mosquitto passes the broker's side on but drops the
agent's, so that the broker never sees the acknowledgement of a message
the agent has read and handed to a worker; then it cuts the connection.
After the reconnect the broker's resend starts no second worker: the agent
counts it in received_resent, and a message sent later is handled as
always."""

import socket
import threading
import unittest

import tav
from routing_support import Agent

WORKER = r"""printf 'reply/once\nA\n'
"""


class HoldingProxy:
    """127.0.0.1:port -> the broker. While holding, what the agent sends is
    dropped; cut() closes the connections there are."""

    def __init__(self, target_port):
        self.target = target_port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.holding = False
        self.conns = []
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                client, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target))
            self.conns += [client, upstream]
            threading.Thread(target=self._pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, False), daemon=True).start()

    def _pump(self, src, dst, from_agent):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if from_agent and self.holding:
                    continue
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
        self.conns = []

    def close(self):
        self._stop = True
        self.cut()
        self.sock.close()


class Resend(unittest.TestCase):
    def test_a_resend_after_a_reconnect_starts_no_second_worker(self):
        broker = tav.Broker()
        self.addCleanup(broker.close)
        ubusd = tav.Ubusd()
        self.addCleanup(ubusd.close)
        proxy = HoldingProxy(broker.port)
        self.addCleanup(proxy.close)
        agent = Agent(self, proxy.port, ubusd=ubusd, worker=WORKER, level=3)
        agent.wait_subscribed()
        ubusd.wait_object("tavac")

        proxy.holding = True
        broker.pub("upload/dev", "first")
        agent.wait_exits(1)
        proxy.cut()
        proxy.holding = False
        agent.proc.wait_for(r"(?s)(subscribed \(mid: \d+\): 1.*){6}", 15, stream="err")
        rc, stats = ubusd.call("tavac", "stats")
        self.assertEqual(rc, 0)
        tav.wait_until(lambda: ubusd.call("tavac", "stats")[1][0]["received_resent"] == 1,
                       what="the resend, counted")
        broker.pub("upload/dev", "second")
        agent.wait_exits(2)
        rc, stats = ubusd.call("tavac", "stats")
        self.assertEqual((stats[0]["received_upload"], stats[0]["received_resent"],
                          stats[0]["workers_started"]), (2, 1, 2))
        self.assertEqual(len(agent.exits()), 2)
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    unittest.main()
