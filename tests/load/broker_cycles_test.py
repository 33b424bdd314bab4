"""The broker killed (or stopped) and restarted again and again while a
device publishes: tavac reconnects every time, its hotplug events alternate
"online" and "offline" starting with "online", "tavac info" answers
throughout, and the agent's descriptors and memory come back to their
level."""

import subprocess
import threading
import time
import unittest

import tav
from load_rig import Agent, Subscriber, memory_kb

CYCLES = 8
# Worker: the reply names the payload, so that each cycle's message can be
# told from the device's background traffic.
WORKER = r"""
p=${2#*'"payload": "'}
p=${p%'" }'}
printf 'reply/cycle\n%s\n' "$p"
"""
# Two readings of the idle agent may differ although nothing leaks: the C
# library keeps up to 128 KiB of freed memory at the top of its heap before
# it gives any back, and the MQTT library sizes the buffers of each new
# client by what the last connection carried. Private memory is read only
# while the agent has no child, since pages it shares with a child that has
# not yet replaced itself with the worker do not count as private.
MEMORY_MARGIN_KB = 256


class Device(threading.Thread):
    """Publishes one QoS 1 message to "upload/dev" every 100 ms until
    stopped, one connection per message; counts the ones the broker took."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.sent = 0
        self.tried = 0
        self._halt = threading.Event()

    def run(self):
        while not self._halt.wait(0.1):
            self.tried += 1
            try:
                rc = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port),
                                     "-q", "1", "-t", "upload/dev", "-m", f"bg{self.tried}"],
                                    capture_output=True, timeout=5).returncode
            except subprocess.TimeoutExpired:
                rc = -1
            if rc == 0:
                self.sent += 1

    def stop(self):
        self._halt.set()
        self.join(10)


class BrokerCycles(unittest.TestCase):
    def test_agent_survives_repeated_broker_deaths(self):
        broker = tav.Broker()
        self.addCleanup(broker.close)
        bus = tav.Ubusd()
        self.addCleanup(bus.close)
        agent = Agent(self, broker.port, WORKER, bus=bus)
        offset = agent.wait_subscribed()
        bus.wait_object("tavac")
        pid = agent.pid()
        device = Device(broker.port)
        device.start()
        self.addCleanup(device.stop)

        def info():
            rc, replies = bus.call("tavac", "info")
            self.assertEqual(rc, 0, replies)
            self.assertEqual(replies[0]["broker"], "127.0.0.1")
            self.assertEqual(replies[0]["port"], broker.port)
            return replies[0]["status"]

        base_fds = None
        base_memory = None
        for cycle in range(1, CYCLES + 1):
            with self.subTest(cycle=cycle):
                # Killed outright, or stopped, which closes each connection.
                if cycle % 2:
                    broker.kill()
                else:
                    broker.stop()
                lost = agent.wait_err(r"disconnect from mqtt server, ", start=offset).end()
                self.assertEqual(info(), "disconnected")
                broker.start()
                offset = agent.wait_subscribed(start=lost, timeout=20)
                self.assertEqual(info(), "connected")
                replies = Subscriber(self, broker, "reply/#")
                broker.pub("upload/cycle", f"c{cycle}")
                tav.wait_until(lambda: f"c{cycle}" in replies.lines("reply/cycle"),
                               what=f"the reply of cycle {cycle}")
                replies.close()
                if cycle == 2:
                    # The first cycles warm up what the agent keeps for good.
                    device.stop()
                    time.sleep(1)
                    base_fds = agent.quiet_fds()
                    base_memory = memory_kb(pid)[1]
                    device = Device(broker.port)
                    device.start()
                    self.addCleanup(device.stop)

        device.stop()
        self.assertGreater(device.sent, 0)
        events = ["online", "offline"] * CYCLES + ["online"]
        tav.wait_until(lambda: agent.events() == events,
                       what=f"the events {events}; have {agent.events()}")
        self.assertEqual(agent.count_err(r"reconnect to mqtt server ok"), CYCLES)
        self.assertEqual(info(), "connected")

        time.sleep(1)
        self.assertEqual(agent.quiet_fds(), base_fds)
        memory = memory_kb(pid)[1]
        print(f"private memory after cycle 2: {base_memory} KiB, after cycle {CYCLES}: "
              f"{memory} KiB; device messages taken by the broker: {device.sent}")
        if not tav.SANITIZED:
            # Under the sanitizers freed memory sits in quarantine; the leak
            # check covers that build.
            self.assertLessEqual(memory, base_memory + MEMORY_MARGIN_KB)
        self.assertEqual(agent.stop(), 0, agent.err()[-2000:])


if __name__ == "__main__":
    unittest.main()
