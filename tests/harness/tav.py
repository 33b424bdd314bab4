"""Shared pieces of the system tests: processes with captured output, a real
mosquitto broker, the host bus daemon and client, private namespaces with
overlays for the fixed paths, and recording stand-ins for outside programs.

Every server a test starts is stopped by the test (use the context managers
or addCleanup); nothing may outlive a test.
"""

import atexit
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

SOURCE_DIR = os.environ.get(
    "TAV_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BIN_DIR = os.environ.get("TAV_BIN_DIR", os.path.join(SOURCE_DIR, "build", "bin"))
SANITIZED = os.environ.get("TAV_SANITIZE", "0").upper() in ("1", "ON", "TRUE", "YES")
# Sanitized binaries start and run slower: stretch the waits, never the
# periods that a test measures.
SLACK = 3.0 if SANITIZED else 1.0


# The bus daemon and client the tests use: the host ones of BIN_DIR, or
# OpenWrt's own when TAV_BUS_PREFIX names where scripts/openwrt-libs.sh
# built them (PREFIX/sbin/ubusd, PREFIX/bin/ubus). The programs under test
# then come from a build against OpenWrt's libraries (TAV_BIN_DIR).
BUS_PREFIX = os.environ.get("TAV_BUS_PREFIX") or None


def bin_path(name):
    return os.path.join(BIN_DIR, name)


def bus_path(name):
    """ubusd or ubus: the host one, or OpenWrt's under TAV_BUS_PREFIX."""
    if BUS_PREFIX is None:
        return bin_path(name)
    return os.path.join(BUS_PREFIX, "sbin" if name == "ubusd" else "bin", name)


# Where OpenWrt's libubus finds the bus: fixed when it is built (it reads no
# UBUS_SOCKET, which only the host stand-in honours).
DEVICE_BUS_DIR = "/var/run/ubus"


def device_bus_argv(argv, sock):
    """An argv that runs argv in a private mount namespace where the device's
    bus socket, DEVICE_BUS_DIR/ubus.sock, is sock: the test's bus directory
    mounted there when sock is a ubus.sock in a directory, else an empty
    directory with a link to sock (none or a stale one: no bus)."""
    os.makedirs(DEVICE_BUS_DIR, exist_ok=True)
    if os.path.basename(sock) == "ubus.sock" and os.path.isdir(os.path.dirname(sock)):
        script = f'mount --bind "$0" {DEVICE_BUS_DIR} || exit 99\n'
        arg = os.path.dirname(sock)
    else:
        script = (f"mount -t tmpfs tmpfs {DEVICE_BUS_DIR} || exit 99\n"
                  f'ln -s "$0" {DEVICE_BUS_DIR}/ubus.sock || exit 99\n')
        arg = sock
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            script + 'exec "$@"\n', arg] + list(argv)


