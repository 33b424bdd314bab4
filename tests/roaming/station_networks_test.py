"""station_networks, the real binary: one table of configurations (a UCI
directory per case, named by UCI_CONFIG_DIR) and the exact bytes it writes."""

import os
import unittest

import tav

BIN = tav.bin_path("station_networks")

PSK2_CCMP = [
    "key_mgmt=SAE WPA-PSK WPA-PSK-SHA256", "proto=RSN", "beacon_prot=0", "psk={key}",
    "sae_password={key}", "pairwise=CCMP", "group=CCMP", "ieee80211w=1",
]
MIXED_PSK = [
    "key_mgmt=WPA-PSK", "proto=RSN WPA", "psk={key}", "pairwise=CCMP", "group=CCMP TKIP",
    "ieee80211w=0",
]
OPEN = ["key_mgmt=NONE", "ieee80211w=0"]


def block(ssid, security=OPEN, key="", priority="1", bssid=None):
    """The network block the supplicant should get, as text."""
    lines = ["network={", "\tscan_ssid=1", "\tssid=" + ssid]
    if bssid is not None:
        lines.append("\tbssid=" + bssid)
    lines.append("\tpriority=" + priority)
    lines += ["\t" + s.format(key=key) for s in security]
    lines.append("}")
    return "".join(line + "\n" for line in lines)


def quote(value):
    """A UCI word for value: single quotes unless it holds one."""
    if "'" not in value:
        return "'" + value + "'"
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def section(name, typ, **options):
    """A named section; a value that is a list becomes list lines."""
    text = f"config {typ} '{name}'\n"
    for key, value in options.items():
        if isinstance(value, list):
            text += "".join(f"\tlist {key} {quote(v)}\n" for v in value)
        else:
            text += f"\toption {key} {quote(value)}\n"
    return text


def wireless(**disabled):
    """Package "wireless" with one station section per keyword; None leaves
    the "disabled" option out."""
    text = section("radio0", "wifi-device", channel="36")
    for name, value in disabled.items():
        opts = {"ifname": "w" + name}
        if value is not None:
            opts["disabled"] = value
        text += section(name, "wifi-iface", **opts)
    return text


def profile(name, **options):
    return section(name, "profile", **options)


ON = dict(disabled="0")
LONGEST = '"' + "k" * 10 + '" #' + "k" * 1985  # 1999 characters, a good key
HEX_KEY = "0123456789abcdef" * 4


def a(text):
    """A quoted SSID, as the supplicant's syntax has it."""
    return '"' + text + '"'


def out(profile, option, why):
    return f"station_networks: {profile} left out: {option}: {why}\n"


WILDCARD = "missing or empty (the network would match any open access point)"
NOT_SECURED = "{} is not psk2+ccmp or mixed-psk; a key is stored"

# Encryption values that give an open network: with a key stored the profile
# is left out (a secured network was meant), without one it is written open.
OPEN_VALUES = ["sae", "psk2", "owe", "wpa3", "psk2+tkip+ccmp", "sae-mixed", "psk2+ccmp ",
               "psk2+ccmp\r", "PSK2+CCMP", "mixed-psk ", "none", "", None]

