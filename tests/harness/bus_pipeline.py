"""A bus client that sends many calls on one connection before it reads
any answer (pipelined), as one busy local program does, and collects each
call's status. It speaks the bus's wire format itself: the ubus command
makes one connection per call and waits for each answer.

The message type numbers come from the bus's own header (ubusmsg.h), so
that the client follows the daemon it talks to."""

import os
import re
import socket
import struct

import tav

HEADER = os.path.join(tav.SOURCE_DIR, "platform", "include", "ubusmsg.h")

ATTR_STATUS, ATTR_OBJPATH, ATTR_OBJID, ATTR_METHOD = 1, 2, 3, 4
ATTR_DATA = 7
BLOBMSG_STRING = 3
EXTENDED = 0x80000000


def message_types(header=HEADER):
    """{name: number} of enum ubus_msg_type in header."""
    with open(header) as f:
        text = f.read()
    body = re.search(r"enum ubus_msg_type\s*\{(.*?)\}", text, re.S).group(1)
    body = re.sub(r"/\*.*?\*/|//[^\n]*", "", body, flags=re.S)
    types, n = {}, 0
    for item in body.split(","):
        item = item.strip()
        if not item:
            continue
        name, _, value = item.partition("=")
        if value.strip():
            n = int(value.strip(), 0)
        types[name.strip()] = n
        n += 1
    return types


def pad4(n):
    return (n + 3) & ~3


def attr(kind, payload, extended=False):
    head = (EXTENDED if extended else 0) | (kind << 24) | (4 + len(payload))
    return struct.pack(">I", head) + payload + b"\0" * (pad4(len(payload)) - len(payload))


def blobmsg_string(name, value):
    name = name.encode()
    hdr = struct.pack(">H", len(name)) + name + b"\0"
    hdr += b"\0" * (pad4(len(hdr)) - len(hdr))
    return attr(BLOBMSG_STRING, hdr + value.encode() + b"\0", extended=True)


def frame(kind, seq, peer, attrs):
    return struct.pack(">BBHI", 0, kind, seq, peer) + attr(0, b"".join(attrs))


def attrs_of(payload):
    out = {}
    off = 0
    while off + 4 <= len(payload):
        head = struct.unpack(">I", payload[off:off + 4])[0]
        length = head & 0xFFFFFF
        out[(head >> 24) & 0x7F] = payload[off + 4:off + length]
        off += pad4(length)
    return out


class BusConnection:
    def __init__(self, path, header=HEADER):
        self.types = message_types(header)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.connect(path)
        self.buf = b""
        kind, _, _, _ = self.read()  # HELLO
        assert kind == self.types["UBUS_MSG_HELLO"], kind

    def read(self):
        """(type, seq, peer, attributes) of the next frame."""
        while True:
            if len(self.buf) >= 12:
                length = struct.unpack(">I", self.buf[8:12])[0] & 0xFFFFFF
                total = 8 + pad4(length)
                if len(self.buf) >= 8 + length:
                    kind, seq, peer = struct.unpack(">xBHI", self.buf[:8])
                    payload = self.buf[12:8 + length]
                    self.buf = self.buf[total:]
                    return kind, seq, peer, attrs_of(payload)
            more = self.sock.recv(65536)
            if not more:
                raise EOFError("the bus daemon closed the connection")
            self.buf += more

    def lookup(self, path):
        self.sock.sendall(frame(self.types["UBUS_MSG_LOOKUP"], 1, 0,
                                [attr(ATTR_OBJPATH, path.encode() + b"\0")]))
        object_id = None
        while True:
            kind, _, _, a = self.read()
            if kind == self.types["UBUS_MSG_DATA"] and ATTR_OBJID in a:
                object_id = struct.unpack(">I", a[ATTR_OBJID])[0]
            elif kind == self.types["UBUS_MSG_STATUS"]:
                return object_id

    def pipelined(self, object_id, method, calls):
        """Sends every call (a dict of string arguments) at once, then reads
        every answer; gives the statuses in the order of the calls."""
        invoke = self.types["UBUS_MSG_INVOKE"]
        frames = []
        for i, args in enumerate(calls):
            data = b"".join(blobmsg_string(k, v) for k, v in args.items())
            frames.append(frame(invoke, (i + 2) & 0xFFFF, object_id,
                                [attr(ATTR_OBJID, struct.pack(">I", object_id)),
                                 attr(ATTR_METHOD, method.encode() + b"\0"),
                                 attr(ATTR_DATA, data)]))
        self.sock.sendall(b"".join(frames))
        statuses = {}
        while len(statuses) < len(calls):
            kind, seq, _, a = self.read()
            if kind == self.types["UBUS_MSG_STATUS"]:
                statuses[seq] = struct.unpack(">I", a[ATTR_STATUS])[0]
        return [statuses[(i + 2) & 0xFFFF] for i in range(len(calls))]

    def close(self):
        self.sock.close()
