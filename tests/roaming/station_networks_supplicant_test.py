"""station_networks judged by Debian's wpa_supplicant: for a table of good
and bad profiles, every file the generator writes is one the supplicant
reads, and the profiles it leaves out are exactly those whose block the
supplicant would refuse (the supplicant's complaint is about the option the
generator names), or that have no SSID (which the supplicant takes as a
network matching any open access point), or that hold a key with an
encryption value that would make them an open network."""

import collections
import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import unittest

import tav
from station_networks_test import BIN, MIXED_PSK, OPEN, PSK2_CCMP, block, profile, wireless

SUPPLICANT = shutil.which("wpa_supplicant") or "/usr/sbin/wpa_supplicant"
HEX_KEY = "0123456789abcdef" * 4
SECURITY = {"psk2+ccmp": PSK2_CCMP, "mixed-psk": MIXED_PSK}


def q(text):
    return '"' + text + '"'


# (what, options of one enabled profile, verdict): "good", "wildcard",
# "secured" (left out for its encryption value; the supplicant would take
# it as an open network), "cut" (the supplicant reads part of a value and
# takes it), "cut/" and the option whose cut value it refuses, or the option
# the supplicant refuses.
PROFILES = [
    ("quoted ssid, open", dict(ssid=q("office")), "good"),
    ("hex ssid", dict(ssid="4d794e6574"), "good"),
    ("escaped ssid", dict(ssid='P"caf\\xc3\\xa9 \\"x\\" \\101\\e"'), "good"),
    ("ssid of 32 octets", dict(ssid=q("s" * 32)), "good"),
    ("hex ssid of 32 octets", dict(ssid="ab" * 32), "good"),
    ("'#' inside the quotes", dict(ssid=q("a#b")), "good"),
    ("a comment after the ssid", dict(ssid=q("net") + " # office"), "good"),
    ("ssid NUL-free binary text", dict(ssid=q("tab\there")), "good"),
    ("bssid", dict(ssid=q("a"), bssid="0A:1b:2c:3d:4e:5F"), "good"),
    ("bssid any", dict(ssid=q("a"), bssid="any"), "good"),
    ("bssid with text after the address", dict(ssid=q("a"), bssid="0a:1b:2c:3d:4e:5f x"), "good"),
    ("negative priority", dict(ssid=q("a"), priority="-3"), "good"),
    ("hex and octal priority", dict(ssid=q("a"), priority="0x10"), "good"),
    ("octal priority", dict(ssid=q("a"), priority="010"), "good"),
    ("passphrase of 8", dict(ssid=q("a"), encryption="mixed-psk", key=q("12345678")), "good"),
    ("passphrase of 63", dict(ssid=q("a"), encryption="mixed-psk", key=q("p" * 63)), "good"),
    ("passphrase with '#' and UTF-8",
     dict(ssid=q("a"), encryption="psk2+ccmp", key=q("pass#wörd")), "good"),
    ("hex psk", dict(ssid=q("a"), encryption="mixed-psk", key=HEX_KEY), "good"),
    ("hex psk for SAE too", dict(ssid=q("a"), encryption="psk2+ccmp", key=HEX_KEY), "good"),
    ("open network with a key", dict(ssid=q("a"), key="x"), "secured"),
    ("unknown encryption with a key", dict(ssid=q("a"), encryption="sae", key=q("12345678")),
     "secured"),
    ("unquoted ssid", dict(ssid="office"), "ssid"),
    ("odd number of hex digits", dict(ssid="abc"), "ssid"),
    ("ssid of 33 octets", dict(ssid=q("s" * 33)), "ssid"),
    ("hex ssid of 33 octets", dict(ssid="ab" * 33), "ssid"),
    ("ssid without its closing quote", dict(ssid='"office'), "ssid"),
    ("text after the closing quote", dict(ssid='"a"b'), "ssid"),
    ("escaped ssid without its closing quote", dict(ssid='P"abc'), "ssid"),
    ("short bssid", dict(ssid=q("a"), bssid="0a:1b:2c:3d:4e"), "bssid"),
    ("bssid with dashes", dict(ssid=q("a"), bssid="0a-1b-2c-3d-4e-5f"), "bssid"),
    ("bssid not hex", dict(ssid=q("a"), bssid="zz:1b:2c:3d:4e:5f"), "bssid"),
    ("priority a word", dict(ssid=q("a"), priority="high"), "priority"),
    ("priority 08", dict(ssid=q("a"), priority="08"), "priority"),
    ("priority with a unit", dict(ssid=q("a"), priority="5 x"), "priority"),
    ("passphrase of 7", dict(ssid=q("a"), encryption="mixed-psk", key=q("1234567")), "key"),
    ("passphrase of 64", dict(ssid=q("a"), encryption="mixed-psk", key=q("p" * 64)), "key"),
    ("empty key", dict(ssid=q("a"), encryption="psk2+ccmp", key=""), "key"),
    ("no key", dict(ssid=q("a"), encryption="mixed-psk"), "key"),
    ("unquoted passphrase", dict(ssid=q("a"), encryption="mixed-psk", key="secretpassword"),
     "key"),
    ("63 hex digits", dict(ssid=q("a"), encryption="mixed-psk", key=HEX_KEY[:63]), "key"),
    ("control character in the passphrase",
     dict(ssid=q("a"), encryption="mixed-psk", key=q("tab\there1")), "key"),
    ("passphrase without its closing quote",
     dict(ssid=q("a"), encryption="mixed-psk", key='"abcdefghij'), "key"),
    ("text after the passphrase: psk takes it, sae_password does not",
     dict(ssid=q("a"), encryption="psk2+ccmp", key='"abcdefgh"xyz'), "key"),
    ("no ssid", dict(), "wildcard"),
    ("empty ssid", dict(ssid=""), "wildcard"),
    ("empty quoted ssid", dict(ssid='""'), "wildcard"),
    ("empty escaped ssid", dict(ssid='P""'), "wildcard"),
    ("NULL unsets the ssid", dict(ssid="NULL"), "wildcard"),
    ("only a comment", dict(ssid="# guest"), "wildcard"),
    # Where the reader starts a comment: at the first '#' outside a closed
    # pair of quotes, even when more quotes follow; a backslash escapes none.
    ("'#' after a closed pair, then more quotes", dict(ssid='"a"b#"c"'), "ssid"),
    ("passphrase of 7 before a quoted comment",
     dict(ssid=q("a"), encryption="mixed-psk", key='"1234567"#"x"'), "key"),
    ("empty ssid before a quoted comment", dict(ssid='""#"abc"'), "wildcard"),
    ("a long quoted comment after the ssid",
     dict(ssid=q("office") + ' # "the upstairs network of the lab"'), "good"),
    ("a quoted comment after the priority", dict(ssid=q("a"), priority='5 #"x"'), "good"),
    ("a quoted comment after bssid any", dict(ssid=q("a"), bssid='any #"x"'), "good"),
    ("'#' in quotes after a closed pair", dict(ssid='"q"x"#"'), "good"),
    ("'#' after an unclosed quote", dict(ssid='"abc#def'), "ssid"),
    ("an escaped quote closes the pair", dict(ssid='P"ab\\"#cd"'), "good"),
    ("ssid of 32 octets before a comment", dict(ssid=q("s" * 32) + '#"' + "x" * 40), "good"),
    ("250 blanks before a comment", dict(ssid=q("office") + " " * 250 + "#x"), "good"),
    # The reader takes 1999 bytes of a line and drops the rest unread.
    ("a comment the line's end cuts",
     dict(ssid=q("office") + " #" + "x" * (1999 - 16)), "good"),
    ("a passphrase whose comment the line's end cuts",
     dict(ssid=q("a"), encryption="psk2+ccmp", key=q("12345678") + " #" + "x" * 1980), "good"),
    ("the line's end cuts the ssid itself", dict(ssid=q("a") + " " * 1991 + "b"), "cut"),
    ("the line's end cuts the sae_password line only",
     dict(ssid=q("a"), encryption="psk2+ccmp", key=q("12345678") + " " * 1980 + "x"), "cut"),
]

