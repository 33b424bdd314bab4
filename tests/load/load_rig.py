"""The rig of the fault, load and leak tests: the real tavac and tavdis with
their fixed paths isolated, a device that publishes through the real broker,
a subscriber that counts what comes back, and readings of a daemon's
descriptors, memory and children from /proc.

tavac runs as the first process of a private PID and mount namespace whose
/usr/sbin (and so /sbin, a symlink to it on Debian) is an overlay with the
test's worker tavapi and a hotplug-call that records ACTION with shell
builtins only (it must run where forks are scarce). When the agent ends,
everything it started ends with it.

tavdis always detaches, so it runs without a PID namespace in a network
namespace of its own; the test process is made a subreaper, so that the
daemon stays its child and its exit status can be collected.

Leak runs: with a sanitized build the daemons' LeakSanitizer reports go to a
directory of the test (LeakReports); with the plain build a run under valgrind
(valgrind_argv) does the same job.
"""

import base64
import glob
import json
import os
import re
import signal
import socket
import struct
import subprocess
import zlib

import tav



# ---------------------------------------------------------------------------
# Readings of a process.

def fds(pid):
    """The open descriptor numbers of pid."""
    return sorted(int(n) for n in os.listdir(f"/proc/{pid}/fd"))


def memory_kb(pid):
    """(VmRSS, Private) in KiB; Private is the sum of Private_Clean and
    Private_Dirty from smaps_rollup."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                fields[parts[0][:-1]] = int(parts[1])
    private = fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)
    return fields.get("Rss", 0), private


def state(pid):
    """The one-letter process state, or None when pid is gone."""
    st = tav.proc_stat(pid)
    return st[0] if st else None


def ns_pid(pid):
    """pid as the innermost PID namespace of the process sees it."""
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^NSpid:(.*)$", f.read(), re.M).group(1).split()[-1])


def zombie_children(pid):
    return [c for c in tav.children(pid) if state(c) == "Z"]


def settled(reading, expected, timeout=10, what="reading"):
    """Waits until reading() gives expected; gives the last reading (the
    caller asserts on it, so that a failure shows the values)."""
    try:
        tav.wait_until(lambda: reading() == expected, timeout, interval=0.1, what=what)
    except AssertionError:
        pass
    return reading()


# ---------------------------------------------------------------------------
# Leak runs.

class LeakReports:
    """A directory for the sanitizers' reports of the programs one test
    runs. env() is what the programs need; reports() the text of every
    report written so far."""

    def __init__(self, test):
        self.dir = tav.tempdir(test, "tav-leaks-")
        os.chmod(self.dir, 0o777)

    def env(self):
        return {
            "ASAN_OPTIONS": f"log_path={self.dir}/asan:detect_leaks=1:abort_on_error=0:exitcode=66",
            "UBSAN_OPTIONS": f"log_path={self.dir}/ubsan:print_stacktrace=1:halt_on_error=1:"
                             "exitcode=67",
            "LSAN_OPTIONS": "exitcode=68",
        }

    def reports(self):
        out = []
        for path in sorted(glob.glob(os.path.join(self.dir, "*"))):
            with open(path, errors="replace") as f:
                out.append(f"--- {os.path.basename(path)}\n{f.read()}")
        return "\n".join(out)


VALGRIND_STATUS = 99


def valgrind_argv(log_dir, argv):
    """argv under memcheck: a definite or indirect leak, or any memory error,
    makes the exit status VALGRIND_STATUS; one log per process."""
    return ["valgrind", "--quiet", "--vgdb=no", "--leak-check=full",
            "--show-leak-kinds=definite,indirect", "--errors-for-leak-kinds=definite,indirect", f"--error-exitcode={VALGRIND_STATUS}",
            "--child-silent-after-fork=yes", f"--log-file={log_dir}/valgrind.%p"] + list(argv)


def valgrind_logs(log_dir):
    out = []
    for path in sorted(glob.glob(os.path.join(log_dir, "valgrind.*"))):
        with open(path, errors="replace") as f:
            text = f.read()
        if text.strip():
            out.append(f"--- {os.path.basename(path)}\n{text}")
    return "\n".join(out)


# ---------------------------------------------------------------------------
# The agent.

def hotplug_recorder(path, log):
    """A hotplug-call stand-in that appends "ARGS|ACTION" with builtins only."""
    return tav.write_script(path, f"printf '%s|%s\\n' \"$0 $*\" \"${{ACTION-<unset>}}\" >> '{log}'\n")


class Agent:
    """tavac -S -l level -i client_id -b 127.0.0.1 -p port in its namespace.

    worker: the body of the tavapi shell script. bus: a tav.Ubusd, or None
    for a bus that cannot be reached. wrap: a command put in front of tavac
    inside the namespace (prlimit, setpriv); valgrind: a directory for
    valgrind's logs (runs tavac under memcheck); env: added environment."""

    def __init__(self, test, port, worker, bus=None, level=3, client_id="ctl", wrap=(),
                 env=None, valgrind=None):
        sbin = tav.SbinOverlay(test, "tav-load-agent-")
        self.dir = sbin.dir
        # A dedicated user must reach the event log.
        os.chmod(self.dir, 0o755)
        tav.write_script(sbin.path("tavapi"), worker)
        events = os.path.join(self.dir, "events")
        os.makedirs(events)
        os.chmod(events, 0o777)
        self.hotplug_log = os.path.join(events, "hotplug.log")
        tav.write_file(self.hotplug_log, "", 0o666)
        hotplug_recorder(sbin.path("hotplug-call"), self.hotplug_log)

        argv = [tav.bin_path("tavac"), "-S", "-l", str(level), "-i", client_id, "-b", "127.0.0.1",
                "-p", str(port)]
        self.program = "tavac"
        if valgrind:
            argv = valgrind_argv(valgrind, argv)
            self.program = None
        full_env = {"UBUS_SOCKET": os.path.join(self.dir, "no-bus.sock")}
        if bus is not None:
            full_env.update(bus.env)
        full_env.update(env or {})
        self.proc = tav.Proc(tav.ns_argv(list(wrap) + argv, **sbin.ns()), extra_env=full_env)
        self._pid = None
        self.status = None
        test.addCleanup(self.close)

    def pid(self):
        """The agent's process id as the test sees it."""
        if self._pid is None:
            if self.program:
                self._pid = tav.find_descendant(self.proc.pid, self.program)
            else:
                # Under valgrind: the one process that the namespace's first
                # one became.
                self._pid = tav.wait_until(
                    lambda: next((c for c in tav.descendants(self.proc.pid)
                                  if (tav.comm(c) or "").startswith("memcheck")), None),
                    what="tavac under valgrind")
        return self._pid

    def out(self):
        return self.proc.text("out")

    def err(self):
        return self.proc.text("err")

    def wait_err(self, pattern, timeout=10, start=0):
        return self.proc.wait_for(pattern, timeout, stream="err", start=start)

    def count_err(self, pattern):
        return self.proc.count(pattern, stream="err")

    def wait_subscribed(self, start=0, timeout=15):
        """Waits for the three granted subscriptions after offset start of
        standard error; gives the offset after them."""
        m = self.wait_err(r"(?s)(subscribed \(mid: \d+\): 1.*?){3}", timeout, start)
        return m.end()

    def events(self):
        """ACTION of every hotplug-call run, in order."""
        with open(self.hotplug_log) as f:
            return [line.rsplit("|", 1)[1] for line in f.read().splitlines() if "|" in line]

    def exits(self):
        """[(pid, how, number)] of the worker exit lines so far."""
        return [(int(m.group(1)), m.group(2), int(m.group(3))) for m in re.finditer(
            r"tavapi \((\d+)\): (exit with|exit with signal|stop with signal) (\d+)\n", self.out())]

    def workers(self):
        """Worker processes now running under the agent."""
        return [c for c in tav.children(self.pid())
                if state(c) not in (None, "Z") and tav.comm(c) not in ("hotplug-call",)]

    def quiet_fds(self, timeout=10):
        """The agent's descriptors once it has no child left (workers and
        event processes finished and reaped)."""
        tav.wait_until(lambda: not tav.children(self.pid()), timeout, interval=0.1,
                       what=f"no children of the agent; have {tav.children(self.pid())}")
        return fds(self.pid())

    def stop(self, timeout=20):
        """SIGTERM to the agent; gives its exit status."""
        if self.status is None:
            os.kill(self.pid(), signal.SIGTERM)
            self.status = self.proc.wait(timeout)
        return self.status

    def close(self):
        self.proc.close(10)


