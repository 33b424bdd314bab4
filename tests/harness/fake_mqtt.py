"""A small MQTT broker of the tests' own on a free loopback port, for what a
real broker cannot be made to do or show: it records every CONNECT (level,
clean flag, properties) and every PUBLISH the client sends, can close the
connection on an MQTT v5 CONNECT without an answer (as some brokers do),
can advertise a Receive Maximum and withhold its PUBACKs (counting how many
publications the client has unacknowledged at most), and can drop its
connections. It speaks just enough of 3.1.1 and 5 for a client that
connects, subscribes and publishes at QoS 0 or 1."""

import socket
import threading
import time

CONNECT, CONNACK, PUBLISH, PUBACK, SUBSCRIBE, SUBACK = 1, 2, 3, 4, 8, 9
PINGREQ, PINGRESP, DISCONNECT = 12, 13, 14

# Property identifiers and the size of their values (-1: a string or binary
# with a 2-byte length; -2: a string pair; 0: a variable byte integer).
PROPERTY_SIZES = {0x01: 1, 0x02: 4, 0x03: -1, 0x08: -1, 0x09: -1, 0x0B: 0, 0x11: 4, 0x12: -1,
                  0x13: 2, 0x15: -1, 0x16: -1, 0x17: 1, 0x18: 4, 0x19: 1, 0x1A: -1, 0x1C: -1,
                  0x1F: -1, 0x21: 2, 0x22: 2, 0x23: 2, 0x24: 1, 0x25: 1, 0x26: -2, 0x27: 4,
                  0x28: 1, 0x29: 1, 0x2A: 1}

SESSION_EXPIRY, RECEIVE_MAXIMUM = 0x11, 0x21


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def read_varint(data, off):
    n, shift = 0, 0
    while True:
        b = data[off]
        off += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, off


def read_properties(data, off):
    """({identifier: value}, offset after them); user properties are lists."""
    length, off = read_varint(data, off)
    end = off + length
    props = {}
    while off < end:
        ident = data[off]
        off += 1
        size = PROPERTY_SIZES[ident]
        if size > 0:
            value = int.from_bytes(data[off:off + size], "big")
            off += size
        elif size == 0:
            value, off = read_varint(data, off)
        else:
            value = []
            for _ in range(-size):
                n = int.from_bytes(data[off:off + 2], "big")
                value.append(bytes(data[off + 2:off + 2 + n]))
                off += 2 + n
            value = value[0] if size == -1 else tuple(value)
        if ident == 0x26:
            props.setdefault(ident, []).append(value)
        else:
            props[ident] = value
    return props, end


def packet(kind, flags, body):
    return bytes([kind << 4 | flags]) + varint(len(body)) + body


class Connect:
    def __init__(self, when, level, clean, keepalive, properties):
        self.time, self.level, self.clean = when, level, clean
        self.keepalive, self.properties = keepalive, properties

    def __repr__(self):
        return f"Connect(level={self.level}, clean={self.clean}, properties={self.properties})"