# Values that end exactly where the supplicant stops reading their line
# ("<tab>NAME=" and the value: 1999 bytes), and one byte further, where the
# last byte is not read, for every option written.
ROOM = {name: 1999 - 2 - len(name) for name in ("ssid", "bssid", "priority", "psk", "sae_password")}
MAC = "0a:1b:2c:3d:4e:5f"
for past, where in ((0, "fills its line"), (1, "is a byte past its line")):
    PROFILES += [
        # The whole value has text after the closing quote; cut, it is "a".
        (f"a quoted ssid that {where}",
         dict(ssid=q("a") + " " * (ROOM["ssid"] + past - 4) + "b"), "cut" if past else "ssid"),
        # Cut, the closing quote is lost and the supplicant refuses the file.
        (f"an escaped ssid that {where}",
         dict(ssid='P"' + "\\x" * ((ROOM["ssid"] - 5) // 2) + "z" * (2 + past) + '"'),
         "cut/ssid" if past else "good"),
        (f"a hex ssid that {where}",
         dict(ssid="4142" + " " * (ROOM["ssid"] + past - 5) + "x"), "cut" if past else "ssid"),
        (f"a bssid that {where}",
         dict(ssid=q("a"), bssid=MAC + " " * (ROOM["bssid"] + past - 18) + "x"),
         "cut" if past else "good"),
        # Octal 7; cut, 0.
        (f"a priority that {where}",
         dict(ssid=q("a"), priority="0" * (ROOM["priority"] + past - 1) + "7"),
         "cut" if past else "good"),
        (f"a psk that {where}",
         dict(ssid=q("a"), encryption="mixed-psk",
              key=q("12345678") + " " * (ROOM["psk"] + past - 11) + "x"),
         "cut" if past else "good"),
        # sae_password takes no text after the quote; cut, it reads the
        # passphrase (and the psk line is read whole).
        (f"a sae_password that {where}",
         dict(ssid=q("a"), encryption="psk2+ccmp",
              key=q("12345678") + " " * (ROOM["sae_password"] + past - 11) + "x"),
         "cut" if past else "key"),
    ]


def unfiltered_block(options):
    """The block as the generator wrote it before it checked anything."""
    encryption = options.get("encryption", "")
    return block(options.get("ssid", ""), SECURITY.get(encryption, OPEN), options.get("key", ""),
                 options.get("priority") or "1", options.get("bssid") or None)


def supplicant_reads(test, text):
    """Debian's wpa_supplicant reading text as its configuration file, on
    the loopback of a network namespace of its own with the wired driver.
    Gives (accepted, output): accepted once it has added the interface (it
    is then stopped), refused when it ends before."""
    path = os.path.join(tav.tempdir(test), "wpa.conf")
    tav.write_file(path, text)
    argv = ["unshare", "-n", "sh", "-c",
            'ip link set lo up && exec "$0" -D wired -i lo -c "$1" -dd', SUPPLICANT, path]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    lines = []
    accepted = False
    try:
        for raw in proc.stdout:
            line = raw.decode("latin-1")
            lines.append(line)
            if "Added interface" in line:
                accepted = True
                break
    finally:
        proc.kill()
        proc.wait(10)
        proc.stdout.close()
    return accepted, "".join(lines)


def refused_option(output, text):
    """The option on the line the supplicant complains about first."""
    m = re.search(r"^Line (\d+): ", output, re.M)
    if not m:
        return None
    line = text.splitlines()[int(m.group(1)) - 1].strip()
    option = line.split("=", 1)[0]
    return {"psk": "key", "sae_password": "key"}.get(option, option)


class SupplicantJudges(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(SUPPLICANT, os.X_OK), "wpa_supplicant is not installed")

    def test_written_files_parse_and_left_out_profiles_are_the_refused_ones(self):
        for what, options, verdict in PROFILES:
            with self.subTest(what):
                status, out, err = tav.run(
                    [BIN, "sta0"], env=dict(os.environ, UCI_CONFIG_DIR=self.config(options)))
                self.assertEqual(status, 0)
                text = out.decode()
                if verdict == "good":
                    self.assertEqual(err, b"")
                    self.assertEqual(text, unfiltered_block(options))
                    accepted, log = supplicant_reads(self, text)
                    self.assertTrue(accepted, log)
                    continue
                self.assertEqual(out, b"")
                message = err.decode("latin-1")
                self.assertRegex(message, r"^station_networks: sta02 left out: (\w+): .+\n$")
                named = message.split(": ")[2]
                accepted, log = supplicant_reads(self, unfiltered_block(options))
                if verdict == "wildcard":
                    # The supplicant takes it, as a network of no name.
                    self.assertEqual(named, "ssid")
                    self.assertTrue(accepted, log)
                    self.assertIn("id=0 ssid=''", log)
                elif verdict == "cut":
                    # The supplicant takes the start of the line for the
                    # value, which is not the one configured.
                    self.assertIn(": cut where the supplicant stops reading a line", message)
                    self.assertTrue(accepted, log)
                elif verdict.startswith("cut/"):
                    # The start of the line is a value the supplicant refuses.
                    self.assertIn(": cut where the supplicant stops reading a line", message)
                    self.assertFalse(accepted, log)
                    self.assertEqual(refused_option(log, unfiltered_block(options)),
                                     verdict[4:], log)
                elif verdict == "secured":
                    # The supplicant would take the block as an open network.
                    self.assertEqual(named, "encryption")
                    self.assertTrue(accepted, log)
                    self.assertIn("key_mgmt: 0x4", log)
                else:
                    self.assertEqual(named, verdict)
                    self.assertFalse(accepted, log)
                    self.assertEqual(refused_option(log, unfiltered_block(options)), verdict,
                                     log)

    def test_one_file_of_good_and_bad_profiles_parses_with_the_good_ones(self):
        for bad in (dict(ssid="unquoted"),
                    dict(ssid=q("lab"), encryption="mixed-psk", key='"1234567" # "old key"')):
            with self.subTest(bad):
                tavsta = (profile("sta02", disabled="0", ssid=q("uplink"),
                                  encryption="psk2+ccmp", key=q("uplink pass"))
                          + profile("sta03", disabled="0", **bad)
                          + profile("sta04", disabled="0", ssid=q("spare"), priority="2"))
                conf = tav.tempdir(self)
                tav.write_file(os.path.join(conf, "wireless"), wireless(sta0="0"))
                tav.write_file(os.path.join(conf, "tavsta"), tavsta)
                status, out, err = tav.run([BIN, "sta0"],
                                           env=dict(os.environ, UCI_CONFIG_DIR=conf))
                self.assertEqual(err.count(b"\n"), 1)
                accepted, log = supplicant_reads(self, out.decode())
                self.assertTrue(accepted, log)
                self.assertIn("id=0 ssid='uplink'", log)
                self.assertIn("id=1 ssid='spare'", log)

    def config(self, options):
        conf = tav.tempdir(self)
        tav.write_file(os.path.join(conf, "wireless"), wireless(sta0="0"))
        tav.write_file(os.path.join(conf, "tavsta"), profile("sta02", disabled="0", **options))
        return conf



# The random set: profiles built from the pieces the supplicant's syntax is
# made of, with the characters its line reader treats specially ('#',
# quotes, backslashes, blanks) in every place.
RANDOM_PROFILES = 2400
RANDOM_SEED = 27
PROFILE_VALUE_MAX = 1999  # bytes: the generator's bound, tested in the table
STATIONS = ("sta0", "sta1", "sta2", "sta3")
SECTIONS = [vif + suffix for vif in STATIONS for suffix in "234"]


def random_text(rng, most):
    alphabet = 'aZ9 #"\\\t\u00e9P-'
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, most)))


