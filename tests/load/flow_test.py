"""Flow control of the agent against a real broker with the package's
settings: a burst of 5,000 QoS 1 messages under the descriptor limit a
service gets by default (1,024), a worker that never stops printing, alone
and beside a burst (both bursts also against a broker with mosquitto's
default number of messages in flight, which sends thousands ahead),
workers that hang while a backlog waits, and the worker limit setting.

What a user relies on is asserted with the bounds the agent promises:
every message answered and nothing lost (against the broker that sends
ahead: every message the agent does not count as dropped), the bus object
answering within 100 ms (200 ms under a chatty worker) while the agent is
busy, the first reply within 100 ms of the first message, bounded memory.
The runs also give their figures (run_burst, run_chatty,
run_chatty_beside_burst), so that a measurement can put another build of
tavac through the same runs."""

import os
import re
import signal
import subprocess
import threading
import time
import unittest

import tav
from bus_pipeline import BusConnection
from load_rig import Agent, Subscriber, publish, settled, zombie_children

BURST = 5000
KEEPALIVE_S = 30
NOFILE = 1024
MIB = 1024

# A burst has stalled when no reply came for this long. The agent answers
# a message within milliseconds, in every build; this is shorter than the
# 20 s between the reads it makes while its wait queue is full, so that a
# burst that moves only on those reads counts as stalled at its first pause.
STALL_S = 15

# mosquitto's own setting of QoS 1 messages in flight to a client, which
# the package's file leaves alone (the agent asks for its own limit with
# MQTT v5). Of two lines of one setting mosquitto 2.0 keeps the last, so
# these, written after the package's lines, override them.
BROKER_DEFAULT_IN_FLIGHT = "max_inflight_messages 20"
# mosquitto with every setting at its default: 20 in flight, and at most
# 1,000 messages queued for a client, beyond which it drops a burst's QoS 1
# messages itself.
BROKER_DEFAULTS = "\n".join(["max_inflight_messages 20", "max_queued_messages 1000",
                             "max_queued_bytes 0", "set_tcp_nodelay false"])

# The worker's payload as $p.
PAYLOAD = r"""
p=${2#*'"payload": "'}
p=${p%'" }'}
"""

# Two replies per message, both carrying its payload.
BURST_REPLY = r"""printf 'reply/burst\n%s.1\n%s.2\n' "$p" "$p"
"""
BURST_WORKER = PAYLOAD + BURST_REPLY

# Numbered lines as fast as the pipe takes them, until it is killed.
CHATTY_WORKER = r"""printf 't/forever\n'
exec seq 1 1000000000
"""

# The message "chatty" starts the chatty worker, every other one is
# answered as in a burst.
MIXED_WORKER = PAYLOAD + f"""
case "$p" in
chatty) {CHATTY_WORKER} ;;
*) {BURST_REPLY} ;;
esac
"""


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(rf"^{field}:\s+(\d+) kB", f.read(), re.M).group(1))


# What a bus call may take on top of the agent's answer: each call starts
# the ubus client, which alone took up to 170 ms while the whole suite ran
# in parallel. The agent's own bounds (100 ms during a burst, 200 ms beside
# a chatty worker) keep this margin in the tests; a starved loop (0.9 to
# 1.8 s before the flow control) fails them all the same.
CLIENT_MARGIN_S = 0.3


class InfoProbe:
    """Calls "ubus call tavac info" every period seconds from a thread of its
    own until stopped; keeps how long each call took and what it answered."""

    def __init__(self, bus, period=0.1):
        self.bus = bus
        self.period = period
        self.times = []
        self.failures = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            start = time.monotonic()
            rc, replies = self.bus.call("tavac", "info")
            took = time.monotonic() - start
            self.times.append(took)
            if rc != 0 or not isinstance(replies, list) or replies[0].get("status") != "connected":
                self.failures.append((rc, replies))
            self._stop.wait(max(0.0, self.period - took))

    def stop(self):
        self._stop.set()
        self._thread.join(30)
        return self.times