def c_library_text(*args):
    """What the C library of the programs under test says (build/tests/
    libc_text, built with them): "strerror", ERRNO... gives each error's
    text; "getopt", NAME, OPTSTRING, ARG... gives getopt's diagnostics for
    that command line. glibc's and musl's wordings differ."""
    build = os.environ.get("TAV_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
    p = subprocess.run([os.path.join(build, "tests", "libc_text")] + [str(a) for a in args],
                       capture_output=True, text=True, timeout=10, check=True)
    return p.stdout if args[0] == "strerror" else p.stderr


def strerror(err):
    """The C library's text for errno err, as a program prints it."""
    return c_library_text("strerror", err).rstrip("\n")


def free_port():
    """A TCP/UDP port on loopback that nobody uses right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Scratch directories made without a test to own them; removed when the
# process ends.
_scratch = []
atexit.register(lambda: [shutil.rmtree(d, True) for d in _scratch])


def tempdir(test=None, prefix="tav-"):
    """A fresh directory, removed when the test ends (when a test is given),
    else when the process ends."""
    d = tempfile.mkdtemp(prefix=prefix)
    if test is not None:
        test.addCleanup(shutil.rmtree, d, True)
    else:
        _scratch.append(d)
    return d


def write_file(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w" if isinstance(text, str) else "wb") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def write_script(path, body):
    """An executable shell script; body is the text after the #! line."""
    return write_file(path, "#!/bin/sh\n" + body, 0o755)


def recorder_script(path, log):
    """A stand-in that appends one line per run: its arguments, each in
    brackets, then the environment, then "--"; it exits 0."""
    return write_script(path, f"""{{
  printf 'ARGS:'
  for a in "$0" "$@"; do printf ' [%s]' "$a"; done
  printf '\\n'
  env | sort
  echo --
}} >> '{log}'
""")


def read_records(log):
    """Runs recorded by recorder_script: a list of (args, env dict)."""
    if not os.path.exists(log):
        return []
    out = []
    args, env = None, {}
    with open(log, errors="replace") as f:
        for line in f.read().split("\n"):
            if line.startswith("ARGS:"):
                args, env = re.findall(r"\[(.*?)\]", line), {}
            elif line == "--" and args is not None:
                out.append((args, env))
                args = None
            elif args is not None and "=" in line:
                k, v = line.split("=", 1)
                env[k] = v
    return out


def wait_until(predicate, timeout=10, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout * SLACK
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class Proc:
    """A process whose standard output and error are captured with arrival
    times. Output is bytes internally; the text views decode as latin-1 so
    that every byte stays one character."""

    def __init__(self, argv, env=None, extra_env=None, cwd=None, stdin=subprocess.DEVNULL,
                 merge_stderr=False, start_new_session=True):
        full_env = dict(os.environ if env is None else env)
        if extra_env:
            full_env.update(extra_env)
        self.argv = list(argv)
        # A program given a bus socket, on OpenWrt's bus: it finds the bus
        # at the device's path.
        given = dict(env or {}, **(extra_env or {}))
        if BUS_PREFIX is not None and "UBUS_SOCKET" in given:
            self.argv = device_bus_argv(self.argv, given["UBUS_SOCKET"])
        self._lock = threading.Condition()
        self._data = {"out": bytearray(), "err": bytearray()}
        self._chunks = {"out": [], "err": []}
        self.p = subprocess.Popen(
            self.argv, env=full_env, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if merge_stderr else subprocess.PIPE,
            start_new_session=start_new_session)
        self.pid = self.p.pid
        self._threads = [threading.Thread(target=self._pump, args=(self.p.stdout, "out"), daemon=True)]
        if not merge_stderr:
            self._threads.append(
                threading.Thread(target=self._pump, args=(self.p.stderr, "err"), daemon=True))
        for t in self._threads:
            t.start()

    def _pump(self, pipe, name):
        fd = pipe.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self._lock:
                if not chunk:
                    self._chunks[name].append((time.monotonic(), None))
                    self._lock.notify_all()
                    break
                self._chunks[name].append((time.monotonic(), len(self._data[name])))
                self._data[name] += chunk
                self._lock.notify_all()
        pipe.close()

    def bytes(self, stream="out"):
        with self._lock:
            return bytes(self._data[stream])

    def text(self, stream="out"):
        return self.bytes(stream).decode("latin-1")

    def output(self):
        return f"stdout:\n{self.text('out')}\nstderr:\n{self.text('err')}"

    def wait_for(self, pattern, timeout=10, stream="out", start=0):
        """Waits until the regex matches the stream's text from offset start;
        gives the match. Fails with the captured output on time-out."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout * SLACK
        with self._lock:
            while True:
                m = rx.search(self._data[stream].decode("latin-1"), start)
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"timed out waiting for {pattern!r} on std{stream} of {self.argv}\n"
                        + self._unlocked_output())
                self._lock.wait(min(left, 0.2))

    def _unlocked_output(self):
        return (f"stdout:\n{self._data['out'].decode('latin-1')}\n"
                f"stderr:\n{self._data['err'].decode('latin-1')}")

    def count(self, pattern, stream="out"):
        return len(re.findall(pattern, self.text(stream)))

    def times_of(self, pattern, stream="out"):
        """Arrival time (monotonic) of the chunk in which each match begins."""
        with self._lock:
            text = self._data[stream].decode("latin-1")
            chunks = [c for c in self._chunks[stream] if c[1] is not None]
        times = []
        for m in re.finditer(pattern, text):
            t = None
            for when, offset in chunks:
                if offset <= m.start():
                    t = when
                else:
                    break
            times.append(t)
        return times

    def running(self):
        return self.p.poll() is None

    def wait(self, timeout=10):
        """Waits for the exit and for all output; gives the exit status
        (negative: killed by that signal)."""
        rc = self.p.wait(timeout * SLACK)
        for t in self._threads:
            t.join(timeout * SLACK)
        return rc

    def signal(self, sig):
        if self.running():
            os.kill(self.pid, sig)

    def terminate(self, timeout=10):
        """SIGTERM, then SIGKILL when it does not end; gives the status."""
        if self.running():
            self.p.send_signal(signal.SIGTERM)
        try:
            return self.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return self.wait(5)

    def kill(self):
        if self.running():
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except OSError:
                self.p.kill()

    def __enter__(self):
        return self

    def close(self, timeout=5):
        """SIGKILL to the process group, then waits up to timeout for the end
        and the output; for clean-ups, so nothing it raises gets through."""
        self.kill()
        try:
            self.wait(timeout)
        except Exception:
            pass

    def __exit__(self, *exc):
        self.close()


def catches_sigterm(pid):
    """Whether process pid has a handler of its own for SIGTERM in place."""
    try:
        with open(f"/proc/{pid}/status") as f:
            caught = next(int(l.split()[1], 16) for l in f if l.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return False
    return caught & (1 << (signal.SIGTERM - 1))


def sigterms_lost_at_start(test, argv, env, runs):
    """Starts argv runs times, sends SIGTERM the moment its handler is in
    place, and gives how many runs did not end with status 0 in time. Each
    run's standard error must stay empty."""
    lost = 0
    for _ in range(runs):
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 10 * SLACK
            while not catches_sigterm(proc.pid):
                test.assertIsNone(proc.poll(), "ended before its handler was in place")
                test.assertLess(time.monotonic(), deadline, "no SIGTERM handler")
            os.kill(proc.pid, signal.SIGTERM)
            try:
                test.assertEqual(proc.wait(5 * SLACK), 0)
            except subprocess.TimeoutExpired:
                lost += 1
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            err = proc.stderr.read()
            proc.stderr.close()
        test.assertEqual(err, b"")
    return lost


def run(argv, timeout=30, **kw):
    """Runs a command to its end: (status, stdout bytes, stderr bytes)."""
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout * SLACK, **kw)
    return p.returncode, p.stdout, p.stderr


# ---------------------------------------------------------------------------
# Child bookkeeping for daemons that detach.

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Makes this test process the reaper of orphaned descendants, so that a
    daemon that double-forks stays our descendant and its exit status can be
    collected with reap()."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def reap(pid, timeout=10):
    """Waits for our child pid to end; gives its exit status (negative for a
    signal), or None on time-out."""
    deadline = time.monotonic() + timeout * SLACK
    while True:
        try:
            got, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if got == pid:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            return None
        time.sleep(0.02)


def children(pid):
    """Direct children of pid."""
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return out


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        for c in children(todo.pop()):
            out.append(c)
            todo.append(c)
    return out


def exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None


def find_descendant(pid, name, timeout=10):
    """The first descendant of pid that runs the program name."""
    return wait_until(lambda: next((c for c in descendants(pid) if exe_name(c) == name), None),
                      timeout, what=f"process {name} under {pid}")


def comm(pid):
    """The command name of pid (/proc/PID/comm), or None when it is gone."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def proc_stat(pid):
    """(state, session) of pid from /proc/PID/stat, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[3])


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# ---------------------------------------------------------------------------
# Namespaces.