# ---------------------------------------------------------------------------
# MQTT peers.

def publish(broker, topic, payloads, qos=1):
    """A device that publishes one message per payload (no newline inside)
    to topic through one connection, and waits for the acknowledgements."""
    p = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", str(qos),
                        "-t", topic, "-l"], input="".join(f"{x}\n" for x in payloads).encode(),
                       capture_output=True, timeout=60 * tav.SLACK)
    if p.returncode != 0:
        raise AssertionError(f"mosquitto_pub failed: {p.stderr!r}")


class Subscriber:
    """mosquitto_sub -v on filters; ready once a probe has come through."""

    PROBE = "_probe"

    def __init__(self, test, broker, *filters):
        self.proc = broker.sub(*filters)
        test.addCleanup(self.close)
        for f in filters:
            probe = f.rstrip("#") + self.PROBE
            tav.wait_until(lambda: broker.pub(probe, "probe") or probe in self.proc.text(),
                           interval=0.2, what=f"subscription to {f}")

    def lines(self, topic=None):
        """Payloads in arrival order (on topic only, when given); no probes."""
        out = []
        for line in self.proc.text().split("\n"):
            t, _, payload = line.partition(" ")
            if not t or t.endswith(self.PROBE) or (topic is not None and t != topic):
                continue
            out.append(payload)
        return out

    def count(self, topic):
        return self.proc.text().count(f"\n{topic} ") + self.proc.text().startswith(f"{topic} ")

    def close(self):
        self.proc.close()

    def wait_count(self, topic, n, timeout=10):
        tav.wait_until(lambda: self.count(topic) >= n, timeout, interval=0.1,
                       what=f"{n} messages on {topic}; have {self.count(topic)}")