class StampedSubscriber:
    """mosquitto_sub on filters, each line with the time of its arrival:
    (seconds, topic, payload). QoS 0 by default: the broker passes every
    message on as it comes instead of one at a time, so that the arrival
    times are the broker's and not the subscriber's pace."""

    def __init__(self, test, broker, filters, qos=0):
        argv = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", str(qos),
                "-F", "%U %t %p"]
        for f in filters:
            argv += ["-t", f]
        self.proc = tav.Proc(argv)
        test.addCleanup(self.proc.close)
        # Not under a topic the agent takes.
        probe = filters[-1].rstrip("#") + "_probe"
        tav.wait_until(lambda: broker.pub(probe, "probe") or probe in self.proc.text(),
                       interval=0.2, what=f"subscription to {filters[-1]}")

    def lines(self):
        out = []
        for line in self.proc.text().split("\n"):
            parts = line.split(" ", 2)
            if len(parts) < 2 or parts[1].endswith("_probe"):
                continue
            out.append((float(parts[0]), parts[1], parts[2] if len(parts) > 2 else ""))
        return out


def figures(r):
    """The figures of a run, without its objects and lists."""
    return {k: v for k, v in r.items() if isinstance(v, (int, float, type(None)))}


def start_agent(test, worker, wrap=(), env=None, broker_conf=""):
    """A broker with the package's settings and then broker_conf, a bus and
    the agent with worker, subscribed and on the bus: (broker, bus, agent)."""
    broker = tav.Broker(extra_conf=broker_conf)
    test.addCleanup(broker.close)
    bus = tav.Ubusd()
    test.addCleanup(bus.close)
    agent = Agent(test, broker.port, worker, bus=bus, wrap=wrap, env=env)
    agent.wait_subscribed()
    bus.wait_object("tavac")
    return broker, bus, agent


def wait_progress(count, want, start, timeout=180):
    """Waits until count() reaches want, for at most timeout seconds, and
    gives up sooner once STALL_S pass without count() growing. Gives the
    seconds from start (a time.monotonic() before the burst) to the last
    growth when it gave up on a stall, else None."""
    last = time.monotonic()
    seen = count()
    while seen < want:
        now = time.monotonic()
        if now - last > STALL_S:
            return round(last - start, 1)
        if now - start > timeout * tav.SLACK:
            return None
        time.sleep(0.2)
        n = count()
        if n > seen:
            seen, last = n, time.monotonic()
    return None


def dropped(agent):
    """Messages the agent dropped for want of room in its wait queue."""
    return agent.count_err(r"wait queue full")


def run_burst(test, wrap=("prlimit", f"--nofile={NOFILE}"), env=None, count=BURST, broker_conf=""):
    """Publishes count messages at once to an agent with BURST_WORKER and
    gives its figures once every reply is in, or is known never to come
    (the agent logged the message as dropped), or the replies stalled (as
    they do when the broker drops messages itself)."""
    broker, bus, agent = start_agent(test, BURST_WORKER, wrap, env, broker_conf)
    seen = StampedSubscriber(test, broker, ["upload/#", "reply/#"])
    pid = agent.pid()
    time.sleep(0.5)
    idle_kb = status_kb(pid, "VmRSS")

    payloads = [f"m{i:05d}" for i in range(count)]
    probe = InfoProbe(bus)
    start = time.monotonic()
    publish(broker, "upload/dev", payloads)
    stalled_after_s = wait_progress(
        lambda: seen.proc.text().count(" reply/burst ") + 2 * dropped(agent), 2 * count, start)
    times = probe.stop()
    lines = seen.lines()
    uploads = [t for t, topic, _ in lines if topic.startswith("upload/")]
    replies = [(t, p) for t, topic, p in lines if topic == "reply/burst"]
    return {
        "agent": agent,
        "broker": broker,
        "bus": bus,
        "pid": pid,
        "payloads": payloads,
        "replies": [p for _, p in replies],
        "answered": len(replies),
        "dropped": dropped(agent),
        "stalled_after_s": stalled_after_s,
        "first_reply_s": (replies[0][0] - uploads[0]) if replies and uploads else None,
        "burst_s": (replies[-1][0] - uploads[0]) if replies and uploads else None,
        "info_max_s": max(times) if times else None,
        "info_calls": len(times),
        "info_failures": probe.failures,
        "idle_kb": idle_kb,
        "peak_kb": status_kb(pid, "VmHWM"),
    }


