"""The host libuci reads what OpenWrt's libuci reads: the same source
(uci_dump.cpp) built against each prints what a program sees of a package
(whether it loads, its sections, options, lists and values, and the lookups
by name), and the two must agree on every file here. The rows of READINGS
also say what both must read, each a rule the programs rely on; MORE are
compared only. Needs OpenWrt's libraries built for this host
(TAV_OPENWRT_REFERENCE)."""

import itertools
import os
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("TAV_BUILD_DIR", "build")
HOST = os.path.join(BUILD, "tests", "uci_dump")
OPENWRT = os.path.join(BUILD, "tests", "uci_dump_openwrt")

S = "config wifi-iface 'sta0'\n"
FAILS = "load failed: 5\n"


def ok(*lines):
    return "load ok\n" + "".join(line + "\n" for line in lines)


SECTION = "section wifi-iface sta0"

# (name, file text, what both read); the package is "p" unless the name
# says otherwise in PACKAGES.
READINGS = [
    ("option without a value", S + "\toption a\n\toption b '1'\n", ok(SECTION, "  option b '1'")),
    ("option with only a comment", S + "\toption a #c\n\toption b 1\n", ok(SECTION, "  option b '1'")),
    ("list item without a value", S + "\tlist l\n", ok(SECTION, "  list l ['']")),
    ("list item without a value after others", S + "\tlist l a\n\tlist l\n",
     ok(SECTION, "  list l ['a', '']")),
    ("empty single-quoted value", S + "\toption a ''\n", ok(SECTION)),
    ("empty double-quoted value", S + '\toption a ""\n', ok(SECTION)),
    ("an empty value keeps the one before", S + "\toption priority '5'\n\toption priority ''\n",
     ok(SECTION, "  option priority '5'")),
    ("an empty value keeps a list", S + "\tlist l 1\n\toption l ''\n", ok(SECTION, "  list l ['1']")),
    ("semicolon after a quote ends the command", S + "\toption a 'v';option b w\n",
     ok(SECTION, "  option a 'v'", "  option b 'w'")),
    ("semicolon in a plain word ends the line",
     S + "\toption bssid 00:11:22:33:44:55;x\n\toption c 3\n",
     ok(SECTION, "  option bssid '00:11:22:33:44:55'", "  option c '3'")),
    ("semicolon after a blank", S + "\toption a v ;option b w\n",
     ok(SECTION, "  option a 'v'", "  option b 'w'")),
    # The command after ";" begins on that line: a line end there is an
    # invalid command (a plain word before ";" drops the rest of the line).
    ("semicolon after a quote, then the line's end", S + "\toption a 'v';\n\toption b 2\n",
     FAILS),
    ("semicolon after a blank, then blanks and the line's end", S + "\toption a 1 ; \t\n", FAILS),
    ("semicolon after a quote, then a comment", S + "\toption a 'v'; #c\n\toption b 2\n",
     ok(SECTION, "  option a 'v'", "  option b '2'")),
    ("semicolon after a quote at the end of the file", S + "\toption a 'v';",
     ok(SECTION, "  option a 'v'")),
    ("semicolon after a plain word, then the line's end", S + "\toption a v;\n\toption b 2\n",
     ok(SECTION, "  option a 'v'", "  option b '2'")),
    ("a word with a backslash is not plain before a semicolon",
     S + "\toption a b\\c;option d 2\n", ok(SECTION, "  option a 'bc'", "  option d '2'")),
    ("a continued word is not plain before a semicolon", S + "\toption a \\\nb;x\n", FAILS),
    ("semicolon inside quotes", S + "\toption a 'v;w'\n\toption b \"x;y\"\n",
     ok(SECTION, "  option a 'v;w'", "  option b 'x;y'")),
    ("an empty command before a semicolon", S + ";option a 1\n", FAILS),
    ("backslash-newline between words", S + "\toption a \\\n 1\n", FAILS),
    ("backslash-newline in a list", S + "\tlist l \\\n 1\n", FAILS),
    ("backslash-newline before a word", S + "\toption \\\na 1\n", ok(SECTION, "  option a '1'")),
    ("backslash-newline inside a word", S + "\toption a b\\\nc\n", ok(SECTION, "  option a 'bc'")),
    ("backslash-newline after the last word", S + "\toption a 1 \\\n\toption b 2\n",
     ok(SECTION, "  option a '1'", "  option b '2'")),
    # The word after the backslash goes on at the next line's start: a word
    # there is one too many; an empty one (a line end, a comment or the end
    # of the file next) ends the command.
    ("backslash-newline after the last word, then a command at column 0",
     S + "\toption a 1 \\\noption b 2\n", FAILS),
    ("backslash-newline after the last word, then a section at column 0",
     S + "\toption a 1 \\\nconfig x y\n", FAILS),
    ("backslash-newline after the last word, then a blank line",
     S + "\toption a 1 \\\n\n\toption b 2\n", ok(SECTION, "  option a '1'", "  option b '2'")),
    ("backslash-newline after the last word, then a comment at column 0",
     S + "\toption a 1 \\\n#c\n\toption b 2\n", ok(SECTION, "  option a '1'", "  option b '2'")),
    ("backslash-newline after the last word, then a line of one blank",
     S + "\toption a 1 \\\n \n\toption b 2\n", FAILS),
    ("backslash-newline after the last word, then the end of the file",
     S + "\toption a 1 \\\n", ok(SECTION, "  option a '1'")),
    ("a backslash after the last word, then the end of the file", S + "\toption a 1 \\",
     ok(SECTION, "  option a '1'")),
    ("backslash-CR-LF continues a word", S + "\toption a x\\\r\ny\n\toption b \"p\\\r\nq\"\n",
     ok(SECTION, "  option a 'xy'", "  option b 'pq'")),
    ("backslash-CR-LF after the last word", S + "\toption a 1 \\\r\n\toption b 2\n",
     ok(SECTION, "  option a '1'", "  option b '2'")),
    ("vertical tab after the command word", S + "\toption\va 1\n", FAILS),
    ("form feed after the command word", "config\fwifi-iface sta0\n", FAILS),
    ("form feed between later words", S + "\toption a\f1\n", ok(SECTION, "  option a '1'")),
    ("vertical tab inside a value", S + "\toption a 1\v2\n", FAILS),
    ("NUL in a comment", S + "# a\0b\n\toption a 1\n", ok(SECTION)),
    ("NUL at a line's start", S + "\0\n\toption a 1\n", ok(SECTION, "  option a '1'")),
    ("NUL in a value", S + "\toption a x\0y\n\toption b 1\n", FAILS),
    ("NUL in the last value", S + "\toption a x\0y\n", ok(SECTION, "  option a 'x'")),
    ("package name with a dot", S + "\toption a 1\n", ok(SECTION, "  option a '1'")),
    ("package name with a slash", S + "\toption a 1\n", ok(SECTION, "  option a '1'")),
    ("package name with a colon", S + "\toption a 1\n", ok(SECTION, "  option a '1'")),
    ("package name of a hidden file", S, "load failed: 3\n"),
    ("names of anonymous sections", "config wifi-iface\nconfig wifi-iface\nconfig s\nconfig x n\n"
     "config wifi-device\n",
     ok("section wifi-iface @cfg013579", "section wifi-iface @cfg023579", "section s @cfg03b618",
        "section x n", "section wifi-device @cfg059e91")),
]

