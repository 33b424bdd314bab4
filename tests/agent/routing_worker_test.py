"""The worker protocol end to end: a message under "upload/" reaches the
worker through the real broker and the agent; each line the worker prints
comes back as one message."""

import os
import re
import time
import unittest

import tav
from aedes import broker_for_tests, require_test_broker
from routing_support import Agent, Messages, envelope

# Dispatches on the payload of the envelope: a case name, or "mark:NAME",
# which closes case NAME with the message "END".
PROTOCOL_WORKER = r"""
p=${2#*'"payload": "'}
p=${p%'" }'}
long() { head -c "$1" /dev/zero | tr '\0' "$2"; }
case "$p" in
mark:*) printf 'reply/%s\nEND\n' "${p#mark:}" ;;
two) printf 'reply/two\nA\nB\n' ;;
one) printf 'reply/one\n' ;;
nonl) printf 'reply/nonl\nA\nB' ;;
empty) printf 'reply/empty\n\nB\n' ;;
exact) printf 'reply/exact\n'; long 8191 x; printf '\nnext\n' ;;
over) printf 'reply/over\n'; long 8192 y; printf '\nnext\n' ;;
firstlong) long 9000 z; printf '\nreply/firstlong\nA\n' ;;
stderr) printf 'reply/stderr\n'; printf 'A\n' >&2; printf 'B\n'; printf 'C\n' >&2 ;;
killed) printf 'reply/killed\nA\nB\n'; kill -9 $$ ;;
slow) printf 'reply/slow\nA'; sleep 0.3; printf '\nB\n'; sleep 0.3; printf 'C\n' ;;
status) printf 'reply/status\nA\n'; exit 3 ;;
many) printf 'reply/many\n'; seq 1 3000 ;;
esac
"""

PROTOCOL_CASES = [
    # name, messages before END, how the worker ends
    ("two", [b"A", b"B"], ("exit with", 0)),
    ("one", [], ("exit with", 0)),
    ("nonl", [b"A"], ("exit with", 0)),
    ("empty", [b"", b"B"], ("exit with", 0)),
    ("exact", [b"x" * 8191, b"next"], ("exit with", 0)),
    ("over", [b"next"], ("exit with", 0)),
    ("firstlong", [b"A"], ("exit with", 0)),
    ("stderr", [b"A", b"B", b"C"], ("exit with", 0)),
    ("killed", [b"A", b"B"], ("exit with signal", 9)),
    ("slow", [b"A", b"B", b"C"], ("exit with", 0)),
    ("status", [b"A"], ("exit with", 3)),
    # Much output right before the exit: whatever order the exit and the last
    # reads come in, nothing is lost.
    ("many", [str(i).encode() for i in range(1, 3001)], ("exit with", 0)),
]


def setUpModule():
    require_test_broker()


class WorkerProtocol(unittest.TestCase):
    def setUp(self):
        self.broker = broker_for_tests()
        self.addCleanup(self.broker.close)

    def test_protocol_table(self):
        agent = Agent(self, self.broker.port, worker=PROTOCOL_WORKER)
        agent.wait_subscribed()
        msgs = Messages(self, self.broker, "reply/#")
        pid = agent.host_pid()
        fds_before = tav.fd_count(pid)
        exits = 0
        for name, expected, ending in PROTOCOL_CASES:
            with self.subTest(name):
                self.broker.pub("upload/case", name)
                exits += 1
                case_exit = agent.wait_exits(exits)[-1]
                self.broker.pub("upload/case", "mark:" + name)
                exits += 1
                agent.wait_exits(exits)
                msgs.wait_for(f"reply/{name}", b"END")
                self.assertEqual(msgs.on(f"reply/{name}"), expected + [b"END"])
                self.assertEqual(case_exit[1:], ending)
        self.assertEqual(tav.fd_count(pid), fds_before, "pipes of ended workers stay open")
        # Only the worker lines were published, nothing on other topics.
        self.assertEqual({t for t, _ in msgs.all()}, {f"reply/{n}" for n, _, _ in PROTOCOL_CASES})
        self.assertTrue(agent.proc.running())
        self.assertEqual(agent.stop(), 0)
        self.assertIn("recv 15 signal", agent.proc.text("err"))

    def test_missing_worker_publishes_nothing(self):
        agent = Agent(self, self.broker.port, worker=None)
        agent.wait_subscribed()
        msgs = Messages(self, self.broker, "#")
        for i in range(2):
            self.broker.pub("upload/x", f"m{i}")
            self.assertEqual(agent.wait_exits(i + 1)[-1][1:], ("exit with", 127))
        # A window for anything the agent might still publish.
        tav.wait_until(lambda: len(msgs.all()) >= 2, what="both uploads seen")
        import time
        time.sleep(1.0 * tav.SLACK)
        self.assertEqual([t for t, _ in msgs.all()], ["upload/x", "upload/x"])
        self.assertNotIn("failed execl", agent.proc.text("err"))
        self.assertTrue(agent.proc.running())