def chatty_subscriber(test, broker):
    """The chatty worker's lines, at QoS 0: the broker passes them on as
    they come, so that the subscriber's own acknowledgements do not set the
    pace."""
    sub = tav.Proc(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "0",
                    "-t", "t/forever", "-t", "t/_probe"])
    test.addCleanup(sub.close)
    tav.wait_until(lambda: broker.pub("t/_probe", "probe") or "probe" in sub.text(),
                   interval=0.2, what="subscription to t/forever")
    return sub


def first_gap(numbers):
    """Where numbers stop counting 1, 2, 3, ...: (index, what came), or
    None."""
    for i, n in enumerate(numbers):
        if n != str(i + 1):
            return i, numbers[i:i + 3]
    return None


def end_chatty(agent, sub):
    """Kills the agent's workers, waits for their exits and for what they
    wrote before (it still goes out); gives the numbers sub received."""
    before = len(agent.exits())
    workers = agent.workers()
    for w in workers:
        os.kill(w, signal.SIGKILL)
    try:
        tav.wait_until(lambda: len(agent.exits()) >= before + len(workers), 30,
                       what="the workers' exits")
    except AssertionError:
        pass  # the figures tell
    time.sleep(2)
    return [n for n in sub.text().split("\n")[:-1] if n != "probe"]


def run_chatty(test, seconds=30):
    """Runs CHATTY_WORKER for seconds; gives the agent's resident memory
    (idle and highest sample), the bus call times and the numbers a
    subscriber received."""
    broker, bus, agent = start_agent(test, CHATTY_WORKER)
    sub = chatty_subscriber(test, broker)
    time.sleep(1)
    pid = agent.pid()
    idle_kb = status_kb(pid, "VmRSS")
    probe = InfoProbe(bus)
    broker.pub("upload/chatty", "go")
    rss = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        rss.append(status_kb(pid, "VmRSS"))
        time.sleep(0.1)
    times = probe.stop()
    numbers = end_chatty(agent, sub)
    return {
        "agent": agent,
        "idle_kb": idle_kb,
        "max_kb": max(rss),
        "info_max_s": max(times) if times else None,
        "info_failures": probe.failures,
        "numbers": numbers,
    }


def run_chatty_beside_burst(test, count=2000, broker_conf=""):
    """Starts the chatty worker of MIXED_WORKER, and once its lines flow
    publishes count messages at once; gives the burst's replies, the bus
    call times throughout and the numbers a subscriber received."""
    broker, bus, agent = start_agent(test, MIXED_WORKER, broker_conf=broker_conf)
    sub = chatty_subscriber(test, broker)
    replies = Subscriber(test, broker, "reply/#")
    probe = InfoProbe(bus)
    broker.pub("upload/dev", "chatty")
    tav.wait_until(lambda: sub.text().count("\n") > 1000, what="the chatty worker's lines")
    payloads = [f"b{i:04d}" for i in range(count)]
    start = time.monotonic()
    lines_before = sub.text().count("\n")
    publish(broker, "upload/dev", payloads)
    stalled_after_s = wait_progress(lambda: replies.count("reply/burst"), 2 * count, start, 60)
    burst_s = time.monotonic() - start
    lines_during = sub.text().count("\n") - lines_before
    times = probe.stop()
    got = replies.lines("reply/burst")
    numbers = end_chatty(agent, sub)
    return {
        "agent": agent,
        "payloads": payloads,
        "replies": got,
        "answered": len(got),
        "dropped": dropped(agent),
        "stalled_after_s": stalled_after_s,
        "burst_s": None if stalled_after_s is not None else round(burst_s, 1),
        "info_max_s": max(times) if times else None,
        "info_calls": len(times),
        "info_failures": probe.failures,
        "numbers": numbers,
        "lines": len(numbers),
        "lines_during_burst": lines_during,
    }


