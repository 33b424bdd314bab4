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
LONG = "k" * 255

# (what, wireless text or None, tavsta text or None, arguments, expected)
CASES = [
    ("unknown interface", wireless(sta4="0"), profile("sta42", ssid="x", **ON), ["sta4"], ""),
    ("no argument", wireless(sta0="0"), profile("sta02", ssid="x", **ON), [], ""),
    ("empty argument", wireless(sta0="0"), profile("sta02", ssid="x", **ON), [""], ""),
    ("interface name is matched whole", wireless(sta0="0"), profile("sta02", ssid="x", **ON),
     ["sta0 "], ""),
    ("mixed-psk profile and a disabled one", wireless(sta1="0"),
     profile("sta12", ssid="net", encryption="mixed-psk", key="secret", **ON)
     + profile("sta13", ssid="other", disabled="1"),
     ["sta1"], block("net", MIXED_PSK, "secret")),
    ("interface without disabled option", wireless(sta0=None),
     profile("sta02", ssid="net", **ON), ["sta0"], ""),
    ("interface disabled", wireless(sta0="1"), profile("sta02", ssid="net", **ON), ["sta0"], ""),
    ("interface disabled must be exactly 0",
     wireless(sta0="00") + section("sta1", "wifi-iface", disabled=" 0")
     + section("sta2", "wifi-iface", disabled="0 ") + section("sta3", "wifi-iface", disabled=""),
     profile("sta02", ssid="a", **ON) + profile("sta12", ssid="b", **ON)
     + profile("sta22", ssid="c", **ON) + profile("sta32", ssid="d", **ON),
     ["sta0"], ""),
    ("interface disabled as a list", wireless() + section("sta0", "wifi-iface", disabled=["0"]),
     profile("sta02", ssid="a", **ON), ["sta0"], ""),
    ("profile disabled missing, empty or false",
     wireless(sta0="0"),
     profile("sta02", ssid="a") + profile("sta03", ssid="b", disabled="")
     + profile("sta04", ssid="c", disabled="false"),
     ["sta0"], ""),
    ("only the enabled profile of three", wireless(sta0="0"),
     profile("sta02", ssid="a", disabled="00") + profile("sta03", ssid="b", disabled="1")
     + profile("sta04", ssid="c", **ON),
     ["sta0"], block("c")),
    ("priority empty, missing and set", wireless(sta2="0"),
     profile("sta22", ssid="a", priority="", **ON) + profile("sta23", ssid="b", **ON)
     + profile("sta24", ssid="c", priority="7", **ON),
     ["sta2"], block("a") + block("b") + block("c", priority="7")),
    ("bssid between ssid and priority", wireless(sta0="0"),
     profile("sta02", ssid="a", bssid="0a:1b:2c:3d:4e:5f", priority="3", **ON)
     + profile("sta03", ssid="b", bssid="", **ON),
     ["sta0"], block("a", bssid="0a:1b:2c:3d:4e:5f", priority="3") + block("b")),
    ("psk2+ccmp writes the key twice", wireless(sta3="0"),
     profile("sta32", ssid='"Home"', encryption="psk2+ccmp", key='"pass phrase"', **ON),
     ["sta3"], block('"Home"', PSK2_CCMP, '"pass phrase"')),
    ("other encryption values are open, key left out", wireless(sta0="0"),
     profile("sta02", ssid="a", encryption="PSK2+CCMP", key="k1", **ON)
     + profile("sta03", ssid="b", encryption="psk2", key="k2", **ON)
     + profile("sta04", ssid="c", key="k3", **ON),
     ["sta0"], block("a") + block("b") + block("c")),
    ("encryption compared whole", wireless(sta1="0"),
     profile("sta12", ssid="a", encryption="mixed-psk ", key="k", **ON)
     + profile("sta13", ssid="b", encryption="", key="k", **ON),
     ["sta1"], block("a") + block("b")),
    ("ssid with a line feed leaves that profile out", wireless(sta0="0"),
     profile("sta02", ssid="a\nb", **ON) + profile("sta03", ssid="ok", **ON),
     ["sta0"], block("ok")),
    ("a line feed in any value leaves the profile out", wireless(sta0="0"),
     profile("sta02", ssid="a", key="k\n", encryption="mixed-psk", **ON)
     + profile("sta03", ssid="b", bssid="\n", **ON)
     + profile("sta04", ssid="c", priority="1\n2", **ON),
     ["sta0"], ""),
    ("line feed in encryption", wireless(sta0="0"),
     profile("sta02", ssid="a", encryption="psk2+ccmp\n", **ON)
     + profile("sta04", ssid="c", **ON),
     ["sta0"], block("c")),
    ("values verbatim", wireless(sta0="0"),
     profile("sta02", ssid='"It\'s #1 \\ net"', key="\"tab\there\"",
             encryption="mixed-psk", priority="-3", **ON)
     + profile("sta03", ssid="4d794e6574", key="0123456789abcdef" * 4,
               encryption="psk2+ccmp", **ON),
     ["sta0"],
     block('"It\'s #1 \\ net"', MIXED_PSK, '"tab\there"', priority="-3")
     + block("4d794e6574", PSK2_CCMP, "0123456789abcdef" * 4)),
    ("profiles in table order, not file order", wireless(sta1="0"),
     profile("sta14", ssid="four", **ON) + profile("sta12", ssid="two", **ON)
     + profile("sta13", ssid="three", **ON),
     ["sta1"], block("two") + block("three") + block("four")),
    ("each interface its own profiles", wireless(sta0="0", sta3="0"),
     profile("sta02", ssid="zero", **ON) + profile("sta33", ssid="three", **ON),
     ["sta3"], block("three")),
    ("wireless sections matched by name, not type",
     wireless() + "config sta0\n\toption disabled '0'\n",
     profile("sta02", ssid="a", **ON), ["sta0"], ""),
    ("profile sections matched by name, not type", wireless(sta1="0"),
     "config sta12\n\toption disabled '0'\n\toption ssid 'typed'\n"
     + profile("sta13", ssid="named", **ON),
     ["sta1"], block("named")),
    ("unnamed sections are not station sections", wireless() + "config wifi-iface\n\toption disabled 0\n",
     profile("sta02", ssid="a", **ON), ["sta0"], ""),
    ("list values read as missing", wireless(sta0="0"),
     profile("sta02", ssid=["a", "b"], priority=["5"], **ON)
     + profile("sta03", ssid="b", disabled=["0"]),
     ["sta0"], block("")),
    ("a value of 255 characters is written", wireless(sta0="0"),
     profile("sta02", ssid="a", key=LONG, encryption="mixed-psk", **ON),
     ["sta0"], block("a", MIXED_PSK, LONG)),
    ("a value over 255 characters leaves the profile out", wireless(sta0="0"),
     profile("sta02", ssid="a", key=LONG + "x", encryption="mixed-psk", **ON)
     + profile("sta03", ssid="a" * 256, **ON) + profile("sta04", ssid="fine", **ON),
     ["sta0"], block("fine")),
    ("no tavsta package", wireless(sta0="0"), None, ["sta0"], ""),
    ("no wireless package", None, profile("sta02", ssid="a", **ON), ["sta0"], ""),
    ("malformed tavsta package", wireless(sta0="0"),
     profile("sta02", ssid="a", **ON) + "\toption broken 'open\n", ["sta0"], ""),
    ("malformed wireless package", wireless(sta0="0") + "bogus line\n",
     profile("sta02", ssid="a", **ON), ["sta0"], ""),
    ("further arguments are ignored", wireless(sta0="0", sta1="0"),
     profile("sta02", ssid="a", **ON) + profile("sta12", ssid="b", **ON),
     ["sta0", "sta1"], block("a")),
]


class StationNetworks(unittest.TestCase):
    def test_table(self):
        self.assertTrue(os.access(BIN, os.X_OK), BIN)
        for what, wireless_text, tavsta_text, args, expected in CASES:
            with self.subTest(what):
                conf = tav.tempdir(self)
                if wireless_text is not None:
                    tav.write_file(os.path.join(conf, "wireless"), wireless_text)
                if tavsta_text is not None:
                    tav.write_file(os.path.join(conf, "tavsta"), tavsta_text)
                env = dict(os.environ, UCI_CONFIG_DIR=conf)
                status, out, err = tav.run([BIN] + args, env=env)
                self.assertEqual(0, status, err)
                self.assertEqual(b"", err)
                self.assertEqual(expected.encode(), out)


if __name__ == "__main__":
    unittest.main()
