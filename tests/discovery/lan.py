"""Pieces of the discovery system tests: a LAN of network namespaces on one
bridge, a Python peer on UDP 32200 in a namespace of its own that records
and crafts datagrams, and real tavdis daemons bound to their own interfaces
with a recording /sbin/hotplug-call and a bus daemon each.

tavdis always double-forks, so the test process is made a subreaper: the
daemon stays our child, and its exit status is collected here.
"""

import base64
import itertools
import json
import os
import select
import signal
import socket
import struct
import subprocess
import threading
import time
import zlib

import tav

PORT = 32200
MAGIC = b"\xfe\xdc\xba\xff"
LAUNCHER = os.path.join(tav.SOURCE_DIR, "discovery", "tavdis.sh")

_serial = itertools.count()
tav.become_subreaper()


# ---------------------------------------------------------------------------
# The datagrams, made and read the way a peer on the LAN sees them.

def request(version=1):
    return MAGIC + bytes([version, 1]) + bytes(8)


def announcement(record, version=1):
    """An announcement whose payload is the Base64 text of record (a dict
    serialised as JSON, or a text as it stands)."""
    text = record if isinstance(record, str) else json.dumps(record)
    payload = base64.b64encode(text.encode())
    return (MAGIC + bytes([version, 2]) + struct.pack(">II", len(payload), zlib.crc32(payload))
            + payload)


def parse(data):
    """(type, record dict or None) of a datagram that a receiver accepts;
    None for one it drops."""
    if len(data) < 14 or data[:4] != MAGIC:
        return None
    length, crc = struct.unpack(">II", data[6:14])
    if length and (length > len(data) - 14 or zlib.crc32(data[14:14 + length]) != crc):
        return None
    record = None
    if data[5] == 2:
        try:
            record = json.loads(base64.b64decode(data[14:].split(b"\0")[0]))
        except ValueError:
            record = None
    return data[5], record


# ---------------------------------------------------------------------------
# Processes.

def _our(name):
    return [c for c in tav.children(os.getpid()) if tav.comm(c) == name]


def sweep_zombies():
    """Reaps finished daemons and event processes that were left to us."""
    for name in ("tavdis", "hotplug-call"):
        for c in _our(name):
            st = tav.proc_stat(c)
            if st and st[0] == "Z":
                try:
                    os.waitpid(c, os.WNOHANG)
                except ChildProcessError:
                    pass


# ---------------------------------------------------------------------------
# The LAN.

class Lan:
    """Namespaces joined on one bridge; each host has "eth0" with the given
    address (None: no IPv4 address). Removed when the test ends."""

    def __init__(self, test, hosts):
        self.tag = f"td{os.getpid()}x{next(_serial)}"
        self.names = {name: f"{self.tag}-{name}" for name, _ in hosts}
        self.addrs = {name: addr.split("/")[0] if addr else None for name, addr in hosts}
        self.nets = tav.NetNamespaces(self.tag, [(self.names[n], "eth0", a) for n, a in hosts])
        test.addCleanup(self.nets.close)

    def ns(self, host):
        return self.names[host]

    def ip(self, host):
        return self.addrs[host]

    def link(self, a, b, net):
        """A second network: "eth1" in host a with net.1/24 and "eth1" in
        host b with net.2/24, joined directly (a veth pair). Gives (address
        of a, address of b) there."""
        tav.NetNamespaces._sh(f"ip link add eth1 netns {self.ns(a)} type veth peer name eth1 "
                              f"netns {self.ns(b)}")
        for host, last in ((a, 1), (b, 2)):
            tav.NetNamespaces._sh(f"ip -n {self.ns(host)} addr add {net}.{last}/24 broadcast + "
                                  f"dev eth1")
            tav.NetNamespaces._sh(f"ip -n {self.ns(host)} link set eth1 up")
        return f"{net}.1", f"{net}.2"

    def mac(self, host):
        out = subprocess.run(["ip", "-n", self.ns(host), "-j", "link", "show", "dev", "eth0"],
                             check=True, capture_output=True, text=True).stdout
        return json.loads(out)[0]["address"]


class Probe:
    """A UDP socket on port 32200 of a host of the LAN, bound to its eth0:
    records every datagram it receives (arrival time, source address, bytes)
    and sends crafted ones."""

    def __init__(self, test, lan, host, ifname="eth0"):
        self.lan = lan
        self.ip = lan.ip(host)

        def make():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
            s.bind(("", PORT))
            return s

        self.sock = tav.in_netns(lan.ns(host), make)
        self._lock = threading.Condition()
        self._got = []
        self._stop = False
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()
        test.addCleanup(self.close)

    def _pump(self):
        while not self._stop:
            r, _, _ = select.select([self.sock], [], [], 0.1)
            if not r:
                continue
            try:
                data, (src, _) = self.sock.recvfrom(65536)
            except OSError:
                break
            with self._lock:
                self._got.append((time.monotonic(), src, data))
                self._lock.notify_all()

    def send(self, data, host):
        """To host (a name of the LAN, or an address)."""
        self.sock.sendto(data, (self.lan.addrs.get(host, host), PORT))

    def broadcast(self, data):
        self.sock.sendto(data, ("255.255.255.255", PORT))

    def received(self, src=None, kind=None, since=0.0):
        """[(time, record)] of accepted datagrams from src (a host name) of
        kind (1 request, 2 announcement) that arrived after since."""
        ip = self.lan.ip(src) if src else None
        with self._lock:
            got = list(self._got)
        out = []
        for when, s, data in got:
            p = parse(data)
            if p is None or when <= since or (ip and s != ip) or (kind and p[0] != kind):
                continue
            out.append((when, p[1]))
        return out

    def raw(self, src=None):
        ip = self.lan.ip(src) if src else None
        with self._lock:
            return [d for _, s, d in self._got if not ip or s == ip]

    def wait_count(self, n, timeout=10, **kw):
        """Waits until at least n datagrams match (see received); gives them."""
        return tav.wait_until(lambda: len(self.received(**kw)) >= n and self.received(**kw),
                              timeout, what=f"{n} datagrams {kw}; got {self.received(**kw)}")

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()