def random_comment(rng):
    """What may follow a value: blanks, a '#' and anything, or stray text."""
    roll = rng.random()
    if roll < 0.5:
        return ""
    if roll < 0.8:
        return rng.choice(["", " ", "\t", "  "]) + "#" + random_text(rng, 12)
    if roll < 0.9:
        return random_text(rng, 4)
    # A comment that reaches past the end of the supplicant's line.
    return " " * rng.randint(200, 2000) + rng.choice(["", "#", '#"', '# "x" '])


def random_string_value(rng, octets):
    """A quoted text, a P"" text, hex digits or a word, of about octets."""
    roll = rng.random()
    if roll < 0.45:
        return q(random_text(rng, octets))
    if roll < 0.65:
        escapes = ["\\x41", "\\x4", "\\101", "\\7", "\\n", '\\"', "\\\\", "\\e", "\\q", "#", '"',
                   "a", " ", "\u00e9"]
        return 'P"' + "".join(rng.choice(escapes) for _ in range(rng.randint(0, octets))) + '"'
    if roll < 0.85:
        digits = "".join(rng.choice("0123456789abcdefABCDEF")
                         for _ in range(rng.randint(0, octets) * 2 + rng.choice([0, 0, 0, 1])))
        return digits
    return rng.choice(["NULL", "", "office", '"', '""', 'P""', '"a" "b"'])


