"""A restart of the agent under a steady load: devices publish 100 QoS 1
messages a second, the agent is killed (SIGKILL, as a crash) and started
again 1 s later under the same client id, as procd's respawn does. With
the package's session setting the broker keeps the session meanwhile, and
every message sent while the agent was away is answered exactly once; with
a session expiry of 0 (the clean session) the broker keeps nothing, and
those messages are lost, while everything sent once the new agent has
subscribed is answered."""

import os
import signal
import subprocess
import threading
import time
import unittest

import tav
from load_rig import Agent

RATE = 100
AWAY_S = 1.0

WORKER = r"""
p=${2#*'"payload": "'}
p=${p%'" }'}
printf 'reply/steady\n%s\n' "$p"
"""


class SteadyPublisher:
    """One device connection publishing numbered messages at RATE a second
    from a thread; keeps when each was handed to mosquitto_pub."""

    def __init__(self, test, broker):
        self.proc = subprocess.Popen(
            ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
             "-t", "upload/steady", "-l"], stdin=subprocess.PIPE)
        test.addCleanup(self.close)
        self.sent = []  # (time, payload)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        n = 0
        start = time.monotonic()
        while not self._stop.is_set():
            payload = f"s{n:05d}"
            self.sent.append((time.monotonic(), payload))
            self.proc.stdin.write(f"{payload}\n".encode())
            self.proc.stdin.flush()
            n += 1
            self._stop.wait(max(0.0, start + n / RATE - time.monotonic()))

    def stop(self):
        self._stop.set()
        self._thread.join(10)

    def close(self):
        self.stop()
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Replies:
    """mosquitto_sub on reply/steady, at QoS 1."""

    def __init__(self, test, broker):
        self.proc = broker.sub("reply/steady", "reply/_probe")
        test.addCleanup(self.proc.close)
        tav.wait_until(lambda: broker.pub("reply/_probe", "probe") or "probe" in self.proc.text(),
                       interval=0.2, what="subscription to the replies")

    def payloads(self):
        return [line.split(" ", 1)[1] for line in self.proc.text().split("\n")
                if line.startswith("reply/steady ")]


class Restart(unittest.TestCase):
    def run_restart(self, env):
        """Kills the agent under the steady load and starts it again AWAY_S
        later; gives (sent, replies, killed_at, subscribed_at)."""
        broker = tav.Broker()
        self.addCleanup(broker.close)
        agent = Agent(self, broker.port, WORKER, env=env)
        agent.wait_subscribed()
        pid = agent.pid()
        replies = Replies(self, broker)
        load = SteadyPublisher(self, broker)
        time.sleep(2)
        os.kill(pid, signal.SIGKILL)
        killed_at = time.monotonic()
        agent.proc.wait(10)
        time.sleep(AWAY_S)
        again = Agent(self, broker.port, WORKER, env=env)
        again.wait_subscribed()
        subscribed_at = time.monotonic()
        time.sleep(2)
        load.stop()
        sent = list(load.sent)
        last = sent[-1][1]
        tav.wait_until(lambda: last in replies.payloads(), 20 * tav.SLACK,
                       what="the reply to the last message")
        time.sleep(0.5)
        self.assertEqual(again.stop(), 0)
        return sent, replies.payloads(), killed_at, subscribed_at

    def test_the_kept_session_answers_what_came_while_away_once(self):
        sent, replies, killed_at, _ = self.run_restart(env=None)
        after_kill = [p for t, p in sent if t > killed_at]
        self.assertGreater(len(after_kill), RATE * AWAY_S)
        counts = {p: replies.count(p) for p in after_kill}
        self.assertEqual({p: n for p, n in counts.items() if n != 1}, {})

    def test_a_clean_session_loses_what_came_while_away(self):
        sent, replies, killed_at, subscribed_at = self.run_restart(env={"TAVAC_SESSION_EXPIRY": "0"})
        away = [p for t, p in sent if killed_at + 0.1 < t < subscribed_at - 0.2]
        later = [p for t, p in sent if t > subscribed_at + 0.1]
        self.assertGreater(len(away), RATE * AWAY_S / 2)
        self.assertEqual([p for p in away if p in replies], [])
        self.assertEqual([p for p in later if replies.count(p) != 1], [])


if __name__ == "__main__":
    unittest.main()
