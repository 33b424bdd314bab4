"""The agent tavac under test: run with its fixed paths inside a private
mount and PID namespace whose /usr/sbin is an overlay holding the test's
worker tavapi and a recording hotplug-call (on Debian /sbin is /usr/sbin).
Nothing is written to the machine's own /usr/sbin."""

import os
import re
import signal
import subprocess
import socket
import threading

import tav

WORKER_PATH = "/usr/sbin/tavapi"
HOTPLUG_PATH = "/sbin/hotplug-call"
PROBE = "_probe"


def whiteout(path):
    """An overlay whiteout: hides the lower file of that name."""
    os.mknod(path, 0o600 | 0o020000, os.makedev(0, 0))


class Agent:
    """tavac -S -l level -i client_id -b 127.0.0.1 -p port. worker: the body
    of the worker shell script, or None for no worker. hotplug: record the
    dispatcher's runs into self.hotplug_log, or no dispatcher at all, or the
    body of a dispatcher script of the test's own ({log} in it stands for
    self.hotplug_log). Without pid_ns the agent's children outlive it (the
    test must reap them)."""

    def __init__(self, test, port, ubusd=None, worker=None, hotplug=True, client_id="ctl",
                 level=4, extra_env=None, host="127.0.0.1", pid_ns=True):
        sbin = tav.SbinOverlay(test, "tav-agent-")
        self.dir = sbin.dir
        self.upper = sbin.upper
        self.hotplug_log = os.path.join(self.dir, "hotplug.log")
        if worker is not None:
            tav.write_script(sbin.path("tavapi"), worker)
        elif os.path.exists(WORKER_PATH):
            whiteout(sbin.path("tavapi"))
        if isinstance(hotplug, str):
            tav.write_script(sbin.path("hotplug-call"), hotplug.replace("{log}", self.hotplug_log))
        elif hotplug:
            tav.recorder_script(sbin.path("hotplug-call"), self.hotplug_log)
        elif os.path.exists(HOTPLUG_PATH):
            whiteout(sbin.path("hotplug-call"))
        argv = [tav.bin_path("tavac"), "-S", "-l", str(level), "-i", client_id, "-b", host,
                "-p", str(port)]
        env = dict(extra_env or {})
        # Without a bus daemon of its own the agent must not find another one.
        env["UBUS_SOCKET"] = os.path.join(self.dir, "no-bus.sock")
        if ubusd is not None:
            env.update(ubusd.env)
        self.proc = tav.NsProc("tavac", argv, ns=sbin.ns(pid_ns=pid_ns), extra_env=env)
        # Without a PID namespace the launcher becomes the agent itself.
        self._pid = None if pid_ns else self.proc.pid
        test.addCleanup(self.stop)

    def host_pid(self):
        """The agent's process id as seen from the test."""
        if self._pid is None:
            self._pid = self.proc.target()
        return self._pid

    def stop(self):
        """SIGTERM to the agent itself (the namespace's launcher does not pass
        it on); gives the exit status. Its end ends the namespace."""
        if self.proc.running() and self._pid is None:
            try:
                self.host_pid()
            except AssertionError:
                pass
        if self.proc.running() and self._pid is not None:
            try:
                os.kill(self._pid, signal.SIGTERM)
            except OSError:
                pass
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            # The launcher's own ending, as a plain process's.
            return tav.Proc.terminate(self.proc, 5)

    def wait_subscribed(self, count=3, timeout=10):
        """Waits for the broker's answers to the agent's subscriptions."""
        self.proc.wait_for(r"(?s)(subscribed \(mid: \d+\): 1.*){%d}" % count, timeout,
                           stream="err")

    def exits(self):
        """(pid, how, number) of every worker exit line so far."""
        return [(int(m.group(1)), m.group(2), int(m.group(3))) for m in re.finditer(
            r"tavapi \((\d+)\): (exit with|exit with signal|stop with signal) (\d+)\n",
            self.proc.text())]

    def wait_exits(self, n, timeout=10):
        tav.wait_until(lambda: len(self.exits()) >= n, timeout,
                       what=f"{n} worker exits; output:\n{self.proc.output()}")
        return self.exits()


class Messages:
    """mosquitto_sub on the filters, each message read back byte for byte."""

    def __init__(self, test, broker, *filters):
        self.proc = broker.sub(*filters, extra=["-F", "%t %l %x"])
        test.addCleanup(self.proc.kill)
        # Ready once a probe on each filter comes through (the broker's log
        # reaches its pipe only in blocks).
        for f in filters:
            probe = f.rstrip("#") + PROBE
            tav.wait_until(lambda: broker.pub(probe, "probe") or probe in self.proc.text(),
                           interval=0.2, what=f"subscription to {f}")

    def all(self):
        """(topic, payload) of every message but the probes, in order."""
        out = []
        for line in self.proc.text().split("\n"):
            m = re.match(r"^(.*) (\d+) ([0-9a-f]*)$", line)
            if m:
                payload = bytes.fromhex(m.group(3))
                assert len(payload) == int(m.group(2)), line
                if not m.group(1).endswith(PROBE):
                    out.append((m.group(1), payload))
        return out

    def on(self, topic):
        return [p for t, p in self.all() if t == topic]

    def wait(self, predicate, timeout=10, what="messages"):
        return tav.wait_until(lambda: predicate(self.all()), timeout,
                              what=f"{what}; got {self.all()!r}")

    def wait_for(self, topic, payload, timeout=10):
        return self.wait(lambda msgs: (topic, payload) in msgs, timeout,
                         what=f"{payload!r} on {topic}")


def json_c_string(data):
    """A text as json-c's default serialisation writes it (bytes in, bytes
    out): the solidus escaped too, other bytes from 0x20 on unchanged."""
    out = bytearray(b'"')
    names = {0x08: b"\\b", 0x09: b"\\t", 0x0a: b"\\n", 0x0c: b"\\f", 0x0d: b"\\r",
             0x22: b'\\"', 0x5c: b"\\\\", 0x2f: b"\\/"}
    for c in data:
        if c in names:
            out += names[c]
        elif c < 0x20:
            out += b"\\u%04x" % c
        else:
            out.append(c)
    return bytes(out + b'"')


def envelope(topic, payload):
    payload = payload.split(b"\0", 1)[0]
    return b"{ \"topic\": " + json_c_string(topic) + b", \"payload\": " + \
        json_c_string(payload) + b" }"


class SilentListener:
    """A TCP listener that accepts and never answers: an MQTT broker that
    leaves a client in connecting. A subclass answers through serve(conn),
    which the accepting thread calls for each connection."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self._stop = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self._stop:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            self.conns.append(c)
            self.serve(c)

    def serve(self, conn):
        pass

    def close(self):
        self._stop = True
        self.thread.join(2)
        for c in self.conns:
            c.close()
        self.sock.close()