def plain_text(rng, least, most):
    return "".join(rng.choice("abcXYZ019 -_.\u00e9") for _ in range(rng.randint(least, most)))


def wild(rng, plain, odd):
    """Mostly a value of a form the supplicant takes, else anything: each
    option gets its turn at deciding the verdict."""
    return (plain() if rng.random() < 0.75 else odd()) + random_comment(rng)


def random_ssid(rng):
    return wild(rng, lambda: q(plain_text(rng, 1, 32)),
                lambda: random_string_value(rng, rng.choice([4, 12, 31, 32, 33, 34])))


def random_bssid(rng):
    mac = ":".join("%02x" % rng.randrange(256) for _ in range(6))
    return "" if rng.random() < 0.4 else wild(
        rng, lambda: rng.choice([mac, mac.upper(), "any"]),
        lambda: rng.choice(['""', mac[:14], mac.replace(":", "-"), "g" + mac[1:], mac + "x",
                            '"' + mac + '"', random_text(rng, 20)]))


def random_priority(rng):
    return "" if rng.random() < 0.3 else wild(
        rng, lambda: str(rng.randint(-100, 100)),
        lambda: rng.choice(["0x10", "010", "08", "5 x", "high", " 5", "+7", "0x", "1e3",
                            str(rng.randint(-2**32, 2**32)), random_text(rng, 6)]))


