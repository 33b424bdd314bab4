"""The host bus and OpenWrt's own speak one wire protocol: every mix of
daemon (host ubusd, OpenWrt's ubusd), object (the probe built with the host
libubus, or with OpenWrt's) and client (host ubus, OpenWrt's ubus) gives
what the all-OpenWrt bus gives, case by case. Each client is compared with
itself on the OpenWrt bus, so that what is checked here is the protocol,
whatever a client prints. Needs OpenWrt's libraries built for this host
(TAV_OPENWRT_REFERENCE)."""

import itertools
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest

import tav

BUILD = os.environ.get("TAV_BUILD_DIR", os.path.join(tav.SOURCE_DIR, "build"))
REFERENCE = os.environ.get("TAV_OPENWRT_REFERENCE", "")

DAEMONS = {"host": tav.bin_path("ubusd"), "openwrt": os.path.join(REFERENCE, "sbin", "ubusd")}
OBJECTS = {"host": os.path.join(BUILD, "tests", "ubus_probe"),
           "openwrt": os.path.join(BUILD, "tests", "ubus_probe_openwrt")}
CLIENTS = {"host": tav.bin_path("ubus"), "openwrt": os.path.join(REFERENCE, "bin", "ubus")}

# The device's message types and attribute ids (OpenWrt's ubusmsg.h).
STATUS, DATA, PING = 1, 2, 3
A_OBJPATH = 2

# ubus arguments, run through every mix.
CASES = [
    ["list"],
    ["list", "probe*"],
    ["list", "nothing"],
    ["-v", "list"],
    ["-v", "list", "probe.sub"],
    ["call", "probe", "echo", '{"s":"x","i":-7,"b":true,"d":0.5,"t":{"a":[1,"y",{}]}}'],
    ["call", "probe", "echo"],
    ["-S", "call", "probe", "echo", '{"big":1234567890123,"n":null}'],
    ["call", "probe", "types", '{"a":[1,"x",true],"t":{"k":3000000000}}'],
    ["call", "probe", "parse", '{"msg":"hi","n":7}'],
    ["call", "probe", "parse", '{"msg":5,"n":"7"}'],
    ["call", "probe", "multi", '{"count":3}'],
    ["-S", "call", "probe", "multi", '{"count":0}'],
    ["call", "probe", "fail", '{"code":6}'],
    ["-S", "call", "probe", "fail"],
    ["call", "probe", "fail_reply"],
    ["call", "probe", "samples"],
    ["call", "probe", "whoami"],
    ["call", "probe.sub", "whoami"],
    ["call", "probe", "nomethod"],
    ["call", "nothing", "echo"],
    ["call", "probe", "echo", "{"],
    ["call", "probe", "echo", '["not an object"]'],
]


def ping(sock_path, container):
    """Sends a ping whose container is that many bytes (one path attribute):
    True when the daemon echoes it and answers status 0, False when it ends
    the connection instead."""
    text = b"x" * (container - 4 - 4 - 1) + b"\0"
    frame = (struct.pack(">BBHI", 0, PING, 7, 0) + struct.pack(">I", container)
             + struct.pack(">I", A_OBJPATH << 24 | (4 + len(text))) + text)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10 * tav.SLACK)
        s.connect(sock_path)
        s.recv(12)  # the greeting
        try:
            s.sendall(frame)
        except (BrokenPipeError, ConnectionResetError):
            return False
        got = b""
        want = len(frame) + 8 + 12  # the echo, then the status
        while len(got) < want:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return False
            if not chunk:
                return False
            got += chunk
        return got[1] == DATA and got[len(frame) + 1] == STATUS and got[-4:] == b"\0\0\0\0"


def mixes():
    return itertools.product(("host", "openwrt"), repeat=3)