# One empty word after a command's last word is dropped, two are one too
# many. The rest of the dropped word's line is the next command, so that a
# blank or a carriage return before the line's end is an invalid one.
COMMANDS = [
    ("package", "package p", ok()),
    ("config", S + "config t 'n'", ok(SECTION, "section t n")),
    ("config without a name", S + "config t ''", ok(SECTION, "section t @cfg02b619")),
    ("option", S + "\toption a 1", ok(SECTION, "  option a '1'")),
    ("option with an empty value", S + "\toption a ''", ok(SECTION)),
    ("list", S + "\tlist l 1", ok(SECTION, "  list l ['1']")),
]
EMPTY_WORDS = ["''", '""', "''''", "\"\"''", "''\\\n"]
AFTER_EMPTY_WORD = ["\n", "", "#x\n", " #c\n", "\t\t#c\n", "\r", "\\"]
for kind, text, want in COMMANDS:
    READINGS += [(f"{kind}, then {empty!r}", text + " " + empty + "\n", want)
                 for empty in EMPTY_WORDS]
    READINGS += [(f"{kind}, then '' and {after!r}", text + " ''" + after, want)
                 for after in AFTER_EMPTY_WORD]
    READINGS += [
        (f"{kind}, then two empty words", text + " '' ''\n", FAILS),
        (f"{kind}, then two empty words at the end of the file", text + " '' \"\"", FAILS),
        (f"{kind}, then '' and a blank before the line's end", text + " '' \n", FAILS),
        (f"{kind}, then '' and CR LF", text + " ''\r\n", FAILS),
        (f"{kind}, then '' and ';'", text + " '';\n", FAILS),
        (f"{kind}, then '' and a word", text + " '' x\n", FAILS),
    ]