EVENT_KEYS = ("MAC", "IP", "PORT", "PROTO", "ACTION", "TAVDIS_KEPT")


def event_recorder(path, log, then=""):
    """A stand-in hotplug-call that appends one line per run with a single
    write, so that events raised at the same time never mix, and then runs
    the shell text then."""
    fields = " ".join('"${%s-<unset>}"' % k for k in EVENT_KEYS)
    fmt = "\\t".join(["%s"] * (len(EVENT_KEYS) + 1))
    tav.write_script(path, f"printf '{fmt}\\n' \"$0 $*\" {fields} >> '{log}'\n{then}")


def read_events(log):
    """[{"args": [...], "MAC": ..., ...}] in the order written; a variable
    that was not set is None."""
    if not os.path.exists(log):
        return []
    out = []
    with open(log, errors="replace") as f:
        for line in f.read().splitlines():
            parts = line.split("\t")
            ev = {"args": parts[0].split(" ")}
            for k, v in zip(EVENT_KEYS, parts[1:]):
                ev[k] = None if v == "<unset>" else v
            out.append(ev)
    return out


NO_BUS = {"UBUS_SOCKET": "/nonexistent/tav-ubus.sock"}


class Daemon:
    """A real tavdis in a host of the LAN (through the launcher when
    launcher is given: its four arguments), in a mount namespace whose
    /sbin/hotplug-call records each event. bus: a tav.Ubusd, or None for a
    bus that cannot be reached. dispatcher: shell text that the stand-in
    runs after recording (work: the test's directory). refused: the start
    must fail before the daemon detaches. Stopped with SIGTERM when the test
    ends."""

    def __init__(self, test, lan, host, args=(), bus=None, launcher=None, env=None,
                 wait_object=True, dispatcher="", work=None, refused=False):
        self.test = test
        sbin = tav.SbinOverlay(test, "tav-dis-")
        work = work or sbin.dir
        self.work = work
        self.log = os.path.join(work, "hotplug.log")
        event_recorder(sbin.path("hotplug-call"), self.log, dispatcher)
        if launcher is not None:
            tools = os.path.join(work, "bin")
            os.makedirs(tools)
            os.symlink(tav.bin_path("tavdis"), os.path.join(tools, "tavdis"))
            argv = ["sh", LAUNCHER] + list(launcher)
            path_env = {"PATH": tools + ":" + os.environ["PATH"]}
        else:
            argv = [tav.bin_path("tavdis")] + list(args)
            path_env = {}
        extra = dict(bus.env if bus else NO_BUS, **path_env)
        extra.update(env or {})
        argv = tav.ns_argv(argv, **sbin.ns(pid_ns=False, netns=lan.ns(host)))
        before = set(_our("tavdis"))
        self.proc = tav.Proc(argv, extra_env=extra)
        self.launch_status = self.proc.p.wait(10 * tav.SLACK)
        self.status = None
        if refused:
            # The socket is opened before detaching: a refusal is the
            # starter's own exit status, and no daemon is left, so the
            # output is whole once its pipes end (a read before that may
            # miss the diagnostic).
            self.proc.wait(10)
            test.assertNotEqual(self.launch_status, 0, self.proc.output())
            test.assertEqual([c for c in _our("tavdis") if c not in before], [])
            self.pid, self.status = None, self.launch_status
            return
        test.assertEqual(self.launch_status, 0, self.proc.output())
        self.pid = self._find_daemon(before)
        test.addCleanup(self._cleanup)
        if bus and wait_object:
            bus.wait_object("tavdis")

    @staticmethod
    def _find_daemon(before):
        # The first child starts a session and forks the daemon, which is
        # left to us when that child exits: the daemon is the new tavdis in
        # the session of the (exited) first child.
        def first_child():
            for c in _our("tavdis"):
                st = tav.proc_stat(c)
                if c not in before and st and st[0] == "Z" and st[1] == c:
                    return c
            return None

        c1 = tav.wait_until(first_child, 10, what="tavdis to detach")
        tav.reap(c1)

        def daemon():
            for c in _our("tavdis"):
                st = tav.proc_stat(c)
                if c not in before and st and st[1] == c1:
                    return c
            return None

        return tav.wait_until(daemon, 10, what="tavdis daemon")

    def out(self):
        return self.proc.text("out")

    def err(self):
        return self.proc.text("err")

    def events(self):
        """The recorded hotplug events (see read_events)."""
        return read_events(self.log)

    def wait_events(self, n, timeout=15):
        return tav.wait_until(lambda: len(self.events()) >= n and self.events(), timeout,
                              what=f"{n} hotplug events; got {self.events()}\n{self.proc.output()}")

    def exited(self, timeout=10):
        """The daemon's exit status once it has ended by itself (for a
        refused start, the starter's)."""
        if self.status is None:
            self.status = tav.reap(self.pid, timeout)
        return self.status

    def stop(self):
        """SIGTERM; gives the exit status."""
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.status = tav.reap(self.pid, 10)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
        return self.status

    def _cleanup(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.status = tav.reap(self.pid, 10)
        self.proc.kill()
        sweep_zombies()