class Envelope(unittest.TestCase):
    def setUp(self):
        self.broker = broker_for_tests()
        self.addCleanup(self.broker.close)

    def test_worker_gets_mqtt_and_the_envelope(self):
        d = tav.tempdir(self)
        record = os.path.join(d, "last")
        worker = f"""
printf '%s|%s' "$1" "$2" > '{record}'
printf 'reply/env\\ndone\\n'
"""
        agent = Agent(self, self.broker.port, worker=worker)
        agent.wait_subscribed()
        cases = [
            ("plain", b"upload/dev1", b"hello"),
            ("quotes", b'upload/a"b', b'say "hi"'),
            ("solidus", b"rpc_rsp/x/y/z", b"a/b//c"),
            ("backslash", b"upload/back\\slash", b"c:\\dir\\"),
            ("non-ASCII", "upload/gr\u00fc\u00dfe/\u20ac".encode(), "caf\u00e9 \u2603".encode()),
            ("raw high bytes", b"upload/bin", b"\xff\xfe\x80"),
            ("control characters", b"upload/ctl", b"tab\there\r\x01\x1f"),
            ("embedded zero byte", b"upload/nul", b"before\0after"),
            ("zero byte first", b"upload/nul0", b"\0rest"),
            ("long payload", b"upload/long", b"L" * 5000),
        ]
        for i, (name, topic, payload) in enumerate(cases):
            with self.subTest(name):
                data = os.path.join(d, f"payload{i}")
                with open(data, "wb") as f:
                    f.write(payload)
                rc, _, err = tav.run(["mosquitto_pub", "-h", "127.0.0.1", "-p",
                                      str(self.broker.port), "-q", "1", "-t", topic, "-f", data])
                self.assertEqual(rc, 0, err)
                agent.wait_exits(i + 1)
                with open(record, "rb") as f:
                    self.assertEqual(f.read(), b"mqtt|" + envelope(topic, payload))

    def test_envelopes_too_long_for_an_argument_start_no_worker(self):
        d = tav.tempdir(self)
        agent = Agent(self, self.broker.port, worker="""
printf 'reply/size\\n%s\\n' "${#2}"
""")
        agent.wait_subscribed()
        msgs = Messages(self, self.broker, "reply/#")
        frame = len(envelope(b"upload/x", b""))
        longest = 32 * os.sysconf("SC_PAGESIZE") - 1
        cases = [
            # payload, envelope bytes, whether a worker gets it
            (b"a" * (longest - frame), longest, True),
            (b"a" * (longest - frame + 1), longest + 1, False),
            (b"a" * 140000, 140000 + frame, False),
            (b"/" * 70000, 140000 + frame, False),
            (b"small", 5 + frame, True),
        ]
        exits = 0
        for i, (payload, size, runs) in enumerate(cases):
            with self.subTest(size=size, runs=runs):
                data = os.path.join(d, f"payload{i}")
                with open(data, "wb") as f:
                    f.write(payload)
                rc, _, err = tav.run(["mosquitto_pub", "-h", "127.0.0.1", "-p",
                                      str(self.broker.port), "-q", "1", "-t", "upload/x",
                                      "-f", data])
                self.assertEqual(rc, 0, err)
                if runs:
                    exits += 1
                    self.assertEqual(agent.wait_exits(exits)[-1][1:], ("exit with", 0))
                    msgs.wait_for("reply/size", str(size).encode())
                else:
                    agent.proc.wait_for(
                        rf"envelope of upload/x too large for a worker \({size} bytes, "
                        rf"at most {longest}\)", stream="err")
        self.assertEqual(len(agent.exits()), 2, "no worker for the refused envelopes")
        self.assertEqual(msgs.on("reply/size"), [str(longest).encode(), str(5 + frame).encode()])