class FakeBroker:
    """close_v5: close the connection on a v5 CONNECT without a CONNACK;
    refuse_v5: answer it with a CONNACK of that reason code, then close.
    receive_maximum: advertised in a v5 CONNACK. hold_acks: withhold the
    PUBACKs until release_acks()."""

    def __init__(self, close_v5=False, refuse_v5=None, receive_maximum=None, hold_acks=False):
        self.close_v5 = close_v5
        self.refuse_v5 = refuse_v5
        self.receive_maximum = receive_maximum
        self.hold_acks = hold_acks
        self.refuse = False
        self.connects = []
        self.closed_at = []  # when a v5 CONNECT was answered by a close or refusal
        self.publishes = []  # (topic, payload, qos)
        self.max_unacknowledged = 0
        self._held = {}  # connection -> [packet ids]
        self._levels = {}
        self._lock = threading.Condition(threading.RLock())
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self._stop = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(None)
            if self.refuse:
                conn.close()
                continue
            with self._lock:
                self._held[conn] = []
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        buf = b""
        try:
            while True:
                while True:
                    if len(buf) >= 2:
                        try:
                            length, off = read_varint(buf, 1)
                        except IndexError:
                            length = None
                        if length is not None and len(buf) >= off + length:
                            break
                    more = conn.recv(65536)
                    if not more:
                        raise EOFError
                    buf += more
                first, body, buf = buf[0], buf[off:off + length], buf[off + length:]
                if not self._handle(conn, first >> 4, first & 15, body):
                    break
        except (EOFError, OSError):
            pass
        with self._lock:
            self._held.pop(conn, None)
            self._levels.pop(conn, None)
        conn.close()

    def _handle(self, conn, kind, flags, body):
        level = self._levels.get(conn, 4)
        if kind == CONNECT:
            n = int.from_bytes(body[0:2], "big")
            off = 2 + n
            level, cflags = body[off], body[off + 1]
            keepalive = int.from_bytes(body[off + 2:off + 4], "big")
            props = read_properties(body, off + 4)[0] if level == 5 else {}
            with self._lock:
                self.connects.append(Connect(time.monotonic(), level, bool(cflags & 2), keepalive,
                                             props))
                self._levels[conn] = level
                self._lock.notify_all()
            if level == 5 and (self.close_v5 or self.refuse_v5):
                if self.refuse_v5:
                    conn.sendall(packet(CONNACK, 0, bytes([0, self.refuse_v5, 0])))
                with self._lock:
                    self.closed_at.append(time.monotonic())
                return False
            if level == 5:
                ack_props = b""
                if self.receive_maximum:
                    ack_props = bytes([RECEIVE_MAXIMUM]) + self.receive_maximum.to_bytes(2, "big")
                conn.sendall(packet(CONNACK, 0, b"\0\0" + varint(len(ack_props)) + ack_props))
            else:
                conn.sendall(packet(CONNACK, 0, b"\0\0"))
        elif kind == SUBSCRIBE:
            off = 2
            if level == 5:
                off = read_properties(body, off)[1]
            codes = b""
            while off < len(body):
                n = int.from_bytes(body[off:off + 2], "big")
                codes += bytes([min(body[off + 2 + n] & 3, 1)])
                off += 3 + n
            conn.sendall(packet(SUBACK, 0, body[0:2] + (b"\0" if level == 5 else b"") + codes))
        elif kind == PUBLISH:
            qos = (flags >> 1) & 3
            n = int.from_bytes(body[0:2], "big")
            topic = body[2:2 + n].decode("utf-8", "replace")
            off = 2 + n
            pid = None
            if qos:
                pid = body[off:off + 2]
                off += 2
            if level == 5:
                off = read_properties(body, off)[1]
            with self._lock:
                self.publishes.append((topic, bytes(body[off:]), qos))
                if pid is not None:
                    held = self._held.get(conn)
                    if self.hold_acks and held is not None:
                        held.append(pid)
                        self.max_unacknowledged = max(self.max_unacknowledged, len(held))
                        pid = None
                self._lock.notify_all()
            if pid is not None:
                conn.sendall(packet(PUBACK, 0, pid))
        elif kind == PINGREQ:
            conn.sendall(packet(PINGRESP, 0, b""))
        elif kind == DISCONNECT:
            return False
        return True

    def unacknowledged(self):
        """Publications held without a PUBACK on the connections there are."""
        with self._lock:
            return sum(len(h) for h in self._held.values())

    def release_acks(self, hold=False):
        """Sends every withheld PUBACK; hold: go on withholding later ones."""
        with self._lock:
            self.hold_acks = hold
            held = [(c, list(h)) for c, h in self._held.items()]
            for c, _ in held:
                self._held[c] = []
        for conn, pids in held:
            try:
                conn.sendall(b"".join(packet(PUBACK, 0, p) for p in pids))
            except OSError:
                pass

    def drop(self):
        """Closes every connection there is."""
        with self._lock:
            conns = list(self._held)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def wait(self, predicate, timeout=10, what="broker state"):
        deadline = time.monotonic() + timeout
        with self._lock:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {what}; connects {self.connects}, "
                                         f"{len(self.publishes)} publications")
                self._lock.wait(min(left, 0.2))

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.drop()
        self.sock.close()