# ---------------------------------------------------------------------------
# Network namespaces and tavdis.

_serial = [0]


def unique_tag(prefix):
    _serial[0] += 1
    return f"{prefix}{os.getpid() % 100000}x{_serial[0]}"


class Lan:
    """Two or more hosts, each with eth0 on one bridge; addresses 10.77.0.N."""

    def __init__(self, test, names):
        tag = unique_tag("tl")
        self.ns = {n: f"{tag}-{n}" for n in names}
        self.ip = {n: f"10.77.0.{i + 1}" for i, n in enumerate(names)}
        self.nets = tav.NetNamespaces(tag, [(self.ns[n], "eth0", self.ip[n] + "/24") for n in names])
        test.addCleanup(self.nets.close)

    def udp_socket(self, host, port=0):
        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"eth0")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.bind(("", port))
            return s

        return tav.in_netns(self.ns[host], make)


_subreaper = [False]


class Discovery:
    """A real tavdis with args in host of lan, with a recording
    /sbin/hotplug-call (one line per event: MAC IP PORT PROTO). bus: a
    tav.Ubusd or None. valgrind: a log directory (the daemon runs under
    memcheck). Stopped when the test ends."""

    def __init__(self, test, lan, host, args, bus=None, env=None, valgrind=None):
        if not _subreaper[0]:
            tav.become_subreaper()
            _subreaper[0] = True
        sbin = tav.SbinOverlay(test, "tav-load-dis-")
        self.dir = sbin.dir
        self.hotplug_log = os.path.join(self.dir, "hotplug.log")
        tav.write_script(sbin.path("hotplug-call"),
                         f"printf '%s %s %s %s\\n' \"$MAC\" \"$IP\" \"$PORT\" \"$PROTO\" "
                         f">> '{self.hotplug_log}'\n")
        argv = [tav.bin_path("tavdis")] + list(args)
        if valgrind:
            argv = valgrind_argv(valgrind, argv)
        full_env = dict(bus.env if bus else {"UBUS_SOCKET": os.path.join(self.dir, "no-bus.sock")})
        full_env.update(env or {})
        before = set(tav.children(os.getpid()))
        self.proc = tav.Proc(tav.ns_argv(argv, **sbin.ns(pid_ns=False, netns=lan.ns[host])),
                             extra_env=full_env)
        self.status = None
        self.pid = None
        test.addCleanup(self.close)
        test.assertEqual(self.proc.p.wait(15 * tav.SLACK), 0, self.proc.output())
        self.pid = self._find_daemon(before, self.proc.pid)
        tav.wait_until(lambda: _bound(self.pid), 15, what="the daemon's socket on port 32200")

    @staticmethod
    def _find_daemon(before, starter):
        # The starter (a session leader, started so) forks the first child,
        # which starts a session of its own and forks the daemon; both are
        # left to us. Until its setsid the first child still lives in the
        # starter's session, which it does not lead either: the daemon is
        # the one in a session that neither it nor the starter leads.
        def daemon():
            for c in tav.children(os.getpid()):
                if c in before or not _is_daemon_name(tav.comm(c)):
                    continue
                st = tav.proc_stat(c)
                if st is None:
                    continue
                if st[1] not in (c, starter):
                    return c
                if st[0] == "Z":
                    tav.reap(c, 0)
            return None

        return tav.wait_until(daemon, 15, what="tavdis daemon")

    def out(self):
        return self.proc.text("out")

    def events(self):
        if not os.path.exists(self.hotplug_log):
            return []
        with open(self.hotplug_log) as f:
            return f.read().splitlines()

    def stop(self, timeout=20):
        """SIGTERM; gives the exit status."""
        if self.status is None:
            os.kill(self.pid, signal.SIGTERM)
            self.status = tav.reap(self.pid, timeout)
        return self.status

    def close(self):
        if self.pid is not None and self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.status = tav.reap(self.pid, 10)
        self.proc.kill()
        for c in tav.children(os.getpid()):
            if state(c) == "Z" and _is_daemon_name(tav.comm(c)):
                tav.reap(c, 0)


