#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

The seeds are committed; this script says how each one was made, so that a
seed can be read and remade. Run it from anywhere: it replaces the files it
makes and leaves any other file alone. Regression inputs (regressions/) are
never made here: they are the inputs that found faults, kept as they were.
"""

import base64
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# --- discovery: datagrams on UDP port 32200 -------------------------------

MAGIC = bytes([0xFE, 0xDC, 0xBA, 0xFF])


def header(version, kind, length, crc):
    return MAGIC + bytes([version, kind]) + struct.pack(">II", length, crc)


def announcement(json_text, version=1):
    payload = base64.b64encode(json_text.encode())
    return header(version, 2, len(payload), zlib.crc32(payload)) + payload


def json_c(members):
    """json-c's default spaced form of a flat object."""
    parts = []
    for key, value in members:
        if isinstance(value, str):
            parts.append('"%s": "%s"' % (key, value.replace("/", "\\/")))
        else:
            parts.append('"%s": %d' % (key, value))
    return "{ " + ", ".join(parts) + " }"


def discovery_seeds():
    record = json_c([("ip", "192.168.1.1"), ("mac", "00:11:22:33:44:55"),
                     ("proto", "mqtt"), ("port", 1883)])
    write("discovery", "request", header(1, 1, 0, 0))
    write("discovery", "announcement", announcement(record))
    write("discovery", "announcement_version_7", announcement(record, version=7))
    write("discovery", "announcement_no_proto",
          announcement(json_c([("ip", "10.0.0.1"), ("mac", "aa:bb:cc:dd:ee:ff"),
                               ("port", 8883)])))
    write("discovery", "announcement_other_types",
          announcement('{"ip": 3232235777, "mac": true, "proto": ["mqtt"], "port": "1883"}'))
    write("discovery", "announcement_null_member",
          announcement('{"ip": "1.2.3.4", "mac": null, "proto": "x", "port": 1}'))
    long_proto = "p" * 64
    write("discovery", "announcement_long_text",
          announcement(json_c([("ip", "1.2.3.4"), ("mac", "00:00:00:00:00:01"),
                               ("proto", long_proto), ("port", 1)])))
    # Length 0: no CRC check, the text after the header is still decoded.
    text = base64.b64encode(record.encode())
    write("discovery", "length_zero_with_text", header(1, 2, 0, 0) + text)
    # Base64 whose length is no multiple of 4, with padding inside.
    odd = base64.b64encode(record.encode())[:-3] + b"=="
    write("discovery", "odd_base64", header(1, 2, len(odd), zlib.crc32(odd)) + odd)
    # A zero byte inside the covered payload ends the text handed on.
    cut = text[:8] + b"\0" + text[8:]
    write("discovery", "zero_in_payload", header(1, 2, len(cut), zlib.crc32(cut)) + cut)
    bad = bytearray(announcement(record))
    bad[20] ^= 0x01
    write("discovery", "crc_mismatch", bytes(bad))
    write("discovery", "length_past_end", header(1, 2, 0xFFFFFFFF, 0) + b"QUJD")
    write("discovery", "short_13", header(1, 1, 0, 0)[:13])
    write("discovery", "not_json", announcement("not json at all"))
    write("discovery", "high_characters",
          header(1, 2, 8, zlib.crc32(b"\x7b\x7f\x80\xff====")) + b"\x7b\x7f\x80\xff====")


# --- worker_lines: worker output in pieces --------------------------------

def literal(data, direct=False):
    """Pieces of at most 63 bytes taken as they are."""
    out = b""
    for i in range(0, len(data), 63):
        chunk = data[i:i + 63]
        out += bytes([len(chunk) | (0x40 if direct else 0)]) + chunk
    return out


def fill(count, byte, direct=False):
    """count copies of byte in one piece (count below 16384)."""
    assert 0 < count < 0x4000
    return bytes([0x80 | (0x40 if direct else 0) | (count >> 8), count & 0xFF, byte])


def worker_lines_seeds():
    write("worker_lines", "topic_and_two_lines", literal(b"rpc/dev1\nfirst\nsecond\n"))
    write("worker_lines", "byte_by_byte",
          b"".join(bytes([0x41, c]) for c in b"t/x\nhello\n\nlast without newline"))
    write("worker_lines", "single_line", literal(b"only/a/topic\n"))
    write("worker_lines", "empty_payload", literal(b"t\n\n\n"))
    write("worker_lines", "zero_bytes", literal(b"to\0pic\nmes\0sage\n"))
    # A line of 8191 characters and its newline fits exactly; the next one is
    # one longer and is dropped whole; the line after it is published.
    write("worker_lines", "line_at_buffer_size",
          literal(b"t\n") + fill(8191, ord("a")) + literal(b"\n") + fill(8192, ord("b"), True) +
          literal(b"\nafter\n"))
    write("worker_lines", "first_line_too_long",
          fill(9000, ord("x")) + literal(b"\nreal/topic\nmsg\n", True))
    write("worker_lines", "long_tail_no_newline", literal(b"t\nm\n") + fill(12000, ord("z")))
    write("worker_lines", "carriage_returns", literal(b"t\r\nline\r\n"))


