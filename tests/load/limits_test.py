"""Resource limits that make the agent's own pipe and fork calls fail for
real: with no descriptor left (RLIMIT_NOFILE lowered on the running agent)
a worker cannot get its pipe; as a user of its own with RLIMIT_NPROC 2 (root
would not be held by that limit) neither a second worker nor an event
process can be forked. Each failure gives its message, the agent goes on,
and once the limit is lifted it works as before."""

import errno
import os
import re
import signal
import subprocess
import unittest

import tav
from load_rig import Agent, LeakReports, Subscriber, fds, ns_pid, publish, settled

WORKER = r"""
p=${2#*'"payload": "'}
p=${p%'" }'}
case "$p" in
hang) exec sleep 600 ;;
*) printf 'reply/limits\n%s\n' "$p" ;;
esac
"""


def nofile_limits(pid):
    with open(f"/proc/{pid}/limits") as f:
        m = re.search(r"^Max open files\s+(\d+)\s+(\d+)", f.read(), re.M)
    return int(m.group(1)), int(m.group(2))


def lowest_free(numbers):
    n = 0
    while n in numbers:
        n += 1
    return n


def set_nofile(pid, soft, hard):
    subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={soft}:{hard}"], check=True)


def unused_uid():
    """A user id that no process has, so that RLIMIT_NPROC counts only the
    agent and its children."""
    taken = set()
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/status") as f:
                    taken.update(int(x) for x in re.search(r"^Uid:(.*)$", f.read(), re.M)
                                 .group(1).split())
            except (OSError, AttributeError):
                pass
    uid = 61000 + os.getpid() % 4000
    while uid in taken:
        uid += 1
    return uid


class Limits(unittest.TestCase):
    def setUp(self):
        self.broker = tav.Broker()
        self.addCleanup(self.broker.close)
        self.bus = tav.Ubusd()
        self.addCleanup(self.bus.close)
        self.reports = LeakReports(self)

    def info(self):
        rc, replies = self.bus.call("tavac", "info")
        self.assertEqual(rc, 0, replies)
        return replies[0]["status"]

    def test_no_descriptor_left_for_a_pipe(self):
        agent = Agent(self, self.broker.port, WORKER, bus=self.bus, env=self.reports.env())
        agent.wait_subscribed()
        self.bus.wait_object("tavac")
        got = Subscriber(self, self.broker, "reply/#")
        pid = agent.pid()
        base = agent.quiet_fds()
        soft, hard = nofile_limits(pid)

        # With the limit at the lowest free number no descriptor can be made.
        set_nofile(pid, lowest_free(fds(pid)), hard)
        publish(self.broker, "upload/dev", ["first"])
        agent.wait_err(r"pipe failed for \(24\)")
        self.assertEqual(self.info(), "connected")
        # A lost broker cannot be reached again while no socket can be made,
        # and the agent keeps trying.
        self.broker.kill()
        lost = agent.wait_err(r"disconnect from mqtt server, ").end()
        set_nofile(pid, lowest_free(fds(pid)), hard)
        self.broker.start()
        no_socket = "try reconnect to mqtt server, " + re.escape(tav.strerror(errno.EMFILE))
        first = agent.wait_err(no_socket, start=lost, timeout=15).end()
        tried = agent.wait_err(no_socket, start=first, timeout=15).end()
        self.assertNotIn("reconnect to mqtt server ok", agent.err()[lost:])
        self.assertEqual(self.info(), "disconnected")

        set_nofile(pid, soft, hard)
        agent.wait_subscribed(start=tried, timeout=20)
        got = Subscriber(self, self.broker, "reply/#")
        publish(self.broker, "upload/dev", ["second"])
        tav.wait_until(lambda: got.lines("reply/limits") == ["second"], what="the reply to second")
        self.assertEqual(agent.quiet_fds(), base)
        self.assertEqual(agent.count_err(r"pipe failed for"), 1)
        self.assertEqual(agent.stop(), 0, agent.err()[-2000:])
        self.assertEqual(self.reports.reports(), "")

    def test_no_process_left_for_a_worker_or_an_event(self):
        uid = unused_uid()
        # The bus socket is open to everyone; its directory must be too.
        os.chmod(self.bus.dir, 0o755)
        wrap = ["prlimit", "--nproc=2:2", "--", "setpriv", f"--reuid={uid}", f"--regid={uid}",
                "--clear-groups", "--"]
        agent = Agent(self, self.broker.port, WORKER, bus=self.bus, wrap=wrap,
                      env=self.reports.env())
        agent.wait_subscribed()
        self.bus.wait_object("tavac")
        got = Subscriber(self, self.broker, "reply/#")
        pid = agent.pid()
        self.assertEqual(os.stat(f"/proc/{pid}").st_uid, uid)
        tav.wait_until(lambda: agent.events() == ["online"], what="the online event")
        agent.quiet_fds()

        # The agent and one worker are all that the limit allows.
        publish(self.broker, "upload/dev", ["hang"])
        tav.wait_until(lambda: len(agent.workers()) == 1, what="the hanging worker")
        publish(self.broker, "upload/dev", ["refused"])
        agent.wait_err(r"fork tavapi_process failed for")
        self.broker.kill()
        agent.wait_err(r"tavac hotplug fork failed!")
        self.assertEqual(self.info(), "disconnected")

        hung = agent.workers()[0]
        inside = ns_pid(hung)
        os.kill(hung, signal.SIGKILL)
        tav.wait_until(lambda: (inside, "exit with signal", 9) in agent.exits(),
                       what="the hanging worker's exit")
        mark = len(agent.err())
        self.broker.start()
        agent.wait_subscribed(start=mark, timeout=20)
        tav.wait_until(lambda: agent.events() == ["online", "online"], what="online again")
        agent.quiet_fds()
        got = Subscriber(self, self.broker, "reply/#")
        publish(self.broker, "upload/dev", ["after"])
        tav.wait_until(lambda: got.lines("reply/limits") == ["after"], what="the reply to after")

        self.assertEqual(agent.count_err(r"fork tavapi_process failed for"), 1)
        self.assertEqual(agent.count_err(r"tavac hotplug fork failed!"), 1)
        self.assertEqual(len(agent.exits()), 2)
        self.assertEqual(settled(lambda: tav.children(pid), [], what="no children"), [])
        self.assertEqual(agent.stop(), 0, agent.err()[-2000:])
        self.assertEqual(self.reports.reports(), "")


if __name__ == "__main__":
    unittest.main()