class Burst(unittest.TestCase):
    """A burst at the descriptor limit, against the package's broker
    settings (which leave the broker's in-flight setting at mosquitto's
    default of 20) and against a broker with every setting at mosquitto's
    default: the agent asks the broker (MQTT v5 Receive Maximum) to send it
    no more than its read gate holds, so it drops nothing and answers every
    message the broker passes on. The stock broker drops what its queue of
    1,000 cannot hold itself; that count (the burst less what reached the
    agent) is reported, and its log says so."""

    def check_burst(self, broker_conf, broker_drops=False):
        r = run_burst(self, broker_conf=broker_conf)
        agent = r["agent"]
        got = r["replies"]
        rc, stats = r["bus"].call("tavac", "stats")
        self.assertEqual((rc, stats[0]["queue_dropped"]), (0, 0))
        received = stats[0]["received_upload"]
        if broker_drops:
            print(f"broker dropped {BURST - received} of {BURST} (its queue limit)")
            if received < BURST:
                self.assertRegex(r["broker"].log(), r"Outgoing messages are being dropped")
        else:
            self.assertEqual(received, BURST)
        lost = BURST - received
        self.assertEqual(len(got), 2 * (BURST - lost), (figures(r), agent.err()[-2000:]))
        answered = sorted({p.rsplit(".", 1)[0] for p in got})
        self.assertEqual(sorted(got), sorted(f"{p}.{n}" for p in answered for n in (1, 2)))
        self.assertLessEqual(set(answered), set(r["payloads"]))
        exits = agent.exits()
        self.assertEqual(len(exits), BURST - lost)
        self.assertEqual({(how, n) for _, how, n in exits}, {("exit with", 0)})
        self.assertNotRegex(agent.err(), r"pipe failed|fork tavapi_process failed|dropped")
        if not broker_drops:
            self.assertIsNone(r["stalled_after_s"], figures(r))
        self.assertEqual(settled(lambda: zombie_children(r["pid"]), [], what="no zombie"), [])

        # What a user relies on while the agent is busy; sanitized builds
        # run slower, so the bounds stretch with them.
        self.assertEqual(r["info_failures"], [])
        self.assertGreater(r["info_calls"], 5)
        self.assertLess(r["info_max_s"], (0.1 + CLIENT_MARGIN_S) * tav.SLACK, figures(r))
        self.assertLess(r["first_reply_s"], 0.1 * tav.SLACK, figures(r))
        if not tav.SANITIZED:
            # The sanitizers' own bookkeeping would be counted too.
            self.assertLessEqual(r["peak_kb"] - r["idle_kb"], 2 * MIB, figures(r))
        self.assertEqual(agent.stop(), 0)

    def test_5000_messages_at_the_descriptor_limit(self):
        self.check_burst("")

    def test_5000_messages_against_a_broker_with_every_default(self):
        self.check_burst(BROKER_DEFAULTS, broker_drops=True)


