"""The bus daemon killed and restarted again and again: the objects of both
daemons, tavac and tavdis, answer again after every restart, and neither
daemon keeps a descriptor of a dead connection."""

import time
import unittest

import tav
from load_rig import Agent, Discovery, Lan, fds

CYCLES = 8


def settled_fds(pid, timeout=5):
    """pid's descriptors, read until two readings 0.2 s apart agree: tavdis
    opens a socket for a moment to learn its interface's addresses, and a
    descriptor still open for a call that just ended is no leak either; one
    that stays is."""
    last = fds(pid)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = fds(pid)
        if now == last:
            return now
        last = now
    return last


class BusCycles(unittest.TestCase):
    def test_both_objects_come_back_after_every_restart(self):
        broker = tav.Broker()
        self.addCleanup(broker.close)
        bus = tav.Ubusd()
        self.addCleanup(bus.close)
        lan = Lan(self, ["ctl"])
        agent = Agent(self, broker.port, "exit 0\n", bus=bus)
        agent.wait_subscribed()
        dis = Discovery(self, lan, "ctl", ["-i", "eth0", "-p", "1883", "-P", "mqtt"], bus=bus)
        for name in ("tavac", "tavdis"):
            bus.wait_object(name)
        agent_fds = agent.quiet_fds()
        dis_fds = settled_fds(dis.pid)

        def answers():
            rc, out, err = bus.ubus("list")
            self.assertEqual(rc, 0, err)
            self.assertEqual(sorted(out.split()), ["tavac", "tavdis"])
            rc, replies = bus.call("tavac", "info")
            self.assertEqual(rc, 0, replies)
            self.assertEqual(replies[0]["status"], "connected")
            self.assertEqual(bus.ubus("call", "tavdis", "request"), (0, "", ""))

        answers()
        for cycle in range(1, CYCLES + 1):
            with self.subTest(cycle=cycle):
                agent_mark, dis_mark = len(agent.err()), len(dis.out())
                bus.kill()
                # Back at once, or only after the first attempt has failed.
                if cycle % 2 == 0:
                    time.sleep(2.5)
                bus.start()
                agent.wait_err(r"reconnected to ubus, new id: [0-9a-f]{8}\n", start=agent_mark)
                dis.proc.wait_for(r"reconnected to ubus, new id: [0-9a-f]{8}\n", start=dis_mark)
                for name in ("tavac", "tavdis"):
                    bus.wait_object(name)
                answers()
                if cycle % 2 == 0:
                    self.assertRegex(dis.out()[dis_mark:],
                                     r"failed to reconnect, trying again in 2 seconds\n")

        self.assertEqual(agent.count_err(r"reconnected to ubus"), CYCLES)
        self.assertEqual(dis.out().count("reconnected to ubus"), CYCLES)
        self.assertEqual(agent.quiet_fds(), agent_fds)
        self.assertEqual(settled_fds(dis.pid), dis_fds)
        self.assertEqual(agent.stop(), 0, agent.err()[-2000:])
        self.assertEqual(dis.stop(), 0, dis.out()[-2000:])


if __name__ == "__main__":
    unittest.main()
