"""tavinfo against an emulated EEPROM: the real binary, with the preload
library of this directory serving /dev/i2c-0 from a file (page wrap, write
cycle, write protect, failing transfers) and tracing every call on it."""

import errno
import fcntl
import os
import re
import struct
import unittest
import zlib

import tav

TAVINFO = tav.bin_path("tavinfo")
PRELOAD = os.environ.get("TAV_EEPROM_PRELOAD", "")
PAGE = int(os.environ.get("TAV_EEPROM_PAGE_SIZE", "32"))
CAPACITY = int(os.environ.get("TAV_EEPROM_CAPACITY", "32768"))
HEADER = 12
# The largest record: the device, or one I2C message.
LARGEST = min(CAPACITY, 65535)
# The C library's own text (glibc: "Input/output error", musl: "I/O error").
EIO = tav.strerror(errno.EIO).encode()
# The second copy: from the page boundary at or below half the part, the
# record followed by its CRC-32, little-endian.
CHECK = 4


def usage(program=TAVINFO):
    return (f"Usage: {program} [options]\nOptions:\n"
            " -s <text>:\t\twrite a new record holding text (a JSON object)\n"
            " -g <key>:\t\tprint the text value of the member key of the stored record\n"
            " -h:\t\t\tprint this help and exit\n"
            "With both -s and -g only the write is done.\n\n").encode()


def backup_address(capacity=CAPACITY, page=PAGE):
    return capacity // 2 // page * page


BACKUP = backup_address()


def fits_twice(size, capacity=CAPACITY, page=PAGE):
    """Whether a record of size bytes fits the part twice."""
    at = backup_address(capacity, page)
    return size <= at and size + CHECK <= capacity - at


def text_of_size(size, serial=b"SN"):
    """A JSON text whose record is size bytes, with the given serial."""
    head = b'{"serial":"' + serial + b'","pad":"'
    return head + b"p" * (size - HEADER - len(head) - 2) + b'"}'


def record(text, tag=b"TAVINF", version=1, reserved=0, length=None):
    n = len(text) if length is None else length
    return tag + bytes([version, reserved]) + struct.pack("<I", n) + text


def sealed(text):
    """The second copy of the record holding text."""
    r = record(text)
    return r + struct.pack("<I", zlib.crc32(r))


def image(first=b"", second=b"", capacity=CAPACITY, page=PAGE):
    """The part's content: first from address 0, second from the backup
    address, blank (0xFF) elsewhere."""
    at = backup_address(capacity, page)
    out = bytearray(first + b"\xff" * (capacity - len(first)))
    out[at:at + len(second)] = second
    return bytes(out)


def chunks(at, length, page=PAGE):
    """The page writes of length bytes from at: [(address, length)]."""
    out = []
    while length:
        n = min(length, page - at % page)
        out.append(("w", at, n))
        at, length = at + n, length - n
    return out


def copy_writes(at, size, page=PAGE):
    """The operations that write a copy of size bytes at at: the tag
    blanked, the rest, a read back, the tag, a read back."""
    return (chunks(at, 6, page) + chunks(at + 6, size - 6, page) + [("r", at, size)]
            + chunks(at, 6, page) + [("r", at, size)])


class Eeprom:
    """The backing file of one emulated device (blank 0xFF bytes after the
    given content) and the environment that puts it in place of /dev/i2c-0.
    present=False names a file that does not exist: no device."""

    def __init__(self, test, content=b"", capacity=CAPACITY, page=PAGE, busy_us=3000, wp=False,
                 fail=None, present=True):
        d = tav.tempdir(test, "tav-eeprom-")
        self.path = os.path.join(d, "eeprom.bin")
        self.trace_path = os.path.join(d, "trace")
        if present:
            tav.write_file(self.path, content + b"\xff" * (capacity - len(content)))
        env = dict(os.environ)
        env.update({
            "LD_PRELOAD": PRELOAD,
            "TAV_EEPROM_FILE": self.path,
            "TAV_EEPROM_PAGE": str(page),
            "TAV_EEPROM_BUSY_US": str(busy_us),
            "TAV_EEPROM_WP": "1" if wp else "0",
            "TAV_EEPROM_FAIL": str(fail or 0),
            "TAV_EEPROM_TRACE": self.trace_path,
        })
        if tav.SANITIZED:
            # The sanitizer runtime would refuse a preload ahead of it.
            old = env.get("ASAN_OPTIONS")
            env["ASAN_OPTIONS"] = (old + ":" if old else "") + "verify_asan_link_order=0"
        self.env = env

    def run(self, *args, program=TAVINFO):
        return tav.run([program, *args], env=self.env)

    def content(self):
        with open(self.path, "rb") as f:
            return f.read()

    def trace(self):
        if not os.path.exists(self.trace_path):
            return []
        with open(self.trace_path) as f:
            return f.read().splitlines()

    def clear_trace(self):
        if os.path.exists(self.trace_path):
            os.unlink(self.trace_path)