class PublicationsBesideABurst(unittest.TestCase):
    """2,000 "pub" calls pipelined on one bus connection while a burst of
    1,000 uploads comes in: bus publications share the publish window and
    wait in a bounded outbox of their own, so they never close the read
    gate. Every call is answered (0, or 11 when the outbox was full, counted
    in stats), every accepted one reaches the devices, and every upload is
    answered within 2 s of the burst's end."""

    CALLS = 2000
    UPLOADS = 1000

    def test_pipelined_calls_during_a_burst(self):
        broker, bus, agent = start_agent(self, BURST_WORKER)
        seen = StampedSubscriber(self, broker, ["upload/#", "reply/#", "rpc/#"])
        conn = BusConnection(bus.sock)
        self.addCleanup(conn.close)
        tavac = conn.lookup("tavac")
        payloads = [f"u{i:04d}" for i in range(self.UPLOADS)]
        sender = threading.Thread(target=publish, args=(broker, "upload/dev", payloads))
        sender.start()
        calls = [{"id": f"d{i:04d}", "msg": f"m{i:04d}"} for i in range(self.CALLS)]
        statuses = conn.pipelined(tavac, "pub", calls)
        sender.join(60)
        self.assertEqual(len(statuses), self.CALLS)
        self.assertLessEqual(set(statuses), {0, 11})
        accepted = statuses.count(0)
        count = lambda topic: sum(1 for _, t, _ in seen.lines() if t.startswith(topic))
        tav.wait_until(lambda: count("reply/") >= 2 * self.UPLOADS, 30 * tav.SLACK,
                       what="every upload's replies")
        tav.wait_until(lambda: count("rpc/") >= accepted, 30 * tav.SLACK,
                       what="every accepted publication")
        lines = seen.lines()
        burst_end = max(t for t, topic, _ in lines if topic.startswith("upload/"))
        last_reply = max(t for t, topic, _ in lines if topic.startswith("reply/"))
        self.assertLess(last_reply - burst_end, 2.0 * tav.SLACK, (burst_end, last_reply))
        published = [p for _, t, p in lines if t.startswith("rpc/")]
        self.assertEqual(published, [c["msg"] for c, st in zip(calls, statuses) if st == 0])
        rc, stats = bus.call("tavac", "stats")
        self.assertEqual(rc, 0)
        self.assertEqual(stats[0]["pub_refused"], self.CALLS - accepted)
        self.assertEqual(stats[0]["queue_dropped"], 0)
        print(f"{accepted} of {self.CALLS} calls accepted, last reply "
              f"{last_reply - burst_end:.2f} s after the burst")
        self.assertEqual(agent.stop(), 0)


class Chatty(unittest.TestCase):
    """A worker that never stops printing, alone and while a burst comes in
    for other workers: neither may hold up the other, the bus object or the
    session. Also against a broker with mosquitto's default of 20 messages
    in flight to a client (the package's queue limits still), where the
    acknowledgements of the agent's own publications come behind whatever
    the broker has sent ahead: mosquitto 2.0.11 holds to 20 only for a
    client that acknowledges nothing; while a burst arrives, one
    acknowledgement can let up to 20 more go (in a 5,000 burst to the agent,
    4,525 stood unacknowledged at once)."""

    def test_a_worker_that_never_stops_printing(self):
        r = run_chatty(self)
        agent = r["agent"]
        if not tav.SANITIZED:
            # AddressSanitizer holds freed memory back in its quarantine.
            self.assertLessEqual(r["max_kb"] - r["idle_kb"], 16 * MIB, figures(r))
        self.assertEqual(r["info_failures"], [])
        self.assertLess(r["info_max_s"], (0.2 + CLIENT_MARGIN_S) * tav.SLACK, figures(r))
        numbers = r["numbers"]
        # Thousands of lines went out while it ran, in order and without a gap.
        self.assertGreater(len(numbers), 10000)
        self.assertIsNone(first_gap(numbers), len(numbers))
        self.assertEqual(agent.stop(), 0)

    def check_chatty_beside_burst(self, broker_conf):
        r = run_chatty_beside_burst(self, broker_conf=broker_conf)
        agent = r["agent"]
        got = r["replies"]
        self.assertEqual(len(got), 2 * len(r["payloads"]), (figures(r), agent.err()[-2000:]))
        self.assertEqual(sorted(got), sorted(f"{p}.{n}" for p in r["payloads"] for n in (1, 2)))
        self.assertNotRegex(agent.err(), r"dropped")
        self.assertEqual(r["info_failures"], [])
        self.assertLess(r["info_max_s"], (0.2 + CLIENT_MARGIN_S) * tav.SLACK, figures(r))
        # The chatty worker went on while the burst was answered.
        self.assertGreater(r["lines_during_burst"], 0, figures(r))
        numbers = r["numbers"]
        self.assertIsNone(first_gap(numbers), len(numbers))
        self.assertEqual(agent.stop(), 0)

    def test_beside_a_burst(self):
        self.check_chatty_beside_burst("")

    def test_beside_a_burst_with_the_brokers_default_in_flight(self):
        self.check_chatty_beside_burst(BROKER_DEFAULT_IN_FLIGHT)