# --- uci: configuration files ---------------------------------------------

def uci_seeds():
    write("uci", "wireless", """config wifi-device 'radio0'
	option type 'mac80211'
	option channel '36'
	option tavarq '1'

config wifi-iface 'sta0'
	option device 'radio0'
	option mode 'sta'
	option disabled '0'
	option roam_threshold '-70'
	list roam_freq '2412'
	list roam_freq '5180'

config wifi-iface 'sta1'
	option device 'radio0'
	option disabled '1'
""")
    write("uci", "tavsta", """package tavsta

config profile 'sta0_1'
	option ssid "Office \\"5G\\""
	option key 'secret#not a comment'
	option priority 3 # a comment after the value
config profile
	option ssid 'anonymous one'
""")
    write("uci", "quoting", "c t n\no a 'x'\"y\"z\no b \"multi\nline\"\no d \\\n  'continued'\n"
          "o e ''\nl f 'one'\nl f \"two\"\n")
    write("uci", "merging", "config a x\noption o 1\nconfig a x\noption o 2\nlist o 3\n"
          "option p 4\nlist p 5\noption p 6\n")
    write("uci", "anonymous", "config wifi-iface\nconfig wifi-iface\nconfig other\n"
          "config wifi-iface cfg033579\n")
    write("uci", "crlf", "config t 'n'\r\n\toption o 'v'\r\n")
    write("uci", "error_unterminated", "config t n\noption o 'open\n")
    write("uci", "error_option_first", "option o v\nconfig t n\n")
    write("uci", "error_too_many", "config t n extra\n")
    write("uci", "error_redefined", "config a n\nconfig b n\n")
    write("uci", "error_bad_names", "config t bad-name\n")
    write("uci", "comments_only", "# nothing\n\n   # still nothing\n")


# --- blobmsg: bus message tables ------------------------------------------

T_UNSPEC, T_ARRAY, T_TABLE, T_STRING, T_INT64, T_INT32, T_INT16, T_INT8, T_DOUBLE = range(9)


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def blob(ident, payload, extended):
    word = (0x80000000 if extended else 0) | (ident << 24) | (4 + len(payload))
    return pad(struct.pack(">I", word) + payload)


def attr(kind, name, value):
    name = name.encode()
    hdr = pad(struct.pack(">H", len(name)) + name + b"\0")
    return blob(kind, hdr + value, True)


def s(name, text):
    return attr(T_STRING, name, text.encode() + b"\0")


def table(name, *children):
    return attr(T_TABLE, name, b"".join(children))


def array(*children):
    return attr(T_ARRAY, "", b"".join(children))


def blobmsg_seeds():
    write("blobmsg", "pub_args", s("id", "dev1") + s("msg", '{"cmd":"reboot"}'))
    write("blobmsg", "every_type",
          attr(T_UNSPEC, "a", b"") + array(s("", "x"), attr(T_INT32, "", struct.pack(">i", -1))) +
          table("c", s("k", "v")) + s("d", "text") + attr(T_INT64, "e", struct.pack(">q", -2)) +
          attr(T_INT32, "f", struct.pack(">I", 7)) + attr(T_INT16, "g", struct.pack(">h", -3)) +
          attr(T_INT8, "h", b"\x01") + attr(T_DOUBLE, "i", struct.pack(">d", 1.5)) +
          attr(T_INT8, "j", b"\xff"))
    write("blobmsg", "one_name_every_type",
          attr(T_DOUBLE, "x", struct.pack(">d", -0.0)) + attr(T_INT16, "x", b"\x00\x02") +
          s("x", "first string") + s("x", "second string"))
    nested = s("leaf", "deep")
    for depth in range(31):
        nested = table("t%d" % depth, nested)
    write("blobmsg", "nested_31", nested)
    deeper = table("over", nested)
    write("blobmsg", "nested_33", table("too", deeper))
    write("blobmsg", "string_with_zero", attr(T_STRING, "z", b"a\0b\0"))
    write("blobmsg", "bad_int_size", attr(T_INT32, "n", b"\x00\x01"))
    write("blobmsg", "unnamed_in_table", table("t", s("", "no name")))
    write("blobmsg", "raw_blob_nested",
          blob(1, blob(3, b"str\0", False) + blob(6, b"\0\0\0\x05", False), False))
    write("blobmsg", "length_past_end", struct.pack(">I", 0x83000100) + b"\0\x01a\0")


