"""The delay relay of the tests and benchmarks (tests/harness/delay_relay.py)
in front of a small echo server: bytes arrive whole and in order, never
before the delay, an end of stream and a reset pass through, a cut resets
every connection and refuses new ones for a while, and a receiver that
stops reading stops the sender within the relay's bound."""

import socket
import struct
import threading
import time
import unittest

import tav
from delay_relay import BUFFER_BOUND, CHUNK, DelayRelay


class EchoServer:
    """Echoes each connection on a loopback port; mode "echo", "reset"
    (resets every connection after its first bytes), or "sink" (never
    reads). Records whether each connection saw an end of stream or a
    reset."""

    def __init__(self, test, mode="echo"):
        self.mode = mode
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.ends = []
        self.conns = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()
        test.addCleanup(self.close)

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self._lock:
                self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        if self.mode == "sink":
            return
        end = "eof"
        try:
            while True:
                data = conn.recv(CHUNK)
                if not data:
                    break
                if self.mode == "reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    end = "reset sent"
                    break
                conn.sendall(data)
        except ConnectionResetError:
            end = "reset"
        except OSError:
            end = "closed"
        with self._lock:
            self.ends.append(end)
        conn.close()

    def close(self):
        self.listener.close()
        with self._lock:
            for c in self.conns:
                try:
                    c.close()
                except OSError:
                    pass


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10 * tav.SLACK)


def read_all(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(CHUNK)
        if not chunk:
            break
        data += chunk
    return data


class DelayRelayTest(unittest.TestCase):
    def relay(self, target, delay_ms=0):
        relay = DelayRelay(target, delay_ms)
        self.addCleanup(relay.close)
        return relay

    def test_bytes_in_order_and_never_before_the_delay(self):
        server = EchoServer(self)
        delay = 0.05
        relay = self.relay(server.port, delay * 1000)
        with connect(relay.port) as c:
            # Many small writes back to back, and a few large ones: the
            # echo comes back whole, in order, no sooner than two delays.
            messages = [b"%06d;" % i for i in range(2000)] + [bytes([i]) * 200000 for i in range(3)]
            expected = b"".join(messages)
            got = bytearray()
            first_sent = time.monotonic()
            first_back = None

            def receive():
                nonlocal first_back
                while len(got) < len(expected):
                    chunk = c.recv(CHUNK)
                    if not chunk:
                        break
                    if first_back is None:
                        first_back = time.monotonic()
                    got.extend(chunk)

            t = threading.Thread(target=receive)
            t.start()
            for m in messages:
                c.sendall(m)
            t.join(60 * tav.SLACK)
            self.assertEqual(bytes(got), expected)
            self.assertGreaterEqual(first_back - first_sent, 2 * delay)

    def test_end_of_stream_and_reset_pass_through(self):
        for mode, server_end in (("echo", "eof"), ("reset", "reset sent")):
            with self.subTest(mode=mode):
                server = EchoServer(self, mode)
                relay = self.relay(server.port, 20)
                with connect(relay.port) as c:
                    c.sendall(b"hello")
                    if mode == "echo":
                        c.shutdown(socket.SHUT_WR)
                        self.assertEqual(read_all(c, 6), b"hello")
                        self.assertEqual(c.recv(10), b"")
                    else:
                        with self.assertRaises(ConnectionResetError):
                            read_all(c, 1)
                    tav.wait_until(lambda: server.ends, 10, what="server side ended")
                    self.assertEqual(server.ends, [server_end])
                tav.wait_until(lambda: relay.stats()["open"] == 0, 10, what="link closed")

    def test_client_reset_resets_the_server_side(self):
        server = EchoServer(self)
        relay = self.relay(server.port, 20)
        c = connect(relay.port)
        c.sendall(b"x")
        self.assertEqual(read_all(c, 1), b"x")
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
        tav.wait_until(lambda: server.ends, 10, what="server side ended")
        self.assertEqual(server.ends, ["reset"])

    def test_cut_resets_all_and_refuses_for_a_while(self):
        server = EchoServer(self)
        for delay_ms in (0, 30):
            with self.subTest(delay_ms=delay_ms):
                relay = self.relay(server.port, delay_ms)
                clients = [connect(relay.port) for _ in range(5)]
                for c in clients:
                    c.sendall(b"ping")
                    self.assertEqual(read_all(c, 4), b"ping")
                before = len(server.ends)
                self.assertEqual(relay.cut(refuse_s=3), 5)
                with self.assertRaises(ConnectionRefusedError):
                    connect(relay.port).close()
                for c in clients:
                    with self.assertRaises(ConnectionResetError):
                        read_all(c, 1)
                    c.close()
                tav.wait_until(lambda: len(server.ends) == before + 5, 10, what="server sides")
                self.assertEqual(server.ends[before:], ["reset"] * 5)
                # Back on the same port when the time is up.
                again = tav.wait_until(lambda: self._try_connect(relay.port), 15,
                                       what="relay accepting again")
                again.sendall(b"back")
                self.assertEqual(read_all(again, 4), b"back")
                # A cut without refusal refuses nothing.
                self.assertEqual(relay.cut(), 1)
                connect(relay.port).close()
                with self.assertRaises(ConnectionResetError):
                    read_all(again, 1)
                again.close()

    @staticmethod
    def _try_connect(port):
        try:
            return connect(port)
        except ConnectionRefusedError:
            return None

    def test_target_down_resets_the_client(self):
        relay = self.relay(tav.free_port())
        with connect(relay.port) as c:
            with self.assertRaises(ConnectionResetError):
                read_all(c, 1)

    def test_a_receiver_that_stops_reading_stops_the_sender(self):
        server = EchoServer(self, "sink")
        relay = self.relay(server.port, 5)
        with connect(relay.port) as c:
            c.setblocking(False)
            sent = 0
            block = b"\0" * CHUNK
            idle_since = time.monotonic()
            # Until the writes have stopped going anywhere for a while.
            while time.monotonic() - idle_since < 1.0:
                try:
                    sent += c.send(block)
                    idle_since = time.monotonic()
                except BlockingIOError:
                    time.sleep(0.01)
                self.assertLess(sent, 1 << 30)

            def most(name):
                with open(f"/proc/sys/net/ipv4/{name}") as f:
                    return int(f.read().split()[2])

            # What the kernel buffers at most on the four socket ends on
            # the way, and the relay's own bound.
            kernel = 2 * (most("tcp_wmem") + most("tcp_rmem"))
            self.assertLess(sent, kernel + BUFFER_BOUND + CHUNK)

    def test_bad_command_is_refused(self):
        relay = self.relay(tav.free_port())
        for command in ("cut soon", "jump", "cut 1 2"):
            with self.subTest(command=command):
                with self.assertRaisesRegex(RuntimeError, "error"):
                    relay._ask(command)
        self.assertEqual(relay.stats(), {"accepted": 0, "open": 0, "refused": 0})


if __name__ == "__main__":
    unittest.main()