RDWR = re.compile(r"rdwr((?: [wr][0-9a-f]{2}:\d+(?:@[0-9a-f]{4})?)*) (ok|nak|eio)$")
MSG = re.compile(r"([wr])([0-9a-f]{2}):(\d+)(?:@([0-9a-f]{4}))?")


def transfers(trace):
    """The I2C_RDWR lines of a trace: [(messages, result)], each message
    (kind, bus address, length, memory address or None)."""
    out = []
    for line in trace:
        m = RDWR.match(line)
        if m:
            msgs = [(k, int(a, 16), int(n), int(at, 16) if at else None)
                    for k, a, n, at in MSG.findall(m.group(1))]
            out.append((msgs, m.group(2)))
    return out


def operations(test, trace):
    """The transfers of a trace as operations: ("w", address, data length)
    for a page write, each followed by polls until the device answers, and
    ("r", address, length) for a read; polls are checked and left out.
    Gives (operations, number of polls the busy device refused)."""
    ops, naks = [], 0
    xfers = transfers(trace)
    i = 0
    while i < len(xfers):
        msgs, result = xfers[i]
        test.assertEqual(result, "ok", xfers[i])
        i += 1
        if len(msgs) == 2:
            test.assertEqual((msgs[0][:3], msgs[1][:2]), (("w", 0x50, 2), ("r", 0x50)))
            ops.append(("r", msgs[0][3], msgs[1][2]))
            continue
        (kind, bus, length, address), = msgs
        test.assertEqual((kind, bus), ("w", 0x50), xfers[i - 1])
        test.assertGreater(length, 2)
        ops.append(("w", address, length - 2))
        while True:
            (poll,), result = xfers[i]
            test.assertEqual(poll[:3], ("r", 0x50, 1))
            i += 1
            if result == "ok":
                break
            naks += 1
    return ops, naks


class Base(unittest.TestCase):
    def setUp(self):
        self.assertTrue(PRELOAD and os.path.exists(PRELOAD), "TAV_EEPROM_PRELOAD not built")

    def assertSession(self, trace):
        """The device is opened, locked and set up before any transfer, and
        closed at the end."""
        self.assertEqual(trace[:5], ["open", "flock 2", "locked", "timeout 1", "retries 2"],
                         trace)
        self.assertTrue(all(line.startswith("rdwr") for line in trace[5:-1]), trace)
        self.assertEqual(trace[-1], "close", trace)


