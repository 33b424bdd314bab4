"""tavdis under a flood of garbage and valid datagrams from a sender in
another network namespace: a controller never answers garbage and keeps
answering requests, a client raises exactly one event for thousands of
equal announcements and still sees a change afterwards; the memory and the
descriptors of both stay where they were."""

import random
import select
import threading
import time
import unittest

import tav
from load_rig import (DISCOVERY_PORT, Discovery, Lan, announcement, fds, garbage, memory_kb,
                      read_announcement, request)

ROUNDS = 20
GARBAGE_PER_ROUND = 1000
VALID_PER_ROUND = 100
# The C library keeps up to 128 KiB of freed memory at the top of its heap.
MEMORY_MARGIN_KB = 128


class Counter(threading.Thread):
    """Reads every datagram that reaches sock until stopped."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.got = []
        self._halt = threading.Event()
        self.start()

    def run(self):
        while not self._halt.is_set():
            r, _, _ = select.select([self.sock], [], [], 0.1)
            if r:
                self.got.append(self.sock.recv(65536))

    def stop(self):
        self._halt.set()
        self.join(5)


def flood(target_sock, valid_sock, address, rng, record, valid, rounds=ROUNDS):
    """Rounds of garbage from target_sock mixed with valid datagrams (made by
    valid(rng)) from valid_sock; gives the number of valid ones."""
    sent = 0
    for _ in range(rounds):
        batch = [(target_sock, garbage(rng, record)) for _ in range(GARBAGE_PER_ROUND)]
        batch += [(valid_sock, valid(rng)) for _ in range(VALID_PER_ROUND)]
        rng.shuffle(batch)
        for sock, data in batch:
            sock.sendto(data, (address, DISCOVERY_PORT))
        sent += VALID_PER_ROUND
        time.sleep(0.02)
    return sent


class DiscoveryFlood(unittest.TestCase):
    def setUp(self):
        self.lan = Lan(self, ["ctl", "cli", "dev"])
        self.rng = random.Random(32200)

    def socket(self):
        s = self.lan.udp_socket("dev")
        self.addCleanup(s.close)
        return s

    def test_controller_answers_requests_and_never_garbage(self):
        with tav.Ubusd() as bus:
            ctl = Discovery(self, self.lan, "ctl", ["-i", "eth0", "-p", "1883", "-P", "mqtt"],
                            bus=bus)
            bus.wait_object("tavdis")
            mine = {"ip": self.lan.ip["ctl"], "proto": "mqtt", "port": 1883}
            junk, asking = self.socket(), self.socket()
            junk_replies, answers = Counter(junk), Counter(asking)
            self.addCleanup(junk_replies.stop)
            self.addCleanup(answers.stop)

            def ask_once():
                before = len(answers.got)
                asking.sendto(request(), (self.lan.ip["ctl"], DISCOVERY_PORT))
                tav.wait_until(lambda: len(answers.got) > before, 5, what="an answer")

            # Requests of every form that passes the checks.
            def valid(rng):
                return rng.choice([request(), request(version=rng.randrange(256)),
                                   request(tail=b"ignored text")])

            # A first round warms up what the daemon keeps for good.
            spoil = dict(mine, mac="x")
            sent = flood(junk, asking, self.lan.ip["ctl"], self.rng, spoil, valid, rounds=1)
            for _ in range(20):
                ask_once()
            base_fds, base_memory = fds(ctl.pid), memory_kb(ctl.pid)[1]

            sent += flood(junk, asking, self.lan.ip["ctl"], self.rng, spoil, valid)
            for _ in range(5):
                ask_once()
            time.sleep(0.5)
            answered = len(answers.got)
            print(f"requests sent: {sent + 25}, answered: {answered}")
            self.assertEqual(junk_replies.got, [])
            self.assertGreater(answered, 25)
            self.assertLessEqual(answered, sent + 25)
            records = [read_announcement(d) for d in answers.got]
            mac = records[0]["mac"]
            self.assertEqual(records, [dict(mine, mac=mac)] * answered)

            self.assertEqual(fds(ctl.pid), base_fds)
            memory = memory_kb(ctl.pid)[1]
            print(f"private memory before the flood: {base_memory} KiB, after: {memory} KiB")
            if not tav.SANITIZED:
                self.assertLessEqual(memory, base_memory + MEMORY_MARGIN_KB)
            self.assertEqual(ctl.out(), "")
            self.assertEqual(ctl.stop(), 0, ctl.out())

    def test_client_raises_one_event_for_a_flood_of_equal_announcements(self):
        cli = Discovery(self, self.lan, "cli", ["-c", "-i", "eth0"])
        record = {"ip": "10.77.0.250", "mac": "02:00:00:00:00:fa", "proto": "mqtt", "port": 1883}
        sock = self.socket()
        target = self.lan.ip["cli"]
        sock.sendto(announcement(record), (target, DISCOVERY_PORT))
        tav.wait_until(lambda: len(cli.events()) == 1, what="the first event")

        # Equal announcements in every form that passes the checks, and
        # requests, which a client ignores.
        def valid(rng):
            return rng.choice([announcement(record), announcement(record, version=7),
                               announcement(dict(reversed(list(record.items())))), request()])

        flood(sock, sock, target, self.rng, record, valid, rounds=1)
        time.sleep(0.3)
        base_fds, base_memory = fds(cli.pid), memory_kb(cli.pid)[1]
        flood(sock, sock, target, self.rng, record, valid)
        moved = dict(record, port=1884)
        sock.sendto(announcement(moved), (target, DISCOVERY_PORT))
        tav.wait_until(lambda: len(cli.events()) >= 2, what="the event of the new port")
        time.sleep(0.5)
        self.assertEqual(cli.events(), ["02:00:00:00:00:fa 10.77.0.250 1883 mqtt",
                                        "02:00:00:00:00:fa 10.77.0.250 1884 mqtt"])
        self.assertEqual(fds(cli.pid), base_fds)
        memory = memory_kb(cli.pid)[1]
        print(f"private memory before the flood: {base_memory} KiB, after: {memory} KiB")
        if not tav.SANITIZED:
            self.assertLessEqual(memory, base_memory + MEMORY_MARGIN_KB)
        self.assertEqual(cli.out(), "Failed to connect to ubus\n")
        self.assertEqual(cli.stop(), 0, cli.out())


if __name__ == "__main__":
    unittest.main()