# --- ubusd_frames: what clients send to the bus daemon ---------------------

# The device's message type numbers (OpenWrt's ubusmsg.h).
M_HELLO, M_STATUS, M_DATA, M_PING, M_LOOKUP, M_INVOKE, M_ADD, M_REMOVE, M_SUBSCRIBE = range(9)
A_STATUS, A_OBJPATH, A_OBJID, A_METHOD, A_OBJTYPE, A_SIGNATURE, A_DATA = range(1, 8)


def frame(kind, seq, peer, *attrs):
    body = b"".join(attrs)
    return struct.pack(">BBHI", 0, kind, seq, peer) + struct.pack(">I", 4 + len(body)) + body


def u32(ident, value):
    return blob(ident, struct.pack(">I", value), False)


def text(ident, value):
    return blob(ident, value.encode() + b"\0", False)


def data(ident, payload):
    return blob(ident, payload, False)


class Ids:
    """The ids the router draws with the fuzz target's generator and seed."""

    def __init__(self):
        self.state = 0x9E3779B97F4A7C15
        self.taken = set()

    def _next(self):
        m = (1 << 64) - 1
        s = self.state
        s ^= (s << 13) & m
        s ^= s >> 7
        s ^= (s << 17) & m
        self.state = s
        return (s >> 16) & 0xFFFFFFFF

    def new(self):
        while True:
            i = self._next()
            if i >= 1024 and i not in self.taken:
                self.taken.add(i)
                return i


def ubusd_seeds():
    ids = Ids()
    a, b = ids.new(), ids.new()
    type_id, obj = ids.new(), ids.new()
    signature = table("pub", attr(T_INT32, "id", struct.pack(">I", 3)),
                      attr(T_INT32, "msg", struct.pack(">I", 3)))
    add = frame(M_ADD, 1, 0, text(A_OBJPATH, "tavac"), data(A_SIGNATURE, signature))
    lookup = frame(M_LOOKUP, 2, 0, text(A_OBJPATH, "tav*"))
    invoke = frame(M_INVOKE, 3, 0, u32(A_OBJID, obj), text(A_METHOD, "pub"),
                   data(A_DATA, s("id", "dev1") + s("msg", "hello")))
    reply = frame(M_DATA, 3, b, u32(A_OBJID, obj), data(A_DATA, s("result", "ok")))
    done = frame(M_STATUS, 3, b, u32(A_STATUS, 0), u32(A_OBJID, obj))
    remove = frame(M_REMOVE, 4, 0, u32(A_OBJID, obj))
    # Senders: add (a), lookup (b), invoke (b), reply (a), status (a),
    # remove (a): bits 1 and 2 set.
    write("ubusd_frames", "call_round_trip",
          bytes([0b00000110]) + add + lookup + invoke + reply + done + remove)
    write("ubusd_frames", "lookup_all", bytes([0]) + frame(M_LOOKUP, 1, 0))
    write("ubusd_frames", "invoke_unknown",
          bytes([0]) + frame(M_INVOKE, 9, 0, u32(A_OBJID, 12345), text(A_METHOD, "x")))
    # The owner goes away while a call to its object waits (an invalid frame
    # ends its stream): the caller gets "no response".
    write("ubusd_frames", "owner_leaves_during_call",
          bytes([0b00000010]) + add + invoke + b"\x01garbage")
    write("ubusd_frames", "duplicate_path_then_hello",
          bytes([0b00000010]) + add + add + frame(M_HELLO, 0, 0))
    write("ubusd_frames", "bad_attribute", bytes([0]) + frame(M_LOOKUP, 1, 0, u32(A_OBJPATH, 1)))
    write("ubusd_frames", "partial_frame", bytes([0]) + add[:-4])
    write("ubusd_frames", "ping_subscribe_and_short_invoke",
          bytes([0]) + frame(M_PING, 1, 0, text(A_OBJPATH, "x")) +
          frame(M_SUBSCRIBE, 2, 0, u32(A_OBJID, 12345)) + frame(M_INVOKE, 3, 0, text(A_METHOD, "x")))


# --- eeprom_record: the key and the EEPROM contents ------------------------

def record(payload, length=None, tag=b"TAVINF"):
    payload = payload.encode() if isinstance(payload, str) else payload
    n = len(payload) if length is None else length
    return tag + b"\x01\x00" + struct.pack("<I", n) + payload