class Reading(Base):
    def test_prints_the_string_member_or_nothing(self):
        serial = b'{"serial":"SN-0042","model":"AP7"}'
        whole = text_of_size(LARGEST, b"SN-FULL")
        cases = [
            ("string member", record(serial), "serial", b"SN-0042\n"),
            ("key in other case", record(serial), "SERIAL", b"SN-0042\n"),
            ("second member", record(serial), "Model", b"AP7\n"),
            ("escapes decoded", record(b'{"s":"a\\nb\\u0041"}'), "s", b"a\nbA\n"),
            ("empty string", record(b'{"s":""}'), "s", b"\n"),
            ("missing key", record(serial), "mac", b""),
            ("number", record(b'{"n":42}'), "n", b""),
            ("bool", record(b'{"b":true}'), "b", b""),
            ("object", record(b'{"o":{"o":"x"}}'), "o", b""),
            ("null", record(b'{"z":null}'), "z", b""),
            ("array", record(b'{"a":["x"]}'), "a", b""),
            ("duplicate keys, first a string", record(b'{"Mac":"first","MAC":"second"}'), "mac",
             b"first\n"),
            ("duplicate keys, first not a string", record(b'{"MAC":5,"mac":"second"}'), "mac", b""),
            ("version and reserved not examined", record(serial, version=9, reserved=0x55),
             "serial", b"SN-0042\n"),
            ("the largest record", record(whole), "serial", b"SN-FULL\n"),
            ("foreign tag", record(serial, tag=b"TAVINX"), "serial", b""),
            ("blank EEPROM", b"", "serial", b""),
            ("zeroed EEPROM", bytes(64), "serial", b""),
            ("length 0", record(serial, length=0), "serial", b""),
            ("damaged length 0xFFFFFFFF", record(serial, length=0xFFFFFFFF), "serial", b""),
            ("length past the device or one message",
             record(serial, length=LARGEST - HEADER + 1), "serial", b""),
            ("length past one message", record(serial, length=65536 - HEADER), "serial", b""),
            ("length cuts the text", record(serial, length=5), "serial", b""),
            ("not JSON", record(b"serial=SN-0042"), "serial", b""),
            ("JSON that is not an object", record(b'["serial","x"]'), "serial", b""),
            # The second copy, when the record at address 0 is not valid.
            ("second copy under a blank record", image(b"", sealed(serial)), "serial",
             b"SN-0042\n"),
            ("second copy under a cut record", image(b"\xff" * 6 + record(b'{"serial":"N')[6:],
                                                    sealed(serial)), "model", b"AP7\n"),
            ("second copy under a damaged length",
             image(record(b'{"serial":"N"}', length=0xFFFFFFFF), sealed(serial)), "serial",
             b"SN-0042\n"),
            ("a valid record wins over the second copy",
             image(record(b'{"serial":"NEW"}'), sealed(serial)), "serial", b"NEW\n"),
            ("a record of length 0 wins too", image(record(b"", length=0), sealed(serial)),
             "serial", b""),
            ("second copy with a wrong check value",
             image(b"", sealed(serial)[:-1] + bytes([sealed(serial)[-1] ^ 1])), "serial", b""),
            ("second copy cut short", image(b"", sealed(serial)[:-CHECK]), "serial", b""),
            ("second copy whose length runs past the part",
             image(b"", record(serial, length=CAPACITY - BACKUP - HEADER - CHECK + 1)), "serial",
             b""),
        ]
        for name, content, key, expected in cases:
            with self.subTest(name):
                dev = Eeprom(self, content)
                before = dev.content()
                rc, out, err = dev.run("-g", key)
                self.assertEqual((rc, out, err), (0, expected, b""))
                self.assertEqual(dev.content(), before)
                trace = dev.trace()
                self.assertSession(trace)
                # Only reads: the header, then the whole record when it can
                # be read, of the record at address 0 and then, when that is
                # not valid, of the second copy; never past the device.
                ops, _ = operations(self, trace)
                self.assertTrue(all(op[0] == "r" and op[1] + op[2] <= CAPACITY for op in ops))
                rest = ops[1:]
                self.assertEqual(ops[0], ("r", 0, HEADER))
                self.assertTrue(rest == [] or (len(rest) == 1 and rest[0][1] == 0)
                                or (rest[0] == ("r", BACKUP, HEADER) and len(rest) <= 2
                                    and rest[-1][1] == BACKUP), ops)

    def test_no_device(self):
        dev = Eeprom(self, present=False)
        rc, out, err = dev.run("-g", "serial")
        self.assertEqual((rc, out), (0, b""))
        self.assertEqual(err, b"open error: No such file or directory\n")

    def test_failing_transfer(self):
        for fail in (1, 2):  # the header, the whole record
            with self.subTest(fail=fail):
                dev = Eeprom(self, record(b'{"serial":"SN-1"}'), fail=fail)
                rc, out, err = dev.run("-g", "serial")
                self.assertEqual((rc, out), (0, b""))
                self.assertEqual(err, b"ioctl I2C_RDWR: " + EIO + b"\n")