READINGS += [
    ("the rest of a dropped empty word's line is the next command",
     S + "\toption a 1 ''\toption b 2\n\toption c 3 ''  list d 4\n",
     ok(SECTION, "  option a '1'", "  option b '2'", "  option c '3'", "  list d ['4']")),
    ("an empty word after a continuation is dropped", S + "\toption a 1 \\\n''\n\toption b 2\n",
     ok(SECTION, "  option a '1'", "  option b '2'")),
]

PACKAGES = {"package name with a dot": "a.b", "package name with a slash": "d/e",
            "package name with a colon": "a:b", "package name of a hidden file": ".p"}

# Compared only: each a fragment inside a section, alone and after every
# other, so that the rules meet each other.
FRAGMENTS = [
    "\toption a 1\n", "\toption a ''\n", "\toption a\n", "\tlist a x\n", "\tlist a\n",
    "\toption a 'v';option b w\n", "\toption a v;option b w\n", "\toption a v ; option b w\n",
    "\toption a \\\n 1\n", "\toption a 1 \\\n", "\toption a \"q\\\"\\\\\"\n", "\toption a 'x\ty'\n",
    "\toption a x#y\n", "\toption a 'x'#y\n", "\toption\fa 1\n", "\toption a\v1\n",
    "# c\0d\n", "\toption a x\0\n", "\toption a 1 2\n", "\toption a-b 1\n",
    "config wifi-iface\n", "config wifi-iface sta0\n", "config other sta0\n",
    "\r\n", "\toption a 1\r\n", "\toption a ''x\n", "\toption a x''\n",
    "\toption a 1 ''\n", "\toption a 1 '' \"\"\n", "\toption a 'v';\n", "\toption a x\\\r\n",
    "\toption a 1 ''\toption b 2\n", "\toption a b\\c;x\n",
]


def more_files():
    yield "empty file", ""
    yield "300 anonymous sections", "config s\n" * 300
    yield "a value of 70000 bytes", S + "\toption a '" + "v" * 70000 + "'\n"
    yield "escapes in double quotes", S + '\toption a "a\\nb\\tc\\\\d\\\'e\\"f"\n'
    yield "bytes past ASCII", S + "\toption a '\xc3\xa9\xe2\x82\xac' \n\toption b \xff\xfe\n"
    yield "sections merged by name", (S + "\toption x 1\nconfig wifi-iface b\n" + S
                                      + "\toption y 2\n")
    yield "list, option, list", S + "\tlist l 1\n\toption l 2\n\tlist l 3\n"
    for i, f in enumerate(FRAGMENTS):
        yield f"fragment {i}", S + f
    for i, j in itertools.permutations(range(len(FRAGMENTS)), 2):
        if (i * 7 + j) % 9 == 0:  # a spread of the pairs, not all of them
            yield f"fragments {i}, {j}", S + FRAGMENTS[i] + FRAGMENTS[j] + "\toption z 9\n"


def read(binary, text, package="p"):
    with tempfile.TemporaryDirectory(prefix="tav-uci-") as d:
        path = os.path.join(d, package)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode("latin-1"))
        p = subprocess.run([binary, d, package], capture_output=True, timeout=10)
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


@unittest.skipUnless(os.environ.get("TAV_OPENWRT_REFERENCE"),
                     "OpenWrt's libraries not given (TAV_OPENWRT_REFERENCE)")
class Differential(unittest.TestCase):
    def test_both_libraries_read_these_rules_alike(self):
        for name, text, want in READINGS:
            package = PACKAGES.get(name, "p")
            with self.subTest(name):
                self.assertEqual(read(OPENWRT, text, package), (0, want, ""), "OpenWrt's libuci")
                self.assertEqual(read(HOST, text, package), (0, want, ""), "host libuci")

    def test_both_libraries_read_every_file_alike(self):
        files = list(more_files())
        self.assertGreater(len(files), 100)
        for name, text in files:
            with self.subTest(name, text=text):
                self.assertEqual(read(HOST, text), read(OPENWRT, text))


if __name__ == "__main__":
    unittest.main()