def ns_argv(argv, overlays=None, pid_ns=True, netns=None, work=None, syslog=None, tmpfs=(),
            private_net=False):
    """An argv that runs argv in a private mount namespace (and a private PID
    namespace unless pid_ns is False), with each overlay {target: upper_dir}
    mounted over its target, so that programs with fixed paths find the
    test's stand-ins there while the machine's own directories stay as they
    are. tmpfs: directories that get a fresh empty tmpfs (a private /tmp, say).
    syslog: a SyslogSink whose socket becomes /dev/log inside. With netns,
    the whole runs in that network namespace; with private_net, in a network
    namespace of its own (only a loopback that is down), for runs that must
    reach nothing. When the first process of a PID namespace ends, every
    process in it ends."""
    script = ""
    work = work or tempdir(prefix="tav-ovl-")
    overlays = dict(overlays or {})
    if syslog is not None:
        devup = os.path.join(work, "dev-upper")
        os.makedirs(devup, exist_ok=True)
        open(os.path.join(devup, "log"), "w").close()
        overlays["/dev"] = devup
    for i, (target, upper) in enumerate(overlays.items()):
        wdir = os.path.join(work, f"w{i}")
        os.makedirs(wdir, exist_ok=True)
        script += (f"mount -t overlay overlay -o lowerdir={target},upperdir={upper},"
                   f"workdir={wdir} {target} || exit 99\n")
    if syslog is not None:
        script += f"mount --bind {syslog.path} /dev/log || exit 99\n"
    for d in tmpfs:
        script += f"mount -t tmpfs tmpfs {d} || exit 99\n"
    script += 'exec "$@"\n'
    cmd = ["unshare", "-m", "--propagation", "private"]
    if pid_ns:
        cmd += ["-p", "-f", "--kill-child", "--mount-proc"]
    cmd += ["sh", "-c", script, "sh"] + list(argv)
    if private_net:
        cmd = ["unshare", "-n"] + cmd
    if netns:
        cmd = ["ip", "netns", "exec", netns] + cmd
    return cmd