class Concurrency(unittest.TestCase):
    def test_three_messages_run_three_workers_at_once(self):
        broker = broker_for_tests()
        self.addCleanup(broker.close)
        d = tav.tempdir(self)
        tries = int(200 * tav.SLACK)
        worker = f"""
p=${{2#*'"payload": "'}}
p=${{p%'" }}'}}
touch '{d}/started.'"$p"
i=0
while [ $i -lt {tries} ]; do
  n=$(ls '{d}' | grep -c '^started\\.')
  [ "$n" -ge 3 ] && break
  sleep 0.05
  i=$((i + 1))
done
printf 'reply/conc/%s\\nsaw %s\\nfrom %s\\n' "$p" "$n" "$p"
"""
        agent = Agent(self, broker.port, worker=worker)
        agent.wait_subscribed()
        msgs = Messages(self, broker, "reply/#")
        p = tav.Proc(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                      "-t", "upload/conc", "-l"], stdin=__import__("subprocess").PIPE)
        p.p.stdin.write(b"a\nb\nc\n")
        p.p.stdin.close()
        self.assertEqual(p.wait(), 0)
        agent.wait_exits(3, timeout=20)
        msgs.wait(lambda m: len(m) >= 6, what="six replies")
        for name in "abc":
            self.assertEqual(msgs.on(f"reply/conc/{name}"), [b"saw 3", b"from " + name.encode()])


# Lists the process's own descriptors as "ls -l" shows them, one a line,
# after a line for the topic (a worker) or into the log (an event process).
# The exec keeps every descriptor that was inherited.
LIST_FDS = "exec ls -l /proc/self/fd"


def descriptors(lines):
    """{number: target} of the ls -l lines, without ls's own directory."""
    out = {}
    for line in lines:
        m = re.search(r" (\d+) -> (.*)$", line)
        if m and not re.fullmatch(r"/proc/\d+/fd", m.group(2)):
            out[int(m.group(1))] = m.group(2)
    return out


class ChildDescriptors(unittest.TestCase):
    def test_workers_and_event_processes_hold_only_0_1_2(self):
        broker = broker_for_tests()
        self.addCleanup(broker.close)
        ubusd = tav.Ubusd()
        self.addCleanup(ubusd.close)
        # Connected, on the bus, with a worker running alongside: the broker
        # socket, the library's socket pair, the bus socket and the other
        # worker's pipe are all open in the agent.
        agent = Agent(self, broker.port, ubusd=ubusd,
                      worker="case $2 in *sleep*) sleep 2 ;; *mark*) printf 'reply/mark\\nEND\\n'; "
                             "exit ;; esac\nprintf 'reply/fds\\n'; " + LIST_FDS + "\n",
                      hotplug=LIST_FDS + " >> {log}\n")
        agent.wait_subscribed()
        ubusd.wait_object("tavac")
        msgs = Messages(self, broker, "reply/#")
        broker.pub("upload/a", "sleep")
        broker.pub("upload/b", "list")
        agent.wait_exits(1)
        # Published after every line of the listing, which ended first.
        broker.pub("upload/c", "mark")
        msgs.wait_for("reply/mark", b"END")
        self.assertGreater(tav.fd_count(agent.host_pid()), 6)
        worker = descriptors(p.decode() for p in msgs.on("reply/fds"))
        self.assertEqual(sorted(worker), [0, 1, 2], worker)
        self.assertEqual(len(set(worker.values())), 1, "0, 1 and 2 are the one pipe")
        tav.wait_until(lambda: os.path.exists(agent.hotplug_log), what="the online event")
        tav.wait_until(lambda: descriptors(open(agent.hotplug_log).read().split("\n")),
                       what="the event's listing")
        event = descriptors(open(agent.hotplug_log).read().split("\n"))
        self.assertEqual(sorted(event), [0, 1, 2], event)
        agent.wait_exits(3)
        self.assertEqual(agent.stop(), 0)