class Writing(Base):
    def assertWritten(self, dev, text, busy, old):
        """Written over a part that held the record of old at address 0
        only: the old record was copied to the backup address first, then
        the new one written at address 0 and then copied there, each with
        its tag last (copy_writes); chunks within pages, each followed by
        polls until the device answers. Nothing else changed."""
        want, was = record(text), record(old)
        content = bytearray(image(was, sealed(old)))
        content[:len(want)] = want
        if fits_twice(len(want)):
            content[BACKUP:BACKUP + len(want) + CHECK] = sealed(text)
        elif len(want) <= BACKUP:
            content[BACKUP:BACKUP + 6] = b"\xff" * 6
        self.assertEqual(dev.content(), bytes(content))
        trace = dev.trace()
        self.assertSession(trace)
        ops, naks = operations(self, trace)
        expected = [("r", 0, HEADER), ("r", 0, len(was)), ("r", BACKUP, HEADER)]
        expected += copy_writes(BACKUP, len(was) + CHECK)
        expected += copy_writes(0, len(want))
        if fits_twice(len(want)):
            expected += copy_writes(BACKUP, len(want) + CHECK)
        elif len(want) <= BACKUP:
            expected += chunks(BACKUP, 6)
        self.assertEqual(ops, expected)
        # With a write cycle after every chunk, some polls must find the
        # device busy; a loaded machine may be late for a few of them.
        if busy and len(want) >= 8 * PAGE:
            self.assertGreater(naks, 0, "the device was never found busy")

    def test_write_then_read_back(self):
        pages = -(-40 // PAGE)  # whole pages of at least 40 bytes
        texts = [
            ("short", b'{"serial":"SN-0042","Model":"AP7"}', 3000),
            ("whole pages", text_of_size(pages * PAGE), 3000),
            ("one byte past a page", text_of_size(pages * PAGE + 1), 3000),
            ("many pages", text_of_size(10 * PAGE + 40, b"SN-9"), 3000),
            ("the largest record", text_of_size(LARGEST, b"SN-W"), 200),
        ]
        for name, text, busy in texts:
            with self.subTest(name, size=len(text) + HEADER):
                dev = Eeprom(self, record(b'{"serial":"OLD"}'), busy_us=busy)
                rc, out, err = dev.run("-s", text.decode())
                self.assertEqual((rc, out, err), (0, b"", b""))
                self.assertWritten(dev, text, busy, b'{"serial":"OLD"}')
                rc, out, err = dev.run("-g", "SERIAL")
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(out, text.split(b'"')[3] + b"\n")

    def test_text_that_is_not_a_json_object_is_refused_before_the_device_is_touched(self):
        old = record(b'{"k":"old"}')
        for text in ('{"sn":"a"b"}', "serial=SN-0042 {", '{"k":"v"', '["k","v"]', '"k"', "7",
                     "null", "", " ", '{"k":"v"} x', '{"k":"v"}{"l":"w"}'):
            with self.subTest(text=text):
                dev = Eeprom(self, old)
                self.assertEqual(dev.run("-s", text),
                                 (255, b"", b"record is not a JSON object: Invalid argument\n"))
                self.assertEqual(dev.trace(), [], "the device was touched")
                self.assertEqual(dev.run("-g", "k"), (0, b"old\n", b""))
        # Blanks around the object are part of a JSON text: stored as given.
        dev = Eeprom(self, old)
        self.assertEqual(dev.run("-s", ' {"k":"new"}\n'), (0, b"", b""))
        self.assertWritten(dev, b' {"k":"new"}\n', 3000, b'{"k":"old"}')

    def test_with_both_options_only_the_write_is_done(self):
        for args in (["-s", '{"k":"new"}', "-g", "k"], ["-g", "k", "-s", '{"k":"new"}']):
            with self.subTest(args=args):
                dev = Eeprom(self, record(b'{"k":"old"}'))
                self.assertEqual(dev.run(*args), (0, b"", b""))
                self.assertWritten(dev, b'{"k":"new"}', 3000, b'{"k":"old"}')

    def test_no_options_touch_nothing(self):
        dev = Eeprom(self, record(b'{"k":"old"}'))
        before = dev.content()
        self.assertEqual(dev.run(), (0, b"", b""))
        self.assertEqual(dev.content(), before)
        self.assertEqual(dev.trace(), [])

    def test_help_prints_the_usage_and_touches_nothing(self):
        for args in (["-h"], ["-s", '{"k":"new"}', "-h"], ["-h", "-x"], ["-g", "k", "-h"]):
            with self.subTest(args=args):
                dev = Eeprom(self, record(b'{"k":"old"}'))
                before = dev.content()
                self.assertEqual(dev.run(*args), (0, usage(), b""))
                self.assertEqual(dev.content(), before)
                self.assertEqual(dev.trace(), [])

    def test_unknown_options_and_operands_print_the_usage_and_touch_nothing(self):
        # (arguments, the text before the usage: None for getopt's own
        # diagnostic, in the words of the C library, which differ: glibc's
        # "invalid option -- 'x'", musl's "unrecognized option: x")
        cases = [
            (["-x"], None),
            (["-x", "-g", "k"], None),
            (["-s", '{"k":"new"}', "-x"], None),
            (["-g"], None),
            (["-s"], None),
            (["k"], b"unexpected argument: k\n"),
            (["-g", "k", "extra"], b"unexpected argument: extra\n"),
            # An option after an operand does not count, on any C library.
            (["k", "-s", '{"k":"new"}'], b"unexpected argument: k\n"),
            (["--", "-g", "k"], b"unexpected argument: -g\n"),
        ]
        for args, before_usage in cases:
            with self.subTest(args=args):
                dev = Eeprom(self, record(b'{"k":"old"}'))
                before = dev.content()
                rc, out, err = dev.run(*args)
                self.assertEqual((rc, out), (1, b""))
                self.assertTrue(err.endswith(usage()), err)
                head = err[:-len(usage())]
                if before_usage is None:
                    said = tav.c_library_text("getopt", TAVINFO, "+g:s:h", *args)
                    self.assertEqual(head, said.encode())
                else:
                    self.assertEqual(head, TAVINFO.encode() + b": " + before_usage)
                self.assertEqual(dev.content(), before)
                self.assertEqual(dev.trace(), [])

    def test_no_device(self):
        dev = Eeprom(self, present=False)
        self.assertEqual(dev.run("-s", '{"k":"v"}'),
                         (255, b"", b"open error: No such file or directory\n"))

    def test_refused_writes_keep_the_stored_record(self):
        old = record(b'{"k":"old"}')
        text = '{"k":"' + "v" * (PAGE + 8) + '"}'
        cases = [
            ("first chunk fails", dict(fail=1), text, b"ioctl I2C_RDWR: " + EIO),
            ("write protected", dict(wp=True), text, b"verify error: " + EIO),
            ("too large for the device", {}, text_of_size(CAPACITY + 1).decode(),
             b"record too large: File too large"),
            ("one byte past the largest record", {}, text_of_size(LARGEST + 1).decode(),
             b"record too large: File too large"),
            ("too large for one message", {}, text_of_size(65536).decode(),
             b"record too large: File too large"),
        ]
        for name, kw, text, report in cases:
            with self.subTest(name):
                dev = Eeprom(self, old, **kw)
                self.assertEqual(dev.run("-s", text), (255, b"", report + b"\n"))
                self.assertEqual(dev.content()[:len(old)], old)
                if name.startswith("too large"):
                    self.assertEqual(dev.trace(), [], "the device was touched")

    def test_failures_after_the_first_chunk(self):
        # Without a write cycle each chunk is followed by one poll, and the
        # read back of the second copy comes last.
        text = '{"k":"v"}'
        dev = Eeprom(self, busy_us=0)
        self.assertEqual(dev.run("-s", text), (0, b"", b""))
        xfers = [msgs for msgs, _ in transfers(dev.trace())]
        first_poll = next(i for i, m in enumerate(xfers) if m == [("r", 0x50, 1, None)]) + 1
        self.assertEqual(xfers[-1][0], ("w", 0x50, 2, BACKUP))
        cases = [
            ("failed poll is retried", first_poll, (0, b"", b"")),
            ("read back fails", len(xfers), (255, b"", b"ioctl I2C_RDWR: " + EIO + b"\n")),
        ]
        for name, fail, expected in cases:
            with self.subTest(name):
                dev = Eeprom(self, busy_us=0, fail=fail)
                self.assertEqual(dev.run("-s", text), expected)
                self.assertEqual(dev.content()[:HEADER + len(text)], record(text.encode()))
                self.assertEqual(dev.run("-g", "k"), (0, b"v\n", b""))

    def test_device_that_never_ends_its_write_cycle(self):
        dev = Eeprom(self, busy_us=30_000_000)
        self.assertEqual(dev.run("-s", '{"k":"v"}'),
                         (255, b"", b"ioctl I2C_RDWR: No such device or address\n"))

    @unittest.skipIf(PAGE < 2, "no smaller page to emulate")
    def test_page_smaller_than_the_build_setting_is_caught_by_the_read_back(self):
        dev = Eeprom(self, page=PAGE // 2)
        text = '{"k":"' + "v" * (2 * PAGE) + '"}'
        self.assertEqual(dev.run("-s", text), (255, b"", b"verify error: " + EIO + b"\n"))
        self.assertNotEqual(dev.content()[:HEADER + len(text)], record(text.encode()))


class Locking(Base):
    def test_a_run_waits_while_another_holds_the_device(self):
        for args, out_expected in ((["-g", "k"], b"old\n"), (["-s", '{"k":"new"}'], b"")):
            with self.subTest(args=args):
                dev = Eeprom(self, record(b'{"k":"old"}'))
                before = dev.content()
                with open(dev.path, "rb") as holder:
                    fcntl.flock(holder, fcntl.LOCK_EX)
                    with tav.Proc([TAVINFO, *args], env=dev.env) as p:
                        tav.wait_until(lambda: "flock 2" in dev.trace(), what="the lock request")
                        self.assertTrue(p.running())
                        self.assertEqual(dev.trace(), ["open", "flock 2"])
                        self.assertEqual(dev.content(), before)
                        fcntl.flock(holder, fcntl.LOCK_UN)
                        self.assertEqual(p.wait(), 0, p.output())
                        self.assertEqual((p.bytes("out"), p.bytes("err")), (out_expected, b""))
                self.assertSession(dev.trace())

    def test_two_writers_racing_leave_one_whole_record(self):
        texts = [text_of_size(40 * PAGE + 7, b"SN-A"), text_of_size(30 * PAGE + 3, b"SN-B")]
        for attempt in range(4):
            with self.subTest(attempt=attempt):
                dev = Eeprom(self, record(b'{"serial":"OLD"}'), busy_us=1000)
                procs = [tav.Proc([TAVINFO, "-s", t.decode()], env=dev.env) for t in texts]
                for p in procs:
                    with p:
                        self.assertEqual((p.wait(), p.bytes("out"), p.bytes("err")),
                                         (0, b"", b""))
                content = dev.content()
                whole = [t for t in texts if content.startswith(record(t))]
                self.assertEqual(len(whole), 1, "the last writer's record, whole")
                rc, out, _ = dev.run("-g", "serial")
                self.assertEqual((rc, out), (0, whole[0].split(b'"')[3] + b"\n"))


SMALL = os.environ.get("TAVINFO_SMALL_PART", "")
SMALL_CAPACITY = 4096


def line_record(sn, mac, hw, pad=0):
    """What the end of the line writes: serial, MAC address and hardware
    revision, padded to span more pages."""
    text = '{"sn":"%s","mac":"%s","hw":"%s"' % (sn, mac, hw)
    if pad:
        text += ',"pad":"' + "p" * pad + '"'
    return (text + "}").encode()


def values_of(text):
    """What -g prints for each key of a line record."""
    return tuple(text.split(b'"')[i] + b"\n" for i in (3, 7, 11))


class PowerCut(Base):
    """A power cut at every I2C transfer of a write: the device then holds
    what the transfers before it stored, and -g, run afterwards, answers
    every key from one record, the old or the new."""

    KEYS = ("sn", "mac", "hw")
    OLD = line_record("A0000001", "00:11:22:33:44:55", "r1")
    SAME_LENGTH = line_record("A0000002", "00:11:22:33:44:66", "r2")

    def values(self, dev, program):
        out = []
        for key in self.KEYS:
            rc, value, err = dev.run("-g", key, program=program)
            self.assertEqual((rc, err), (0, b""))
            out.append(value)
        return tuple(out)

    def cut_everywhere(self, old, new, capacity=CAPACITY, program=TAVINFO, two_copies=True,
                       factory_image=False):
        """Writes old (with tavinfo, or as a factory image that holds the
        record at address 0 only), then new, cut at each of its transfers
        in turn. Gives the number of cut points."""
        start = Eeprom(self, record(old) if factory_image else b"", capacity=capacity, busy_us=0)
        if not factory_image:
            self.assertEqual(start.run("-s", old.decode(), program=program), (0, b"", b""))
        image = start.content()
        whole = Eeprom(self, image, capacity=capacity, busy_us=0)
        self.assertEqual(whole.run("-s", new.decode(), program=program), (0, b"", b""))
        count = len(transfers(whole.trace()))
        self.assertEqual(self.values(whole, program), values_of(new))
        allowed = {values_of(old): "old", values_of(new): "new"}
        if not two_copies:
            allowed[(b"", b"", b"")] = "nothing"
        seen = set()
        for cut in range(1, count + 1):
            with self.subTest(cut=cut, of=count):
                dev = Eeprom(self, image, capacity=capacity, busy_us=0)
                dev.env["TAV_EEPROM_CUT"] = str(cut)
                rc, out, _ = dev.run("-s", new.decode(), program=program)
                self.assertEqual((rc, out), (255, b""))
                dev.env["TAV_EEPROM_CUT"] = "0"
                got = self.values(dev, program)
                self.assertIn(got, allowed, "a mix of records, or nothing")
                seen.add(allowed[got])
        # The cuts reach both sides of the moment the new record takes over.
        self.assertEqual(seen, {"old", "new"} | ({"nothing"} if not two_copies else set()))
        return count

    def test_the_mix_of_a_cut_write_as_first_seen(self):
        # A write of a record of the same length, cut at its third
        # transfer, once gave sn A0000002 with mac ...:55 and hw r1.
        dev = Eeprom(self, busy_us=0)
        self.assertEqual(dev.run("-s", self.OLD.decode()), (0, b"", b""))
        dev.env["TAV_EEPROM_CUT"] = "3"
        self.assertEqual(dev.run("-s", self.SAME_LENGTH.decode())[0], 255)
        dev.env["TAV_EEPROM_CUT"] = "0"
        self.assertIn(self.values(dev, TAVINFO), (values_of(self.OLD), values_of(self.SAME_LENGTH)))

    def test_every_cut_point_leaves_the_old_or_the_new_record(self):
        longer = line_record("A0000003", "00:11:22:33:44:77", "r3", pad=2 * PAGE + 5)
        shorter = line_record("B3", "00:11:22:33:44:88", "r")
        cases = [
            ("equal lengths", self.OLD, self.SAME_LENGTH, False),
            ("longer", self.OLD, longer, False),
            ("shorter", longer, shorter, False),
            ("over a factory image", self.OLD, longer, True),
        ]
        for name, old, new, factory in cases:
            with self.subTest(name):
                self.cut_everywhere(old, new, factory_image=factory)

    @unittest.skipUnless(SMALL, "no build for a small part")
    def test_a_record_too_large_for_two_copies_is_old_new_or_nothing(self):
        big = line_record("C0000001", "00:11:22:33:44:99", "r9", pad=SMALL_CAPACITY * 2 // 3)
        self.cut_everywhere(self.OLD, big, capacity=SMALL_CAPACITY, program=SMALL,
                            two_copies=False)



@unittest.skipUnless(SMALL, "no build for a small part")
class SmallPart(Base):
    """A build for a 4 KiB part (capacity set at build time) on such a part."""

    def test_the_capacity_of_the_build_bounds_the_record(self):
        old = record(b'{"serial":"OLD"}')
        cases = [
            ("the largest record", text_of_size(SMALL_CAPACITY), 0, b""),
            ("one byte more", text_of_size(SMALL_CAPACITY + 1), 255,
             b"record too large: File too large\n"),
            ("a 5,000-byte record", text_of_size(5000), 255, b"record too large: File too large\n"),
        ]
        for name, text, status, err in cases:
            with self.subTest(name):
                dev = Eeprom(self, old, capacity=SMALL_CAPACITY, busy_us=0)
                self.assertEqual(dev.run("-s", text.decode(), program=SMALL), (status, b"", err))
                if status:
                    self.assertEqual(dev.trace(), [], "the device was touched")
                    self.assertEqual(dev.content()[:len(old)], old)
                else:
                    self.assertEqual(dev.content(), record(text))
                rc, out, _ = dev.run("-g", "serial", program=SMALL)
                self.assertEqual(out, (b"SN" if status == 0 else b"OLD") + b"\n")


if __name__ == "__main__":
    unittest.main()