# (what, wireless text or None, tavsta text or None, arguments, expected
# standard output, expected standard error)
CASES = [
    ("unknown interface", wireless(sta4="0"), profile("sta42", ssid=a("x"), **ON), ["sta4"], "",
     ""),
    ("no argument", wireless(sta0="0"), profile("sta02", ssid=a("x"), **ON), [], "", ""),
    ("empty argument", wireless(sta0="0"), profile("sta02", ssid=a("x"), **ON), [""], "", ""),
    ("interface name is matched whole", wireless(sta0="0"), profile("sta02", ssid=a("x"), **ON),
     ["sta0 "], "", ""),
    ("mixed-psk profile and a disabled one", wireless(sta1="0"),
     profile("sta12", ssid=a("net"), encryption="mixed-psk", key=a("secret12"), **ON)
     + profile("sta13", ssid=a("other"), disabled="1"),
     ["sta1"], block(a("net"), MIXED_PSK, a("secret12")), ""),
    ("interface without disabled option", wireless(sta0=None),
     profile("sta02", ssid=a("net"), **ON), ["sta0"], "", ""),
    ("interface disabled", wireless(sta0="1"), profile("sta02", ssid=a("net"), **ON), ["sta0"],
     "", ""),
    ("interface disabled must be exactly 0",
     wireless(sta0="00") + section("sta1", "wifi-iface", disabled=" 0")
     + section("sta2", "wifi-iface", disabled="0 ") + section("sta3", "wifi-iface", disabled=""),
     profile("sta02", ssid=a("a"), **ON) + profile("sta12", ssid=a("b"), **ON)
     + profile("sta22", ssid=a("c"), **ON) + profile("sta32", ssid=a("d"), **ON),
     ["sta0"], "", ""),
    ("interface disabled as a list", wireless() + section("sta0", "wifi-iface", disabled=["0"]),
     profile("sta02", ssid=a("a"), **ON), ["sta0"], "", ""),
    ("profile disabled missing, empty or false",
     wireless(sta0="0"),
     profile("sta02", ssid=a("a")) + profile("sta03", ssid=a("b"), disabled="")
     + profile("sta04", ssid=a("c"), disabled="false"),
     ["sta0"], "", ""),
    ("only the enabled profile of three", wireless(sta0="0"),
     profile("sta02", ssid=a("a"), disabled="00") + profile("sta03", ssid=a("b"), disabled="1")
     + profile("sta04", ssid=a("c"), **ON),
     ["sta0"], block(a("c")), ""),
    ("priority empty, missing and set", wireless(sta2="0"),
     profile("sta22", ssid=a("a"), priority="", **ON) + profile("sta23", ssid=a("b"), **ON)
     + profile("sta24", ssid=a("c"), priority="7", **ON),
     ["sta2"], block(a("a")) + block(a("b")) + block(a("c"), priority="7"), ""),
    ("bssid between ssid and priority", wireless(sta0="0"),
     profile("sta02", ssid=a("a"), bssid="0a:1b:2c:3d:4e:5f", priority="3", **ON)
     + profile("sta03", ssid=a("b"), bssid="", **ON),
     ["sta0"], block(a("a"), bssid="0a:1b:2c:3d:4e:5f", priority="3") + block(a("b")), ""),
    ("psk2+ccmp writes the key twice", wireless(sta3="0"),
     profile("sta32", ssid='"Home"', encryption="psk2+ccmp", key='"pass phrase"', **ON),
     ["sta3"], block('"Home"', PSK2_CCMP, '"pass phrase"'), ""),
    ("other encryption values without a key are open", wireless(sta0="0"),
     profile("sta02", ssid=a("a"), encryption="PSK2+CCMP", **ON)
     + profile("sta03", ssid=a("b"), encryption="psk2", key="", **ON)
     + profile("sta04", ssid=a("c"), **ON),
     ["sta0"], block(a("a")) + block(a("b")) + block(a("c")), ""),
    ("encryption compared whole", wireless(sta1="0"),
     profile("sta12", ssid=a("a"), encryption="mixed-psk ", **ON)
     + profile("sta13", ssid=a("b"), encryption="", **ON)
     + profile("sta14", ssid=a("c"), encryption="mixed-psk ", key=a("secret12"), **ON),
     ["sta1"], block(a("a")) + block(a("b")),
     out("sta14", "encryption", NOT_SECURED.format("'mixed-psk '"))),
    ("ssid with a line feed leaves that profile out", wireless(sta0="0"),
     profile("sta02", ssid=a("a\nb"), **ON) + profile("sta03", ssid=a("ok"), **ON),
     ["sta0"], block(a("ok")), out("sta02", "ssid", "holds a line feed")),
    ("a line feed in any value leaves the profile out", wireless(sta0="0"),
     profile("sta02", ssid=a("a"), key="k\n", encryption="mixed-psk", **ON)
     + profile("sta03", ssid=a("b"), bssid="\n", **ON)
     + profile("sta04", ssid=a("c"), priority="1\n2", **ON),
     ["sta0"], "", out("sta02", "key", "holds a line feed")
     + out("sta03", "bssid", "holds a line feed") + out("sta04", "priority", "holds a line feed")),
    ("line feed in encryption", wireless(sta0="0"),
     profile("sta02", ssid=a("a"), encryption="psk2+ccmp\n", **ON)
     + profile("sta04", ssid=a("c"), **ON),
     ["sta0"], block(a("c")), out("sta02", "encryption", "holds a line feed")),
    ("values verbatim", wireless(sta0="0"),
     profile("sta02", ssid='"It\'s #1 \\ net"', key='"tab here"',
             encryption="mixed-psk", priority="-3", **ON)
     + profile("sta03", ssid="4d794e6574", key=HEX_KEY, encryption="psk2+ccmp", **ON),
     ["sta0"],
     block('"It\'s #1 \\ net"', MIXED_PSK, '"tab here"', priority="-3")
     + block("4d794e6574", PSK2_CCMP, HEX_KEY), ""),
    ("profiles in table order, not file order", wireless(sta1="0"),
     profile("sta14", ssid=a("four"), **ON) + profile("sta12", ssid=a("two"), **ON)
     + profile("sta13", ssid=a("three"), **ON),
     ["sta1"], block(a("two")) + block(a("three")) + block(a("four")), ""),
    ("each interface its own profiles", wireless(sta0="0", sta3="0"),
     profile("sta02", ssid=a("zero"), **ON) + profile("sta33", ssid=a("three"), **ON),
     ["sta3"], block(a("three")), ""),
    ("wireless sections matched by name, not type",
     wireless() + "config sta0\n\toption disabled '0'\n",
     profile("sta02", ssid=a("a"), **ON), ["sta0"], "", ""),
    ("profile sections matched by name, not type", wireless(sta1="0"),
     "config sta12\n\toption disabled '0'\n\toption ssid '\"typed\"'\n"
     + profile("sta13", ssid=a("named"), **ON),
     ["sta1"], block(a("named")), ""),
    ("unnamed sections are not station sections",
     wireless() + "config wifi-iface\n\toption disabled 0\n",
     profile("sta02", ssid=a("a"), **ON), ["sta0"], "", ""),
    ("a list is no ssid: left out, not a network of any name", wireless(sta0="0"),
     profile("sta02", ssid=[a("a"), a("b")], priority=["5"], **ON)
     + profile("sta03", ssid=a("b"), disabled=["0"]),
     ["sta0"], "", out("sta02", "ssid", WILDCARD)),
    ("no ssid at all, or an empty one", wireless(sta0="0"),
     profile("sta02", **ON) + profile("sta03", ssid="", **ON) + profile("sta04", ssid='""', **ON),
     ["sta0"], "", out("sta02", "ssid", WILDCARD) + out("sta03", "ssid", WILDCARD)
     + out("sta04", "ssid", WILDCARD)),
    ("a bad profile leaves the others in place", wireless(sta0="0"),
     profile("sta02", ssid=a("uplink"), encryption="psk2+ccmp", key=a("good pass"), **ON)
     + profile("sta03", ssid="guest", **ON)
     + profile("sta04", ssid=a("spare"), encryption="mixed-psk", key=a("short"), **ON),
     ["sta0"], block(a("uplink"), PSK2_CCMP, a("good pass")),
     out("sta03", "ssid", "neither a quoted text nor hex digits")
     + out("sta04", "key", "a passphrase needs 8 to 63 characters")),
    ("a value of 255 characters is written", wireless(sta0="0"),
     profile("sta02", ssid=a("a"), bssid="0a:1b:2c:3d:4e:5f" + " " * 238, **ON),
     ["sta0"], block(a("a"), bssid="0a:1b:2c:3d:4e:5f" + " " * 238), ""),
    ("a value of 1999 characters, as much as the supplicant reads of a line, is written",
     wireless(sta0="0"), profile("sta02", ssid=a("a") + " #" + "c" * 1994, **ON),
     ["sta0"], block(a("a") + " #" + "c" * 1994), ""),
    ("a value over 1999 bytes leaves the profile out", wireless(sta0="0"),
     profile("sta02", ssid=a("a"), key=LONGEST + "x", encryption="mixed-psk", **ON)
     + profile("sta03", ssid=a("\u00e9" * 999), **ON) + profile("sta04", ssid=a("fine"), **ON),
     ["sta0"], block(a("fine")), out("sta02", "key", "longer than 1999 bytes")
     + out("sta03", "ssid", "longer than 1999 bytes")),
    ("a key of any length with an open network's encryption leaves the profile out",
     wireless(sta0="0"),
     profile("sta02", ssid=a("a"), key=LONGEST + "x", **ON)
     + profile("sta03", ssid=a("b"), encryption="none", key=LONGEST, **ON),
     ["sta0"], "", out("sta02", "encryption", NOT_SECURED.format("''"))
     + out("sta03", "encryption", NOT_SECURED.format("'none'"))),
    ("the encryption value is shown escaped and cut", wireless(sta0="0"),
     profile("sta02", ssid=a("a"), encryption="it's \\ \t" + "e" * 50, key="k", **ON),
     ["sta0"], "", out("sta02", "encryption", NOT_SECURED.format("'it\\'s \\\\ \\t"
                                                                  + "e" * 32 + "'..."))),
    ("a trailing empty word after a value is dropped, as OpenWrt's libuci does",
     wireless(sta0="0"),
     "config profile 'sta02'\n\toption disabled '0'\n\toption ssid '\"office\"' ''\n",
     ["sta0"], block(a("office")), ""),
    ("no tavsta package", wireless(sta0="0"), None, ["sta0"], "", ""),
    ("no wireless package", None, profile("sta02", ssid=a("a"), **ON), ["sta0"], "", ""),
    ("malformed tavsta package", wireless(sta0="0"),
     profile("sta02", ssid=a("a"), **ON) + "\toption broken 'open\n", ["sta0"], "", ""),
    ("malformed wireless package", wireless(sta0="0") + "bogus line\n",
     profile("sta02", ssid=a("a"), **ON), ["sta0"], "", ""),
]


