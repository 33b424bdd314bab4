"""The agent's hotplug events: /sbin/hotplug-call tavac with ACTION set,
the rest of the environment inherited, never waited for."""

import os
import unittest

import tav
from routing_support import Agent, Messages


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


class Hotplug(unittest.TestCase):
    def setUp(self):
        self.broker = tav.Broker()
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


if __name__ == "__main__":
    unittest.main()