def random_key(rng):
    def odd():
        roll = rng.random()
        if roll < 0.5:
            return q(random_text(rng, 3) + "k" * rng.choice([0, 3, 4, 5, 6, 55, 58, 59, 60]))
        if roll < 0.7:
            return "".join(rng.choice("0123456789abcdefABCDEFg")
                           for _ in range(rng.choice([63, 64, 64, 65])))
        return rng.choice(["", "NULL", "secretpassword", '"abcdefghij', '"abcdefgh"xyz',
                           'P"abcdefgh"', random_text(rng, 20)])
    return wild(rng, lambda: rng.choice([q(plain_text(rng, 8, 63)), HEX_KEY]), odd)


def random_profile(rng):
    options = dict(ssid=random_ssid(rng), bssid=random_bssid(rng),
                   priority=random_priority(rng),
                   encryption=rng.choice(["psk2+ccmp", "mixed-psk", "none"]),
                   key=random_key(rng))
    return {k: v.encode()[:PROFILE_VALUE_MAX].decode(errors="ignore")
            for k, v in options.items() if v and "'" not in v}


def generator_verdicts(test, profiles):
    """Runs station_networks over the profiles, twelve to a configuration
    (three per station interface). Gives, per profile, None when it was
    written (its block checked against the unfiltered one) or the option and
    the reason it was left out for."""
    def one_config(start):
        chunk = profiles[start:start + len(SECTIONS)]
        conf = tav.tempdir(test)
        tav.write_file(os.path.join(conf, "wireless"), wireless(**{s: "0" for s in STATIONS}))
        tav.write_file(os.path.join(conf, "tavsta"), "".join(
            profile(name, disabled="0", **options) for name, options in zip(SECTIONS, chunk)))
        verdicts = []
        for vif in STATIONS:
            status, out, err = tav.run([BIN, vif], env=dict(os.environ, UCI_CONFIG_DIR=conf))
            test.assertEqual(status, 0)
            reasons = {}
            for line in err.decode("utf-8", "surrogateescape").splitlines():
                m = re.match(r"^station_networks: (sta\d\d) left out: (\w+): (.+)$", line)
                test.assertTrue(m, line)
                reasons[m.group(1)] = (m.group(2), m.group(3))
            written = ""
            for name, options in zip(SECTIONS, chunk):
                if name.startswith(vif):
                    verdicts.append(reasons.get(name))
                    if name not in reasons:
                        written += unfiltered_block(options)
            test.assertEqual(out.decode("utf-8", "surrogateescape"), written)
        return verdicts

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        parts = pool.map(one_config, range(0, len(profiles), len(SECTIONS)))
    return [v for part in parts for v in part]


