"""station_networks judged by Debian's wpa_supplicant: for a table of good
and bad profiles, every file the generator writes is one the supplicant
reads, and the profiles it leaves out are exactly those whose block the
supplicant would refuse (the supplicant's complaint is about the option the
generator names), or that have no SSID (which the supplicant takes as a
network matching any open access point)."""

import os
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


# (what, options of one enabled profile, verdict): "good", "wildcard", or the
# option the supplicant refuses.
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
    ("open network with a key that would be bad", dict(ssid=q("a"), key="x"), "good"),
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
                else:
                    self.assertEqual(named, verdict)
                    self.assertFalse(accepted, log)
                    self.assertEqual(refused_option(log, unfiltered_block(options)), verdict,
                                     log)

    def test_one_file_of_good_and_bad_profiles_parses_with_the_good_ones(self):
        tavsta = (profile("sta02", disabled="0", ssid=q("uplink"), encryption="psk2+ccmp",
                          key=q("uplink pass"))
                  + profile("sta03", disabled="0", ssid="unquoted")
                  + profile("sta04", disabled="0", ssid=q("spare"), priority="2"))
        conf = tav.tempdir(self)
        tav.write_file(os.path.join(conf, "wireless"), wireless(sta0="0"))
        tav.write_file(os.path.join(conf, "tavsta"), tavsta)
        status, out, err = tav.run([BIN, "sta0"], env=dict(os.environ, UCI_CONFIG_DIR=conf))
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


if __name__ == "__main__":
    unittest.main()