class SbinOverlay:
    """A directory of the test whose sbin/ (upper) is the upper layer of an
    overlay on /usr/sbin, and so on /sbin (a link to usr/sbin on Debian):
    the stand-ins that a program with fixed paths finds there instead of the
    machine's own. ns(**more) gives the ns_argv arguments that mount it."""

    def __init__(self, test, prefix):
        self.dir = tempdir(test, prefix)
        self.upper = os.path.join(self.dir, "sbin")
        os.makedirs(self.upper)

    def path(self, name):
        """Where the stand-in name goes."""
        return os.path.join(self.upper, name)

    def ns(self, **more):
        return dict(overlays={"/usr/sbin": self.upper}, work=os.path.join(self.dir, "ovl"), **more)


CLONE_NEWNET = 0x40000000


def in_netns(ns, fn):
    """Runs fn() on a thread that has joined the network namespace ns (a
    name under /run/netns) and gives its result, or raises what it raised;
    sockets made there stay in ns."""
    out = {}

    def run():
        try:
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns " + ns)
            finally:
                os.close(fd)
            out["value"] = fn()
        except BaseException as e:  # handed to the caller
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


class NsProc(Proc):
    """A program run through ns_argv: signals go to the program itself
    (found by name under the namespace's launcher, which does not pass them
    on), and its exit status comes back as the launcher's."""

    def __init__(self, name, argv, ns=None, **kw):
        super().__init__(ns_argv(argv, **(ns or {})), **kw)
        self.name = name
        self._target = None

    def target(self, timeout=10):
        """The program's process id."""
        if self._target is None:
            self._target = find_descendant(self.pid, self.name, timeout)
        return self._target

    def signal(self, sig):
        os.kill(self.target(), sig)

    def terminate(self, timeout=10):
        if self.running():
            try:
                os.kill(self.target(2), signal.SIGTERM)
            except (OSError, AssertionError):
                pass
        try:
            return self.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return self.wait(5)