class Lifetime(unittest.TestCase):
    def setUp(self):
        self.broker = broker_for_tests()
        self.addCleanup(self.broker.close)

    def test_a_retained_message_reaches_a_worker_on_subscription(self):
        self.broker.pub("upload/kept", "retained before the agent came", extra=["-r"])
        # Listening first: the reply may come before a later subscription.
        msgs = Messages(self, self.broker, "reply/#")
        agent = Agent(self, self.broker.port, worker="printf 'reply/got\\n%s\\n' \"$2\"\n")
        msgs.wait_for("reply/got", envelope(b"upload/kept", b"retained before the agent came"))
        self.assertEqual(agent.wait_exits(1)[0][1:], ("exit with", 0))

    # SIGTERM: no more messages are taken; the running workers get until
    # the drain's limit (4 s) to end and have their lines published, and
    # are never signalled; one that runs on past it is left running and
    # counted in the stop line.
    def test_sigterm_waits_for_running_workers_without_signalling_them(self):
        # The long worker outlives the agent, so it comes back to this
        # process to be reaped.
        tav.become_subreaper()
        d = tav.tempdir(self)
        record = os.path.join(d, "record")
        agent = Agent(self, self.broker.port, pid_ns=False, worker=f"""
trap 'echo "signalled $$" >> {record}' TERM HUP INT QUIT USR1 USR2
echo "started $$" >> {record}
case "$2" in *long*) t=7 ;; *) t=1.5 ;; esac
printf 'reply/running\n%s\n' "$$"
sleep $t
printf '%s done\n' "$$"
echo "ended $$" >> {record}
""")
        agent.wait_subscribed()
        msgs = Messages(self, self.broker, "reply/#")
        for payload in ("short-0", "short-1", "long"):
            self.broker.pub("upload/x", payload)
        msgs.wait(lambda m: len([t for t, _ in m if t == "reply/running"]) == 3,
                  what="three workers running")
        pids = [int(p) for p in msgs.on("reply/running")]
        start = time.monotonic()
        self.assertEqual(agent.stop(), 0)
        took = time.monotonic() - start
        # A bound people rely on: procd sends SIGKILL 5 s after SIGTERM.
        self.assertLess(took, 5.0)
        self.assertGreater(took, 1.0)
        ended = [p for p in pids if f"{p} done".encode() in msgs.on("reply/running")]
        self.assertEqual(len(ended), 2, msgs.on("reply/running"))
        self.assertRegex(agent.proc.text("err"), r"stop: 1 workers still running, 0 messages not started")
        # The agent reaped the two that ended; the third comes back here.
        self.assertEqual([tav.reap(p, timeout=10) for p in pids if p not in ended], [0])
        with open(record) as f:
            lines = f.read().split("\n")
        self.assertEqual(sorted(lines),
                         sorted([""] + [f"started {p}" for p in pids]
                                + [f"ended {p}" for p in pids]))


if __name__ == "__main__":
    unittest.main()