def supplicant_verdicts(test, profiles):
    """Debian's wpa_supplicant reads the unfiltered blocks of all profiles
    from one file (it reads on past a block it refuses and names the line of
    each complaint). Gives per profile "good", "wildcard" or the option of
    its first complaint."""
    text, ranges, line = "", [], 1
    for options in profiles:
        b = unfiltered_block(options)
        n = b.count("\n")
        ranges.append((line, line + n - 1))
        text += b
        line += n
    path = tav.write_file(os.path.join(tav.tempdir(test), "wpa.conf"),
                          text.encode("utf-8", "surrogateescape"))
    # An interface that does not exist in an empty network namespace: the
    # supplicant reads the file, lists its networks and ends by itself.
    _, out, _ = tav.run(["unshare", "-n", SUPPLICANT, "-D", "wired", "-i", "tavnone0", "-c",
                         path, "-dd", "-K"], timeout=120)
    log = out.decode("latin-1")
    test.assertIn("Reading configuration file", log)
    lines = text.splitlines()
    complaints = {}
    for m in re.finditer(r"^Line (\d+): ", log, re.M):
        number = int(m.group(1))
        complaints.setdefault(number, lines[number - 1].strip().split("=", 1)[0])
    nameless = {int(m.group(1)) for m in re.finditer(r"^\s+id=(\d+) ssid=''$", log, re.M)}
    verdicts = []
    for index, (first, last) in enumerate(ranges):
        bad = [complaints[n] for n in range(first, last + 1) if n in complaints]
        if bad:
            verdicts.append({"psk": "key", "sae_password": "key"}.get(bad[0], bad[0]))
        else:
            verdicts.append("wildcard" if index in nameless else "good")
    return verdicts


class RandomProfiles(unittest.TestCase):
    def test_generator_and_supplicant_agree_on_every_profile(self):
        self.assertTrue(os.access(SUPPLICANT, os.X_OK), "wpa_supplicant is not installed")
        rng = random.Random(RANDOM_SEED)
        profiles = [random_profile(rng) for _ in range(RANDOM_PROFILES)]
        ours = generator_verdicts(self, profiles)
        theirs = supplicant_verdicts(self, profiles)
        disagree = []
        for options, mine, judged in zip(profiles, ours, theirs):
            if mine is None:
                mine = "good"
            elif mine[0] == "ssid" and mine[1].startswith("missing or empty"):
                mine = "wildcard"
            else:
                mine = mine[0]
            if (options.get("key") and options.get("encryption") not in SECURITY
                    and judged in ("good", "wildcard")):
                judged = "encryption"  # an open network with a key: left out
            if mine != judged:
                disagree.append((options, mine, judged))
        kinds = collections.Counter(theirs)
        # Enough of each kind for the set to mean something.
        for kind in ("good", "wildcard", "ssid", "bssid", "priority", "key"):
            self.assertGreater(kinds[kind], 20, kinds)
        self.assertEqual(disagree[:10], [], "%d of %d disagree" % (len(disagree), len(profiles)))


if __name__ == "__main__":
    unittest.main()