class SyslogSink:
    """A Unix datagram socket that collects what programs send to the system
    logger; give it to ns_argv(syslog=...) to make it /dev/log there.
    messages() gives (priority, text) with the syslog header removed, the
    text as OpenWrt's logd shows it (each line end a space, trailing white
    space cut); datagrams() what was sent."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tav-syslog-")
        self.path = os.path.join(self.dir, "log")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.2)
        self._lock = threading.Condition()
        self._raw = []
        self._stop = False
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        while not self._stop:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            with self._lock:
                self._raw.append((time.monotonic(), data.decode("latin-1")))
                self._lock.notify_all()

    _rx = re.compile(r"^<(\d+)>(?:\w{3} [ \d]\d \d\d:\d\d:\d\d )?([^:\[]*)(?:\[\d+\])?: ?(.*)$", re.S)

    def datagrams(self):
        """Each message as it was sent, header and all."""
        with self._lock:
            return [line for _, line in self._raw]

    def messages(self):
        """[(time, priority & 7, identity, text)]"""
        out = []
        with self._lock:
            raw = list(self._raw)
        for when, line in raw:
            m = self._rx.match(line)
            if m:
                text = m.group(3).replace("\n", " ").rstrip()
                out.append((when, int(m.group(1)) & 7, m.group(2), text))
            else:
                out.append((when, -1, "", line))
        return out

    def texts(self):
        return [m[3] for m in self.messages()]

    def wait_for(self, pattern, timeout=10):
        rx = re.compile(pattern)
        return wait_until(lambda: next((m for m in self.messages() if rx.search(m[3])), None),
                          timeout, what=f"syslog message {pattern!r}; got {self.texts()}")

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()
        shutil.rmtree(self.dir, True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class NetNamespaces:
    """Network namespaces joined by veth pairs on a bridge in the first one.
    hosts: list of (namespace name, interface name, address/prefix)."""

    def __init__(self, tag, hosts):
        self.tag = tag
        self.bridge_ns = f"{tag}-br"
        self.hosts = hosts
        self._sh(f"ip netns add {self.bridge_ns}")
        self._sh(f"ip -n {self.bridge_ns} link add br0 type bridge")
        self._sh(f"ip -n {self.bridge_ns} link set br0 up")
        for i, (ns, ifname, addr) in enumerate(hosts):
            self._sh(f"ip netns add {ns}")
            self._sh(f"ip -n {ns} link set lo up")
            peer = f"vb{i}"
            self._sh(f"ip link add {ifname} netns {ns} type veth peer name {peer} netns {self.bridge_ns}")
            self._sh(f"ip -n {self.bridge_ns} link set {peer} master br0 up")
            if addr:
                self._sh(f"ip -n {ns} addr add {addr} broadcast + dev {ifname}")
            self._sh(f"ip -n {ns} link set {ifname} up")

    @staticmethod
    def _sh(cmd):
        subprocess.run(cmd.split(), check=True, capture_output=True)

    def close(self):
        for ns, _, _ in self.hosts:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.bridge_ns], capture_output=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------
# Real peers: mosquitto and the host bus.

BROKER_QUEUE_CONF = os.path.join(SOURCE_DIR, "openwrt", "tav", "files", "mosquitto-tavac.conf")


class ServerProcess:
    """A server the tests start as self.proc: stopped with SIGTERM, or killed."""

    proc = None

    def stop(self):
        if self.proc:
            self.proc.terminate(5)

    def kill(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait(5)


class BrokerProcess(ServerProcess):
    """What a broker on a free loopback port (self.port) offers the tests,
    whichever its program: its log, and the test's own QoS 1 clients, which
    log in with what _login() gives."""

    def log(self):
        return self.proc.text() if self.proc else ""

    def _login(self):
        return []

    def sub(self, *topics, extra=()):
        """mosquitto_sub -v on the topics; lines are "topic payload"."""
        argv = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-q", "1", "-v"]
        argv += self._login()
        for t in topics:
            argv += ["-t", t]
        return Proc(argv + list(extra))

    def pub(self, topic, message, extra=()):
        rc, out, err = run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-q", "1",
                            "-t", topic, "-m", message] + self._login() + list(extra))
        if rc != 0:
            raise AssertionError(f"mosquitto_pub failed: {err!r}")


class Broker(BrokerProcess):
    """A real mosquitto on a free loopback port. users: {name: password}
    turns on a password file and refuses anonymous clients."""

    def __init__(self, users=None, port=None, extra_conf=""):
        self.dir = tempfile.mkdtemp(prefix="tav-broker-")
        self.port = port or free_port()
        self.users = users
        self.extra_conf = extra_conf
        self.proc = None
        self.start()

    def _write_conf(self):
        # mosquitto started as root drops to its own user unless told not to,
        # and then cannot read the test's private directory.
        lines = [f"listener {self.port} 127.0.0.1", "persistence false", "user root",
                 "log_dest stdout", "log_type all", "connection_messages true"]
        if os.path.exists(BROKER_QUEUE_CONF):
            with open(BROKER_QUEUE_CONF) as f:
                lines += [l.strip() for l in f if l.strip() and not l.startswith("#")]
        else:
            lines += ["max_queued_messages 100000", "max_queued_bytes 0"]
        if self.users is not None:
            pw = os.path.join(self.dir, "passwd")
            open(pw, "w").close()
            for name, password in self.users.items():
                subprocess.run(["mosquitto_passwd", "-b", pw, name, password], check=True,
                               capture_output=True)
            lines += ["allow_anonymous false", f"password_file {pw}"]
        else:
            lines += ["allow_anonymous true"]
        lines += [self.extra_conf]
        conf = os.path.join(self.dir, "mosquitto.conf")
        write_file(conf, "\n".join(lines) + "\n")
        return conf

    def start(self):
        conf = self._write_conf()
        self.proc = Proc(["mosquitto", "-c", conf], merge_stderr=True)
        wait_until(self._accepting, 10, what=f"mosquitto on port {self.port}")

    def _accepting(self):
        if not self.proc.running():
            raise AssertionError("mosquitto exited:\n" + self.proc.text())
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def restart(self):
        self.stop()
        self.start()

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Ubusd(ServerProcess):
    """The bus daemon (program, by default bus_path's) on a socket of its
    own. env is what a program needs to reach it."""

    def __init__(self, sock=None, program=None):
        self.dir = tempfile.mkdtemp(prefix="tav-ubus-")
        self.sock = sock or os.path.join(self.dir, "ubus.sock")
        self.env = {"UBUS_SOCKET": self.sock}
        self.program = program or bus_path("ubusd")
        self.start()

    def start(self):
        if os.path.exists(self.sock):
            os.unlink(self.sock)
        self.proc = Proc([self.program, "-s", self.sock])
        wait_until(self._accepting, 10, what=f"{self.program} socket")

    def _accepting(self):
        if not self.proc.running():
            raise AssertionError("ubusd exited:\n" + self.proc.output())
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(self.sock)
                return True
        except OSError:
            return False

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def ubus(self, *args, timeout=10):
        """Runs the ubus client (bus_path): (status, stdout text, stderr text)."""
        rc, out, err = run([bus_path("ubus"), "-s", self.sock] + list(args), timeout=timeout + 5)
        return rc, out.decode("latin-1"), err.decode("latin-1")

    def call(self, obj, method, args=None, simple=True):
        """ubus call; gives (status, parsed JSON replies or text)."""
        import json
        argv = (["-S"] if simple else []) + ["call", obj, method]
        if args is not None:
            argv.append(args if isinstance(args, str) else json.dumps(args))
        rc, out, err = self.ubus(*argv)
        if simple and out.strip():
            try:
                return rc, [json.loads(l) for l in out.strip().split("\n")]
            except ValueError:
                pass
        return rc, out

    def wait_object(self, name, timeout=10):
        wait_until(lambda: self.ubus("list", name)[0] == 0, timeout, what=f"bus object {name}")