def _bound(pid):
    """Whether pid's network namespace has a UDP socket on the discovery
    port (/proc/PID/net/udp shows the namespace of pid)."""
    try:
        with open(f"/proc/{pid}/net/udp") as f:
            return any(line.split()[1].endswith(f":{DISCOVERY_PORT:04X}")
                       for line in f.readlines()[1:])
    except OSError:
        return False


def _is_daemon_name(name):
    # tavdis itself, or memcheck's process when it runs under valgrind.
    return name is not None and (name == "tavdis" or name.startswith("memcheck"))


# ---------------------------------------------------------------------------
# Discovery datagrams as a peer on the LAN makes and reads them.

DISCOVERY_PORT = 32200
MAGIC = b"\xfe\xdc\xba\xff"


def header(kind, length, crc, version=1):
    return MAGIC + bytes([version, kind]) + struct.pack(">II", length, crc)


def request(version=1, tail=b""):
    """A request; tail: bytes after a header that says length 0."""
    return header(1, 0, 0, version) + tail


def announcement(record, version=1):
    """record: a dict (serialised as JSON) or a JSON text as it stands."""
    text = record if isinstance(record, str) else json.dumps(record)
    payload = base64.b64encode(text.encode())
    return header(2, len(payload), zlib.crc32(payload), version) + payload


def read_announcement(data):
    """The record of an announcement that passes a receiver's checks, or
    None."""
    if len(data) < 14 or data[:4] != MAGIC or data[5] != 2:
        return None
    length, crc = struct.unpack(">II", data[6:14])
    payload = data[14:14 + length]
    if length > len(data) - 14 or zlib.crc32(payload) != crc:
        return None
    try:
        record = json.loads(base64.b64decode(payload))
    except ValueError:
        return None
    return record if isinstance(record, dict) else None


def garbage(rng, record):
    """One datagram that every receiver must drop, whatever its mode. record:
    a complete announcement record to spoil."""
    good = announcement(record)
    kind = rng.randrange(11)
    if kind == 0:
        return bytes(rng.getrandbits(8) for _ in range(rng.randrange(1200)))
    if kind == 1:
        return request()[:rng.randrange(14)]
    if kind == 2:
        bad = bytearray(good)
        bad[rng.randrange(4)] ^= 1 << rng.randrange(8)
        return bytes(bad)
    if kind == 3:
        # A length past the end of the datagram, up to the largest there is.
        length = rng.choice([0xFFFFFFFF, 0x80000000, len(good) - 13, rng.randrange(len(good) - 13,
                                                                                  0xFFFFFFFF)])
        return good[:6] + struct.pack(">I", length) + good[10:]
    if kind == 4:
        bad = bytearray(good)
        bad[14 + rng.randrange(len(good) - 14)] ^= 1 << rng.randrange(8)
        return bytes(bad)
    if kind == 5:
        return announcement(rng.choice(["[1, 2]", '"text"', "42", "null", "{", "not json", ""]))
    if kind == 6:
        # A record that lacks one of its four members or holds null there.
        spoilt = dict(record)
        key = rng.choice(sorted(spoilt))
        if rng.randrange(2):
            del spoilt[key]
        else:
            spoilt[key] = None
        return announcement(spoilt)
    if kind == 7:
        # Texts that the stored profile could not hold exactly.
        spoilt = dict(record)
        spoilt[rng.choice(["ip", "mac", "proto"])] = "x" * rng.randrange(64, 200)
        return announcement(spoilt)
    if kind == 8:
        # Too long for the receive buffer: cut, it fails the length check.
        big = dict(record, filler="f" * rng.randrange(800, 3000))
        return announcement(big)
    if kind == 9:
        return bytes(14 + rng.randrange(100))  # zero magic
    # A header with an unknown type.
    return header(rng.choice([0, 3, 255]), 0, 0) + bytes(rng.randrange(20))
