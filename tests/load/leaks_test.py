"""A long run of each daemon, with everything that allocates and frees on the
way, ended by SIGTERM and checked for leaks: LeakSanitizer in the sanitized
build (a leak gives a report and a non-zero exit status), memcheck in the
plain build (a shorter run; a definite or indirect leak, or any memory
error, gives valgrind's error status and a log).

tavac: reconnects to a broker that dies, workers of every kind, offline
notices, every bus method, a bus daemon that dies. tavdis: a controller
flooded with requests and garbage, a client that hears many controllers and
raises an event for each, bus calls, a bus daemon that dies."""

import random
import time
import unittest

import tav
from load_rig import (DISCOVERY_PORT, VALGRIND_STATUS, Agent, Discovery, Lan, LeakReports,
                      Subscriber, announcement, garbage, publish, request, valgrind_logs)

# Long enough to pass through every path many times; shorter under memcheck,
# which runs the daemon some twenty times slower.
PHASES = 4 if tav.SANITIZED else 2
MESSAGES = 60 if tav.SANITIZED else 20

WORKER = r"""
p=${2#*'"payload": "'}
p=${p%'" }'}
case "$p" in
two*) printf 'reply/leak\n%s\nsecond\n' "$p" ;;
nonl*) printf 'reply/leak\n%s' "$p" ;;
over*) printf 'reply/leak\n'; head -c 9000 /dev/zero | tr '\0' o; printf '\n%s\n' "$p" ;;
first*) head -c 9000 /dev/zero | tr '\0' f; printf '\nreply/leak\n%s\n' "$p" ;;
err*) printf 'reply/leak\n%s\n' "$p" >&2 ;;
status*) printf 'reply/leak\n%s\n' "$p"; exit 3 ;;
kill*) printf 'reply/leak\n%s\n' "$p"; kill -9 $$ ;;
none*) ;;
*) printf 'reply/leak\n%s\n' "$p" ;;
esac
"""
KINDS = ["two", "nonl", "over", "first", "err", "status", "kill", "none", "plain"]
SILENT = ("nonl", "none")


class LeakRun(unittest.TestCase):
    """Either sanitizer reports or valgrind logs, in one directory."""

    def setUp(self):
        self.reports = LeakReports(self)
        if tav.SANITIZED:
            self.env, self.valgrind = self.reports.env(), None
        else:
            self.env, self.valgrind = {}, self.reports.dir
        self.slow = 1 if tav.SANITIZED else 8

    def found(self):
        return valgrind_logs(self.reports.dir) if self.valgrind else self.reports.reports()

    def assert_clean_end(self, status, output):
        found = self.found()
        self.assertNotEqual(status, VALGRIND_STATUS, found)
        self.assertEqual(status, 0, output[-3000:] + found)
        self.assertEqual(found, "")