class Bus:
    """A daemon and the probe on a socket of their own."""

    def __init__(self, daemon, obj):
        self.dir = tempfile.mkdtemp(prefix="tav-mix-")
        self.sock = os.path.join(self.dir, "ubus.sock")
        self.daemon = tav.Ubusd(sock=self.sock, program=DAEMONS[daemon])
        self.probe = tav.Proc([OBJECTS[obj]], extra_env={"UBUS_SOCKET": self.sock},
                              stdin=subprocess.PIPE)
        m = self.probe.wait_for(r"ready (\w{8}) (\w{8})\n")
        self.ids = [m.group(1), m.group(2)]

    def restart_daemon(self):
        """A new daemon of the same kind; the probe reconnects to it."""
        self.daemon.stop()
        self.daemon.start()
        self.probe.p.stdin.write(b"reconnect\n")
        self.probe.p.stdin.flush()
        return self.probe.wait_for(r"reconnected (-?\d+) (\w{8})\n").group(1)

    def ubus(self, client, args, timeout=5):
        rc, out, err = tav.run([CLIENTS[client], "-s", self.sock] + args, timeout=timeout)
        return rc, self.anonymous(out.decode("latin-1")), self.anonymous(err.decode("latin-1"))

    def anonymous(self, text):
        """Ids differ from run to run: each becomes its role."""
        text = re.sub(r'"(object|client)_id": -?\d+', r'"\1_id": ID', text)
        return re.sub(r"@[0-9a-f]{8}", "@ID", text)

    def close(self):
        self.probe.p.stdin.close()
        self.probe.__exit__()
        self.daemon.close()
        shutil.rmtree(self.dir, True)


@unittest.skipUnless(REFERENCE, "OpenWrt's libraries not given (TAV_OPENWRT_REFERENCE)")
class Mixes(unittest.TestCase):
    def run_cases(self, daemon, obj, client):
        bus = Bus(daemon, obj)
        try:
            return [bus.ubus(client, args) for args in CASES]
        finally:
            bus.close()

    def test_every_mix_gives_what_the_openwrt_bus_gives(self):
        want = {c: self.run_cases("openwrt", "openwrt", c) for c in CLIENTS}
        # The cases reach what they are meant to: the object answers.
        self.assertEqual(want["openwrt"][0], (0, "probe\nprobe.sub\n", ""))
        self.assertEqual(want["openwrt"][9][0], 0)
        for daemon, obj, client in mixes():
            if daemon == obj == "openwrt":
                continue
            got = self.run_cases(daemon, obj, client)
            for args, g, w in zip(CASES, got, want[client]):
                with self.subTest(daemon=daemon, object=obj, client=client, args=" ".join(args)):
                    self.assertEqual(g, w)

    def test_objects_are_published_again_on_a_restarted_daemon(self):
        """ubus_reconnect of either library to a new daemon of either kind:
        the objects are listed and answer again."""
        for daemon, obj in itertools.product(("host", "openwrt"), repeat=2):
            with self.subTest(daemon=daemon, object=obj):
                bus = Bus(daemon, obj)
                try:
                    self.assertEqual(bus.restart_daemon(), "0")
                    for client in CLIENTS:
                        self.assertEqual(bus.ubus(client, ["list"]), (0, "probe\nprobe.sub\n", ""))
                        rc, out, _ = bus.ubus(client, ["-S", "call", "probe", "echo", '{"a":1}'])
                        self.assertEqual((rc, out), (0, '{"a":1}\n'))
                finally:
                    bus.close()

    def test_both_daemons_take_the_same_largest_frame(self):
        """A ping is echoed whole up to a container of 1 MiB (the 8-byte
        header on top); one 4 bytes larger ends the connection."""
        limit = 1024 * 1024
        for daemon in DAEMONS:
            with self.subTest(daemon=daemon):
                bus = Bus(daemon, "host")
                try:
                    for container, echoed in ((limit, True), (limit + 4, False)):
                        self.assertEqual(ping(bus.sock, container), echoed, container)
                finally:
                    bus.close()

    def test_openwrt_clients_calls_the_host_daemon_does_not_serve_end_at_once(self):
        """Events, subscriptions and the monitor are served by the device's
        daemon only: on the host one OpenWrt's client fails at once (it
        crashed on an object id given with a type the object lacks), and the
        daemon serves on."""
        bus = Bus("host", "host")
        try:
            for args in (["send", "tav.test", '{"a":1}'], ["listen"], ["subscribe", "probe"],
                         ["wait_for", "probe"], ["monitor"]):
                with self.subTest(args=args):
                    rc, _, err = bus.ubus("openwrt", ["-t", "2"] + args)
                    self.assertGreater(rc, 0, err)  # a failure, not a crash
            self.assertEqual(bus.ubus("openwrt", ["list", "probe"]), (0, "probe\n", ""))
        finally:
            bus.close()


if __name__ == "__main__":
    unittest.main()