for value in OPEN_VALUES:
    shown = "''" if value is None else "'" + value.replace("\r", "\\r") + "'"
    what = "no encryption option" if value is None else "encryption " + shown
    options = dict(ssid=a("net"), **ON)
    if value is not None:
        options["encryption"] = value
    CASES += [
        (f"{what} with a key", wireless(sta0="0"),
         profile("sta02", key=a("secret12"), **options), ["sta0"], "",
         out("sta02", "encryption", NOT_SECURED.format(shown))),
        (f"{what} without a key", wireless(sta0="0"),
         profile("sta02", **options), ["sta0"], block(a("net")), ""),
    ]


def run_generator(test, wireless_text, tavsta_text, args):
    conf = tav.tempdir(test)
    if wireless_text is not None:
        tav.write_file(os.path.join(conf, "wireless"), wireless_text)
    if tavsta_text is not None:
        tav.write_file(os.path.join(conf, "tavsta"), tavsta_text)
    env = dict(os.environ, UCI_CONFIG_DIR=conf)
    return tav.run([BIN] + args, env=env)


class StationNetworks(unittest.TestCase):
    def test_table(self):
        self.assertTrue(os.access(BIN, os.X_OK), BIN)
        for what, wireless_text, tavsta_text, args, expected, errors in CASES:
            with self.subTest(what):
                status, out, err = run_generator(self, wireless_text, tavsta_text, args)
                self.assertEqual(0, status, err)
                self.assertEqual(errors.encode(), err)
                self.assertEqual(expected.encode(), out)


