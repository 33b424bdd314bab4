"""The host ubusd on its own socket: start and stop, and a daemon that never
trusts a client: malformed frames close that one connection, and everyone
else goes on being served."""

import os
import signal
import socket
import stat
import struct
import threading
import time
import unittest

import tav

PROBE = os.path.join(os.environ.get("TAV_BUILD_DIR", os.path.join(tav.SOURCE_DIR, "build")),
                     "tests", "ubus_probe")

# Frame layout: version, type, seq (BE16), peer (BE32), then a blob container
# (BE32 id<<24 | length) holding attributes.
# The device's message type numbers (OpenWrt's ubusmsg.h).
HELLO, STATUS, DATA, PING, LOOKUP, INVOKE, ADD_OBJECT, REMOVE_OBJECT, SUBSCRIBE = range(9)
A_STATUS, A_OBJPATH, A_OBJID, A_METHOD = 1, 2, 3, 4
MAX_MSGLEN = 1024 * 1024


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def attr(aid, payload, extended=False):
    word = (0x80000000 if extended else 0) | aid << 24 | (4 + len(payload))
    return pad4(struct.pack(">I", word) + payload)


def frame(mtype, attrs=b"", seq=1, peer=0):
    return struct.pack(">BBHI", 0, mtype, seq, peer) + struct.pack(">I", 4 + len(attrs)) + attrs


def read_frame(sock):
    """One frame: (type, seq, peer, attribute bytes), or None at the end."""
    head = recv_exact(sock, 12)
    if head is None:
        return None
    _, mtype, seq, peer, word = struct.unpack(">BBHII", head)
    body = recv_exact(sock, (word & 0xFFFFFF) - 4)
    return mtype, seq, peer, body


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def closed_by_peer(sock, timeout=10):
    """True when the daemon closes the connection; frames it sends first are
    read and ignored."""
    sock.settimeout(timeout * tav.SLACK)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class Daemon(unittest.TestCase):
    def setUp(self):
        self.bus = tav.Ubusd()
        self.addCleanup(self.bus.close)

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.bus.sock)
        self.addCleanup(s.close)
        s.settimeout(10 * tav.SLACK)
        hello = read_frame(s)
        self.assertEqual(hello[0], HELLO)
        return s


class Lifecycle(Daemon):
    def test_socket_mode_stale_file_and_clean_exit(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.bus.sock).st_mode), 0o666)
        self.bus.stop()
        self.assertEqual(self.bus.proc.wait(), 0)
        self.assertFalse(os.path.exists(self.bus.sock))

        with open(self.bus.sock, "w") as f:  # a stale file in the way
            f.write("old")
        acl = tav.tempdir(self)
        proc = tav.Proc([tav.bin_path("ubusd"), "-s", self.bus.sock, "-A", acl])
        self.addCleanup(proc.__exit__)
        tav.wait_until(lambda: stat.S_ISSOCK(os.stat(self.bus.sock).st_mode), what="socket")
        self.assertEqual(self.bus.ubus("list"), (0, "", ""))
        proc.signal(signal.SIGINT)
        self.assertEqual(proc.wait(), 0)
        self.assertFalse(os.path.exists(self.bus.sock))
        self.assertEqual(proc.text() + proc.text("err"), "")

    def test_a_new_daemon_takes_the_path_over_without_a_gap(self):
        """Clients that connect all the while a second daemon replaces the
        first reach one or the other, every time; stopping the first then
        leaves the second's socket in place."""
        for _ in range(4):
            before = os.stat(self.bus.sock).st_ino
            misses, attempts = [], [0]
            done = threading.Event()

            def connect_all_the_while():
                while not done.is_set():
                    try:
                        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                            s.connect(self.bus.sock)
                    except OSError as e:
                        misses.append(e.strerror)
                    attempts[0] += 1

            watcher = threading.Thread(target=connect_all_the_while)
            watcher.start()
            new = tav.Proc([tav.bin_path("ubusd"), "-s", self.bus.sock])
            self.addCleanup(new.__exit__)
            try:
                tav.wait_until(lambda: os.stat(self.bus.sock).st_ino != before, what="new socket")
            finally:
                done.set()
                watcher.join()
            self.assertEqual(misses, [], f"of {attempts[0]} connections")
            self.bus.stop()
            self.assertEqual(self.bus.proc.wait(), 0)
            self.bus.proc = new
            self.assertEqual(self.bus.ubus("list"), (0, "", ""))

    def test_bad_option(self):
        rc, _, err = tav.run([tav.bin_path("ubusd"), "-x"])
        self.assertEqual(rc, 1)
        self.assertIn(b"Usage:", err)

    def test_ids_differ_per_client(self):
        ids = {read_frame(s)[2] for s in [self._raw() for _ in range(20)]}
        self.assertEqual(len(ids), 20)
        self.assertTrue(all(i >= 1024 for i in ids))

    def test_out_of_descriptors_waits_for_a_free_one(self):
        self.bus.stop()
        proc = tav.Proc(["prlimit", "--nofile=12:12", tav.bin_path("ubusd"), "-s", self.bus.sock])
        self.addCleanup(proc.__exit__)
        tav.wait_until(lambda: os.path.exists(self.bus.sock), what="socket")
        clients = []
        for _ in range(12):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(s.close)
            s.connect(self.bus.sock)
            clients.append(s)
        greeted, waiting = [], []
        for s in clients:
            s.settimeout(0.5 * tav.SLACK)
            try:
                self.assertEqual(read_frame(s)[0], HELLO)
                greeted.append(s)
            except socket.timeout:
                waiting.append(s)
        self.assertTrue(greeted and waiting, (len(greeted), len(waiting)))
        before = cpu_ticks(proc.pid)
        time.sleep(1)
        self.assertLess(cpu_ticks(proc.pid) - before, 20, "spinning while out of descriptors")
        for s in greeted:
            s.close()
        for s in waiting:
            s.settimeout(10 * tav.SLACK)
            self.assertEqual(read_frame(s)[0], HELLO)

    def _raw(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.bus.sock)
        self.addCleanup(s.close)
        s.settimeout(10 * tav.SLACK)
        return s