class HungWorkers(unittest.TestCase):
    """One worker at a time (TAVAC_MAX_WORKERS=1) and it hangs: the agent
    reads its read-ahead and no further, the backlog stays at the broker, and
    the session stays up for longer than twice its keepalive, with the bus
    object still answering. Once the worker is gone, every message is
    handled in the order it arrived."""

    WORKER = PAYLOAD + r"""
case "$p" in
hang) exec sleep 600 ;;
*) printf 'reply/queue\n%s\n' "$p" ;;
esac
"""
    BACKLOG = 800
    # Longer than twice the keepalive: the library would have ended the
    # session after that long without a read.
    HOLD_S = 2 * KEEPALIVE_S + 10

    def test_hanging_workers_keep_the_session_and_the_order(self):
        broker = tav.Broker()
        self.addCleanup(broker.close)
        bus = tav.Ubusd()
        self.addCleanup(bus.close)
        agent = Agent(self, broker.port, self.WORKER, bus=bus, env={"TAVAC_MAX_WORKERS": "1"})
        agent.wait_subscribed()
        bus.wait_object("tavac")
        got = Subscriber(self, broker, "reply/#")

        publish(broker, "upload/dev", ["hang"])
        tav.wait_until(lambda: len(agent.workers()) == 1, what="the hanging worker")
        payloads = [f"q{i:04d}" for i in range(self.BACKLOG)]
        publish(broker, "upload/dev", payloads)

        end = time.monotonic() + self.HOLD_S
        while time.monotonic() < end:
            rc, replies = bus.call("tavac", "info")
            self.assertEqual((rc, replies[0]["status"]), (0, "connected"), agent.err()[-2000:])
            time.sleep(1)
        self.assertNotIn("disconnect from mqtt server", agent.err())
        # The backlog stays at the broker: the agent has read no more than
        # its read-ahead past the hanging worker.
        rc, replies = bus.call("tavac", "stats")
        self.assertEqual((rc, replies[0]["queue_max"]), (0, 4))
        self.assertEqual(len(agent.workers()), 1)
        self.assertEqual(got.lines("reply/queue"), [])

        for w in agent.workers():
            os.kill(w, signal.SIGKILL)
        got.wait_count("reply/queue", self.BACKLOG, timeout=60)
        self.assertEqual(got.lines("reply/queue"), payloads)
        self.assertNotRegex(agent.err(), r"dropped")
        self.assertNotRegex(broker.log(), r"ctl.*(timeout|exceeded)")
        self.assertEqual(agent.stop(), 0)


class WorkerLimit(unittest.TestCase):
    WORKER = PAYLOAD + r"""
sleep 0.3
printf 'reply/limit\n%s\n' "$p"
"""

    def test_the_setting_bounds_the_workers_in_flight(self):
        for value, limit, refused in (("3", 3, False), ("0", 32, True)):
            with self.subTest(value=value):
                broker = tav.Broker()
                self.addCleanup(broker.close)
                agent = Agent(self, broker.port, self.WORKER, env={"TAVAC_MAX_WORKERS": value})
                agent.wait_subscribed()
                got = Subscriber(self, broker, "reply/#")
                count = limit + 4
                publish(broker, "upload/dev", [f"w{i}" for i in range(count)])
                peak = 0
                while got.count("reply/limit") < count:
                    peak = max(peak, len(agent.workers()))
                    self.assertLessEqual(peak, limit)
                    time.sleep(0.02)
                self.assertEqual(peak, limit)
                self.assertEqual(bool(re.search(r"TAVAC_MAX_WORKERS 0 refused", agent.err())),
                                 refused)
                self.assertEqual(agent.stop(), 0)
                broker.close()


if __name__ == "__main__":
    unittest.main()