def usage(program=BIN):
    return (f"Usage: {program} [-h] VIF\n"
            "Writes the wpa_supplicant network blocks of the enabled profiles of the\n"
            "station interface VIF (sta0 to sta3) from UCI tavsta to standard output.\n"
            "Options:\n -h:\t\t\tprint this help and exit\n\n")


class CommandLine(unittest.TestCase):
    """-h, and what is refused: the profiles of sta0 are there and enabled,
    so a refusal that wrote them would show."""

    UNEXPECTED = "{}: unexpected argument: {}\n"
    # (arguments, status, standard output, standard error: None for getopt's
    # own diagnostic line, whose words differ between C libraries, then the
    # usage)
    CASES = [
        (["-h"], 0, usage(), ""),
        (["-h", "sta0"], 0, usage(), ""),
        (["-h", "-x"], 0, usage(), ""),
        (["-x"], 1, "", None),
        (["-x", "sta0"], 1, "", None),
        (["sta0", "sta1"], 1, "", UNEXPECTED.format(BIN, "sta1") + usage()),
        # An option after the operand is an operand, on every C library.
        (["sta0", "-h"], 1, "", UNEXPECTED.format(BIN, "-h") + usage()),
        (["--", "sta0"], 0, block(a("a")), ""),
        (["--", "-h"], 0, "", ""),
    ]

    def test_table(self):
        for args, status, expected_out, expected_err in self.CASES:
            with self.subTest(args=args):
                rc, got_out, got_err = run_generator(self, wireless(sta0="0"),
                                                     profile("sta02", ssid=a("a"), **ON), args)
                self.assertEqual(rc, status, got_err)
                self.assertEqual(got_out.decode(), expected_out)
                got_err = got_err.decode()
                if expected_err is None:
                    self.assertTrue(got_err.endswith(usage()), got_err)
                    self.assertEqual(got_err[:-len(usage())].count("\n"), 1, got_err)
                else:
                    self.assertEqual(got_err, expected_err)


if __name__ == "__main__":
    unittest.main()