class AgentLeaks(LeakRun):
    def test_long_run_of_tavac(self):
        broker = tav.Broker()
        self.addCleanup(broker.close)
        bus = tav.Ubusd()
        self.addCleanup(bus.close)
        agent = Agent(self, broker.port, WORKER, bus=bus, env=self.env, valgrind=self.valgrind,
                      level=4)
        agent.pid()
        offset = agent.wait_subscribed(timeout=15 * self.slow)
        bus.wait_object("tavac", timeout=10 * self.slow)

        def call(method, args=None):
            rc, out = bus.call("tavac", method, args)
            self.assertEqual(rc, 0, (method, args, out, bus.proc.running(), bus.proc.output()))
            return out

        for phase in range(PHASES):
            with self.subTest(phase=phase):
                replies = Subscriber(self, broker, "reply/#")
                payloads = [f"{KINDS[i % len(KINDS)]}-{phase}-{i}" for i in range(MESSAGES)]
                publish(broker, "upload/dev", payloads[: MESSAGES // 2])
                publish(broker, "rpc_rsp/dev", payloads[MESSAGES // 2:])
                for i in range(12):
                    call("update_client", {"id": f"dev{i}", "info": f"i{phase}"})
                    call("update_client", {"id": f"device-with-a-long-id-{i}", "info": "x" * i})
                call("get_client")
                call("del_client", {"id": "dev3"})
                call("del_client", {"id": "device-with-a-long-id-4"})
                publish(broker, "offline/dev5", ["gone"])
                publish(broker, "offline/device-with-a-long-id-6", ["gone"])
                call("pub", {"id": "dev1", "msg": "to one"})
                call("pub", {"id": "d" * 300, "msg": "to a long id"})
                call("pub_group", {"group": "g", "msg": "to all"})
                call("log", {"level": 4 if phase % 2 else 3})
                call("info")
                expected = sorted([p for p in payloads if not p.startswith(SILENT)]
                                  + ["second"] * sum(p.startswith("two") for p in payloads))
                tav.wait_until(lambda: len(replies.lines("reply/leak")) >= len(expected),
                               30 * self.slow, what="the replies of the phase")
                self.assertEqual(sorted(replies.lines("reply/leak")), expected)
                tav.wait_until(lambda: len(agent.exits()) >= MESSAGES * (phase + 1),
                               20 * self.slow, what="the exits of the phase")
                replies.close()

                if phase == 1:
                    mark = len(agent.err())
                    bus.kill()
                    time.sleep(2.5)
                    bus.start()
                    agent.wait_err(r"reconnected to ubus", start=mark, timeout=10 * self.slow)
                    bus.wait_object("tavac", timeout=10 * self.slow)
                broker.kill()
                lost = agent.wait_err(r"disconnect from mqtt server, ", start=offset,
                                      timeout=10 * self.slow).end()
                broker.start()
                offset = agent.wait_subscribed(start=lost, timeout=20 * self.slow)

        events = ["online", "offline"] * PHASES + ["online"]
        tav.wait_until(lambda: agent.events() == events, 10 * self.slow,
                       what=f"the events {events}; have {agent.events()}")
        agent.quiet_fds(timeout=10 * self.slow)
        self.assert_clean_end(agent.stop(timeout=60 * self.slow), agent.err())


class DiscoveryLeaks(LeakRun):
    def test_long_run_of_tavdis(self):
        lan = Lan(self, ["ctl", "cli", "dev"])
        rng = random.Random(7)
        bus = tav.Ubusd()
        self.addCleanup(bus.close)
        ctl = Discovery(self, lan, "ctl", ["-i", "eth0", "-p", "1883", "-P", "mqtt"], bus=bus,
                        env=self.env, valgrind=self.valgrind)
        cli = Discovery(self, lan, "cli", ["-c", "-i", "eth0"], bus=bus, env=self.env,
                        valgrind=self.valgrind)
        bus.wait_object("tavdis", timeout=10 * self.slow)
        # The controller's own announcement, or an answer to the client's
        # first request, raises the first event.
        tav.wait_until(lambda: cli.events(), 20 * self.slow, what="the first event")
        sock = lan.udp_socket("dev")
        self.addCleanup(sock.close)
        record = {"ip": "10.77.0.200", "mac": "02:00:00:00:00:c8", "proto": "mqtt", "port": 1}
        per_phase = 40 if tav.SANITIZED else 10
        for phase in range(PHASES):
            with self.subTest(phase=phase):
                for i in range(per_phase * 10):
                    sock.sendto(garbage(rng, record), (lan.ip[rng.choice(["ctl", "cli"])],
                                                       DISCOVERY_PORT))
                    if i % 10 == 0:
                        sock.sendto(request(), (lan.ip["ctl"], DISCOVERY_PORT))
                # Controllers that differ from the stored one: events for
                # them, one at a time, the last one for the last controller
                # (events for controllers superseded while one runs are
                # coalesced).
                before = len(cli.events())
                for i in range(per_phase):
                    sock.sendto(announcement(dict(record, port=phase * 1000 + i + 2)),
                                (lan.ip["cli"], DISCOVERY_PORT))
                    time.sleep(0.01 * self.slow)
                last = f" {phase * 1000 + per_phase + 1} mqtt"
                tav.wait_until(lambda: any(e.endswith(last) for e in cli.events()[before:]),
                               20 * self.slow, what=f"the last event of phase {phase}")
                self.assertEqual(bus.ubus("call", "tavdis", "send")[0], 0)
                self.assertEqual(bus.ubus("call", "tavdis", "request")[0], 0)
                marks = len(ctl.out()), len(cli.out())
                bus.kill()
                time.sleep(2.5 if phase % 2 else 0)
                bus.start()
                ctl.proc.wait_for(r"reconnected to ubus", start=marks[0], timeout=10 * self.slow)
                cli.proc.wait_for(r"reconnected to ubus", start=marks[1], timeout=10 * self.slow)
                bus.wait_object("tavdis", timeout=10 * self.slow)
        time.sleep(1)
        self.assert_clean_end(ctl.stop(timeout=60 * self.slow), ctl.out())
        self.assert_clean_end(cli.stop(timeout=60 * self.slow), cli.out())


if __name__ == "__main__":
    unittest.main()