def eeprom_seeds():
    info = '{"mac":"00:11:22:33:44:55","sn":"TAV0001","hw":1}'
    write("eeprom_record", "mac", b"mac\0" + record(info))
    write("eeprom_record", "key_case", b"MAC\0" + record(info))
    write("eeprom_record", "number_member", b"hw\0" + record(info))
    write("eeprom_record", "first_of_two_cases", b"sn\0" + record('{"SN":1,"sn":"later"}'))
    write("eeprom_record", "not_json", b"mac\0" + record("not json"))
    write("eeprom_record", "length_zero", b"mac\0" + record(""))
    write("eeprom_record", "foreign_tag", b"mac\0" + record(info, tag=b"OTHERS"))
    write("eeprom_record", "blank", b"mac\0" + b"\xff" * 64)
    write("eeprom_record", "length_past_device", b"mac\0" + record(info, length=0x00100000))
    write("eeprom_record", "length_past_data", b"mac\0" + record(info, length=200))
    write("eeprom_record", "nested", b"a\0" + record('{"a":{"a":"inner"},"b":["a"]}'))
    # The second copy of the default 32 KiB part with 32-byte pages, from
    # 16384: the record and its CRC-32, little-endian.
    copy = record(info) + struct.pack("<I", zlib.crc32(record(info)))
    cut = b"\xff" * 6 + record('{"mac":"00:11:22:33:44:66"')[6:]
    write("eeprom_record", "second_copy", b"mac\0" + cut.ljust(16384, b"\xff") + copy)
    write("eeprom_record", "second_copy_bad_check",
          b"mac\0" + cut.ljust(16384, b"\xff") + copy[:-1] + b"\x00")


# --- agent_messages: topic, a zero byte, payload ---------------------------

def agent_seeds():
    write("agent_messages", "upload", b"upload/dev1\0" + b'{"type":"status","up":1}')
    write("agent_messages", "rpc_rsp", b"rpc_rsp/dev1/42\0done")
    write("agent_messages", "offline", b"offline/dev1\0gone")
    write("agent_messages", "offline_long_id", b"offline/0123456789abcdef\0x")
    write("agent_messages", "offline_empty_id", b"offline/\0x")
    write("agent_messages", "offline_no_payload", b"offline/dev1\0")
    write("agent_messages", "offlinex", b"offlinex/a\0payload")
    write("agent_messages", "no_payload", b"upload/dev1")
    write("agent_messages", "zero_in_payload", b"upload/a\0before\0after")
    write("agent_messages", "escapes", b"up/\"q\"\\/\x01\x1f\0pay\"load\\/\n\t\xc3\xa9\xff")
    write("agent_messages", "other_topic", b"#\0+")


# --- station_profile: ssid, bssid, encryption, key, priority, status SSID --

def station_profile_seeds():
    def profile(*values):
        return b"\0".join(v if isinstance(v, bytes) else v.encode() for v in values)
    write("station_profile", "psk2", profile('"home"', "", "psk2+ccmp", '"pass phrase"', "2",
                                             "home"))
    write("station_profile", "mixed_hex", profile("4d794e6574", "0a:1b:2c:3d:4e:5f", "mixed-psk",
                                                  "0123456789abcdef" * 4, "0x10", "caf\xc3\xa9"))
    write("station_profile", "escaped", profile('P"caf\\xc3\\xa9 \\"x\\" \\101"', "any", "", "", "-3",
                                                b"\xe9\x01\""))
    write("station_profile", "comments", profile('"a#b" # c', "0a:1b:2c:3d:4e:5f junk", "mixed-psk",
                                                 '"abcdefgh"xyz', "5 # five", "x"))
    write("station_profile", "bad", profile("office", "0a-1b", "psk2+ccmp", '"short', "08", ""))
    write("station_profile", "wildcard", profile("NULL", "", "", "", "", ""))
    write("station_profile", "line_feed", profile('"a\nb"', "", "", "", "", ""))
    write("station_profile", "too_long", profile("a" * 300))
    write("station_profile", "comment_after_pair", profile('"a"b#"c"', "any #\"x\"", "mixed-psk",
                                                           '"1234567"#"x"', '5 #"x"', ""))
    write("station_profile", "line_end", profile('"a"' + " " * 1991 + "b"))
    # Status SSIDs that look like UTF-8 and are not (RFC 3629), and its edges.
    for name, ssid in (("status_above_max", b"\xf4\x90\x80\x80"),
                       ("status_overlong", b"\xe0\x80\xaf"),
                       ("status_f7", b"\xf7\xbf\xbf\xbf"),
                       ("status_surrogate", b"\xed\xa0\x80"),
                       ("status_edges", b"\xf4\x8f\xbf\xbf\xed\x9f\xbf\xf0\x90\x80\x80")):
        write("station_profile", name, profile('"a"', "", "", "", "", ssid))


def main():
    discovery_seeds()
    worker_lines_seeds()
    uci_seeds()
    blobmsg_seeds()
    ubusd_seeds()
    eeprom_seeds()
    agent_seeds()
    station_profile_seeds()


if __name__ == "__main__":
    main()
