"""A burst of a thousand "upload/" messages through a broker with the
package's queue settings: every message reaches a worker of its own, every
reply is published, no child is left a zombie, and the agent's descriptors
come back to where they were."""

import os
import unittest

import tav
from load_rig import Agent, Subscriber, publish, settled, zombie_children

BURST = 1000
WORKER = r"""
p=${2#*'"payload": "'}
p=${p%'" }'}
printf 'reply/burst\n%s\n' "$p"
"""


def fd_kinds(pid, fds):
    """The kinds of the descriptors (socket, pipe, anon_inode:..., a path), sorted."""
    kinds = []
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        kinds.append(target.split(":[", 1)[0] if ":[" in target else target)
    return sorted(kinds)


class UploadBurst(unittest.TestCase):
    def test_a_thousand_messages_at_once(self):
        broker = tav.Broker()
        self.addCleanup(broker.close)
        agent = Agent(self, broker.port, WORKER)
        agent.wait_subscribed()
        replies = Subscriber(self, broker, "reply/#")
        base_fds = fd_kinds(agent.pid(), agent.quiet_fds())

        payloads = [f"m{i:04d}" for i in range(BURST)]
        # One device, one connection, the messages back to back.
        publish(broker, "upload/dev", payloads)

        replies.wait_count("reply/burst", BURST, timeout=120)
        tav.wait_until(lambda: len(agent.exits()) >= BURST, 60,
                       what=f"{BURST} worker exits; have {len(agent.exits())}")
        got = replies.lines("reply/burst")
        self.assertEqual(sorted(got), payloads)
        exits = agent.exits()
        self.assertEqual(len(exits), BURST)
        self.assertEqual({(how, n) for _, how, n in exits}, {("exit with", 0)})
        self.assertEqual(len({pid for pid, _, _ in exits}), BURST)

        self.assertEqual(settled(lambda: zombie_children(agent.pid()), [], what="no zombie"), [])
        # As many descriptors of each kind as before: the connection to the
        # broker may have been renewed under another number.
        self.assertEqual(fd_kinds(agent.pid(), agent.quiet_fds()), base_fds)
        self.assertNotRegex(agent.err(), r"pipe failed|fork tavapi_process failed|dup .* failed")
        self.assertEqual(agent.stop(), 0, agent.err()[-2000:])


if __name__ == "__main__":
    unittest.main()