class Streams(Daemon):
    """What clients send, in pieces or malformed, with the probe object to
    call."""

    def setUp(self):
        super().setUp()
        self.probe = tav.Proc([PROBE], extra_env=self.bus.env)
        self.addCleanup(self.probe.__exit__)
        self.probe.wait_for("ready")

    def assert_served(self):
        self.assertTrue(self.bus.proc.running(), self.bus.proc.output())
        rc, out = self.bus.call("probe", "multi", {"count": 1})
        self.assertEqual((rc, out), (0, [{"index": 0}]))

    def test_a_well_formed_lookup_is_answered(self):
        s = self.connect()
        s.sendall(frame(LOOKUP, attr(A_OBJPATH, b"probe\0"), seq=5))
        mtype, seq, _, body = read_frame(s)
        self.assertEqual((mtype, seq), (DATA, 5))
        self.assertIn(b"probe\0", body)
        mtype, seq, _, body = read_frame(s)
        self.assertEqual((mtype, seq), (STATUS, 5))
        self.assertEqual(body[:8], attr(A_STATUS, struct.pack(">I", 0)))

    def test_frames_cut_anywhere_are_read_whole(self):
        lookup = frame(LOOKUP, attr(A_OBJPATH, b"probe\0"), seq=5)
        call = frame(INVOKE, attr(A_OBJID, struct.pack(">I", self.probe_id()))
                     + attr(A_METHOD, b"echo\0")
                     + attr(7, attr(3, b"\0\1s\0" + b"x" * 60000 + b"\0", extended=True)), seq=6)
        cases = [
            # name, pieces sent one after the other, the sequence numbers answered
            ("one byte at a time", [lookup[i:i + 1] for i in range(len(lookup))], [5]),
            ("header cut", [lookup[:5], lookup[5:11], lookup[11:]], [5]),
            ("two frames in one piece", [lookup + lookup], [5, 5]),
            ("a frame and the start of the next", [lookup + lookup[:7], lookup[7:]], [5, 5]),
            ("a large frame in three pieces", [call[:100], call[100:40000], call[40000:]], [6]),
            ("a large frame behind a small one", [lookup + call[:30000], call[30000:]], [5, 6]),
        ]
        for name, pieces, answered in cases:
            with self.subTest(name):
                s = self.connect()
                for piece in pieces:
                    s.sendall(piece)
                    time.sleep(0.002)  # most pieces reach the daemon in a read of their own
                for seq in answered:
                    mtype, got, _, _ = read_frame(s)
                    self.assertEqual((mtype, got), (DATA, seq))
                    mtype, got, _, body = read_frame(s)
                    self.assertEqual((mtype, got), (STATUS, seq))
                    self.assertEqual(body[:8], attr(A_STATUS, struct.pack(">I", 0)))
                s.close()

    def test_bad_frames_close_that_connection_only(self):
        good = frame(LOOKUP, attr(A_OBJPATH, b"probe\0"))
        cases = [
            ("garbage", b"GET / HTTP/1.0\r\n\r\n"),
            ("unknown version", b"\x07" + good[1:]),
            ("container shorter than its header", good[:8] + struct.pack(">I", 2) + good[12:]),
            ("length not a multiple of 4", good[:8] + struct.pack(">I", len(good) - 8 + 1) + good[12:] + b"\0"),
            ("inner length past the container",
             frame(LOOKUP, struct.pack(">I", A_OBJPATH << 24 | 200) + b"probe\0\0\0")),
            ("inner length below a header", frame(LOOKUP, struct.pack(">I", A_OBJPATH << 24 | 1))),
            ("unknown message type", frame(77)),
            ("unknown attribute", frame(LOOKUP, attr(42, b"abc\0"))),
            ("string without its NUL", frame(LOOKUP, attr(A_OBJPATH, b"prob"))),
            ("id of the wrong size", frame(REMOVE_OBJECT, attr(A_OBJID, b"\0\1"))),
            ("status without status", frame(STATUS, attr(A_OBJID, struct.pack(">I", 1)))),
            ("bad argument data", frame(INVOKE, attr(A_OBJID, struct.pack(">I", 5000))
                                        + attr(A_METHOD, b"echo\0")
                                        + attr(7, attr(5, b"\0\1x\0\0\0", extended=True)))),
            ("oversized, header only", struct.pack(">BBHII", 0, INVOKE, 1, 0, 2 * MAX_MSGLEN)),
            ("a good frame, then garbage", good + b"\xff" * 16),
        ]
        for name, data in cases:
            with self.subTest(name):
                bystander = self.connect()
                s = self.connect()
                s.sendall(data)
                self.assertTrue(closed_by_peer(s), "connection kept open")
                self.assert_served()
                bystander.sendall(good)
                self.assertEqual(read_frame(bystander)[0], DATA)

    def test_messages_it_does_not_serve_are_answered_and_the_connection_kept(self):
        """As the device's daemon answers them (measured against it)."""
        cases = [
            ("hello from a client", frame(HELLO, seq=3), 1),
            ("invoke without method", frame(INVOKE, attr(A_OBJID, struct.pack(">I", 1)), seq=3), 2),
            ("remove without id", frame(REMOVE_OBJECT, seq=3), 2),
            ("subscribe", frame(SUBSCRIBE, attr(A_OBJID, struct.pack(">I", 1)), seq=3), 8),
        ]
        s = self.connect()
        for name, data, status in cases:
            with self.subTest(name):
                s.sendall(data)
                mtype, seq, _, body = read_frame(s)
                self.assertEqual((mtype, seq), (STATUS, 3))
                self.assertEqual(body[:8], attr(A_STATUS, struct.pack(">I", status)))
        s.sendall(frame(PING, attr(A_OBJPATH, b"x\0"), seq=4))
        self.assertEqual(read_frame(s), (DATA, 4, 0, attr(A_OBJPATH, b"x\0")))
        self.assertEqual(read_frame(s), (STATUS, 4, 0, attr(A_STATUS, struct.pack(">I", 0))))

    def test_oversized_frame_sent_whole(self):
        s = self.connect()
        body = attr(7, b"\0" * (MAX_MSGLEN))
        try:
            s.sendall(frame(DATA, body))
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertTrue(closed_by_peer(s))
        self.assert_served()

    def test_a_stalled_client_does_not_hold_up_others(self):
        stalled = self.connect()
        stalled.sendall(frame(LOOKUP, attr(A_OBJPATH, b"probe\0"))[:10])  # half a frame
        silent = self.connect()  # never reads what it asks for
        for _ in range(200):
            silent.sendall(frame(LOOKUP))
        for _ in range(3):
            self.assert_served()

    def test_a_client_that_never_reads_is_dropped_not_buffered_forever(self):
        silent = self.connect()
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        request = frame(INVOKE, attr(A_OBJID, struct.pack(">I", self.probe_id()))
                        + attr(A_METHOD, b"echo\0") + attr(7, attr(3, b"\0\1s\0" + b"x" * 60000 + b"\0", extended=True)))
        silent.sendall(request)  # a valid call: it is answered
        mtype, _, _, body = read_frame(silent)
        self.assertEqual(mtype, DATA)
        self.assertGreater(len(body), 60000)
        silent.setblocking(False)
        sent = 0
        deadline = time.monotonic() + 30 * tav.SLACK
        dropped = False
        while time.monotonic() < deadline and not dropped:
            try:
                silent.send(request)
                sent += 1
            except BlockingIOError:
                time.sleep(0.01)
            except (BrokenPipeError, ConnectionResetError):
                dropped = True
        self.assertTrue(dropped, f"still connected after {sent} requests")
        self.assert_served()

    def probe_id(self):
        rc, out, _ = self.bus.ubus("-v", "list", "probe")
        return int(out.split("@")[1].split()[0], 16)


if __name__ == "__main__":
    unittest.main()
