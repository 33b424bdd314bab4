"""A rig for system tests of tavstaroam: a UCI directory with the package
"wireless", a simulated radio, recording stand-ins for wpa_cli, tavled and
tavbss.sh first on the command path, and the daemon in a private mount and
PID namespace whose /tmp and /run are fresh tmpfs (so the marker file
/tmp/wpa_roaming and the status files in /var/run/tavstaroam are the test's
own) and whose /dev/log is a syslog sink.

Every stand-in appends one line per run to the command log: its name, each
argument in brackets, and "(marker)" when /tmp/wpa_roaming exists at that
moment (seen from inside the namespace); times.log has the same lines, each
after the wall-clock time it ran at.
"""

import json
import os
import shutil
import signal
import tempfile

import tav

AP1 = {"bssid": "0A:00:00:00:00:01", "ssid": "office", "frequency": "2412", "signal": "-80"}
AP2 = {"bssid": "0A:00:00:00:00:02", "ssid": "office", "frequency": "5180", "signal": "-48"}



def under_tmp(path):
    return os.path.realpath(path).startswith("/tmp/")


# The daemon's /tmp is a tmpfs of its own, which hides whatever lies below
# /tmp outside: the work directory lives elsewhere, and so does the binary.
WORK_ROOT = os.environ.get("TAV_BUILD_DIR") or "/var/tmp"
if under_tmp(WORK_ROOT):
    WORK_ROOT = "/var/tmp"

RECORD = """rec() {
  line=$(basename "$0")
  for a in "$@"; do line="$line [$a]"; done
  [ -e /tmp/wpa_roaming ] || [ -L /tmp/wpa_roaming ] && line="$line (marker)"
  # The time first: a line in the command log means its time is known.
  printf '%s %s\\n' "$(date +%s.%N)" "$line" >> '@WORK@/times.log'
  printf '%s\\n' "$line" >> '@WORK@/commands.log'
}
rec "$@"
"""

# A scan limited to frequencies finds the stronger access point when the
# test has put one in "@WORK@/better": the supplicant moves there.
WPA_CLI = RECORD + """case "$*" in
*freq=*)
  if [ -f '@WORK@/better' ]; then
    cp '@WORK@/better' '@SIM@/.wlan0.new' && mv '@SIM@/.wlan0.new' '@SIM@/wlan0'
  fi ;;
esac
"""

# When the test asks for it ("@WORK@/make_marker"), the first LED command
# after that plays the outside program that starts a move: it creates the
# marker (a directory with content, so that only a recursive removal
# clears it) and, when "@WORK@/better" exists, moves the station there.
TAVLED = RECORD + """if [ -f '@WORK@/make_marker' ]; then
  rm -f '@WORK@/make_marker'
  mkdir -p /tmp/wpa_roaming/inside && echo x > /tmp/wpa_roaming/inside/file
  if [ -f '@WORK@/better' ]; then
    cp '@WORK@/better' '@SIM@/.wlan0.new' && mv '@SIM@/.wlan0.new' '@SIM@/wlan0'
  fi
fi
"""

# Prints the frequencies the test wrote to "@WORK@/freqs".
TAVBSS = RECORD + """cat '@WORK@/freqs' 2>/dev/null
exit 0
"""


NOT_ASSOCIATED = "00:00:00:00:00:00"


def station_address(ifname):
    """The hardware address the rig gives a station interface."""
    return "02:00:00:00:00:%02x" % (0xa0 + int(ifname[-1]))


def ap_text(ap, ifname="wlan0", backend="ap"):
    """The simulated radio's file for a station at access point ap. With the
    backend "ap", bssid answers the access point (the device's backend);
    with "own", it answers the station's own address and the association
    list names the access point (stock OpenWrt's nl80211)."""
    if backend == "own":
        peer = "" if ap["bssid"] == NOT_ASSOCIATED else ap["bssid"]
        ap = dict(ap, bssid="own", address=station_address(ifname), assoclist=peer)
    return "".join(f"{k}={v}\n" for k, v in ap.items())


def wireless_text(sections):
    """UCI text of the package "wireless": sections is a list of
    (type, name, {option: value})."""
    out = []
    for kind, name, options in sections:
        out.append(f"config {kind} '{name}'")
        for key, value in options.items():
            out.append(f"\toption {key} '{value}'")
        out.append("")
    return "\n".join(out)


class RoamRig:
    def __init__(self, test, sections, radios=None, freqs="2412\n5180\n", backend="ap"):
        self.test = test
        self.backend = backend
        self.work = tempfile.mkdtemp(prefix="tav-roam-", dir=WORK_ROOT)
        test.addCleanup(shutil.rmtree, self.work, True)
        self.uci = os.path.join(self.work, "config")
        self.sim = os.path.join(self.work, "radio")
        self.bin = os.path.join(self.work, "bin")
        self.log = os.path.join(self.work, "commands.log")
        os.makedirs(self.sim)
        # What /sys/class/net shows the daemon: each station's own address.
        self.net = os.path.join(self.work, "net")
        for ifname in ("wlan0", "wlan1"):
            tav.write_file(os.path.join(self.net, ifname, "address"),
                           station_address(ifname) + "\n")
        self.set_wireless(sections)
        for ifname, ap in (radios if radios is not None else {"wlan0": AP1}).items():
            self.set_radio(ifname, ap)
        tav.write_file(os.path.join(self.work, "freqs"), freqs)
        for name, body in (("wpa_cli", WPA_CLI), ("tavled", TAVLED), ("tavbss.sh", TAVBSS)):
            tav.write_script(os.path.join(self.bin, name),
                             body.replace("@WORK@", self.work).replace("@SIM@", self.sim))
        self.sink = None
        self.proc = None
        self.pid = None

    # -- the world around the daemon ------------------------------------

    def set_wireless(self, sections):
        path = os.path.join(self.uci, "wireless")
        tav.write_file(path + ".new", wireless_text(sections))
        os.replace(path + ".new", path)

    def set_radio(self, ifname, ap):
        """ap's texts may carry any octets, as surrogate escapes."""
        path = os.path.join(self.sim, ifname)
        tav.write_file(path + ".new",
                       ap_text(ap, ifname, self.backend).encode("utf-8", "surrogateescape"))
        os.replace(path + ".new", path)

    def remove_radio(self, ifname):
        os.unlink(os.path.join(self.sim, ifname))

    def radio(self, ifname="wlan0"):
        with open(os.path.join(self.sim, ifname)) as f:
            values = dict(l.split("=", 1) for l in f.read().splitlines() if "=" in l)
        if values.get("bssid") == "own":
            values["bssid"] = values["assoclist"] or NOT_ASSOCIATED
        return values

    def offer_better_ap(self, ap=AP2):
        tav.write_file(os.path.join(self.work, "better"), ap_text(ap, "wlan0", self.backend))

    def request_marker(self):
        tav.write_file(os.path.join(self.work, "make_marker"), "")

    # -- the daemon ------------------------------------------------------

    def set_script(self, name, body):
        """Replaces a stand-in: body runs after the line is recorded."""
        tav.write_script(os.path.join(self.bin, name),
                         (RECORD + body).replace("@WORK@", self.work).replace("@SIM@", self.sim))

    def _argv(self, run, args=()):
        """The daemon's command line in its namespaces; run is the shell
        text that starts "$0" (the daemon) with "$@" (args)."""
        self.sink = tav.SyslogSink()
        self.test.addCleanup(self.sink.close)
        argv = ["sh", "-c", f'mount --bind "$1" /sys/class/net || exit 99; shift; {run}',
                self.binary_path(), self.net] + list(args)
        return tav.ns_argv(argv, tmpfs=["/tmp", "/run"], syslog=self.sink,
                           work=tempfile.mkdtemp(prefix="ovl-", dir=self.work))

    def binary_path(self):
        """The daemon's program as the namespace runs it (a copy when the
        build lies below /tmp)."""
        binary = tav.bin_path("tavstaroam")
        if under_tmp(binary):
            binary = os.path.join(self.work, "tavstaroam")
            if not os.path.exists(binary):
                shutil.copy(tav.bin_path("tavstaroam"), binary)
        return binary

    def _env(self):
        return {"UCI_CONFIG_DIR": self.uci, "IWINFO_SIM_DIR": self.sim,
                "PATH": self.bin + ":" + os.environ["PATH"]}

    def run_to_end(self, args, timeout=5):
        """The daemon started with args, waited for: (status, stdout,
        stderr). A daemon that runs instead of ending fails the wait."""
        return tav.run(self._argv('exec "$0" "$@"', args), timeout=timeout,
                       env=dict(os.environ, **self._env()))

    def start(self, stdout_unread=False):
        """stdout_unread: the daemon's standard output is a pipe whose
        reader has gone, so that every write there raises SIGPIPE."""
        run = '"$0" | true' if stdout_unread else 'exec "$0"'
        argv = self._argv(run)
        env = self._env()
        self.proc = tav.Proc(argv, extra_env=env)
        self.test.addCleanup(self.proc.__exit__)
        self.pid = tav.find_descendant(self.proc.pid, "tavstaroam")
        # Until its handler is in place a SIGTERM ends it with the default
        # action, as it would any program.
        tav.wait_until(self._catches_sigterm, 10, what="the SIGTERM handler")
        return self

    def _catches_sigterm(self):
        try:
            with open(f"/proc/{self.pid}/status") as f:
                caught = next(int(l.split()[1], 16) for l in f if l.startswith("SigCgt:"))
        except (OSError, StopIteration):
            return False
        return caught & (1 << (signal.SIGTERM - 1))

    def terminate(self, timeout=5):
        """SIGTERM to the daemon itself (the namespace's first process
        does not pass it on); gives the exit status."""
        os.kill(self.pid, signal.SIGTERM)
        return self.proc.wait(timeout)

    # -- what it did -----------------------------------------------------

    def commands(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def times(self, prefix):
        """Wall-clock times of the commands starting with prefix."""
        path = os.path.join(self.work, "times.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [float(l.split(" ", 1)[0]) for l in f.read().splitlines()
                    if l.split(" ", 1)[1].startswith(prefix)]

    def status(self, station="sta0"):
        """The station's status file as the daemon sees it (its /run is a
        tmpfs of its own), parsed strictly (UTF-8 as RFC 3629 has it, no
        control characters in strings); None while there is none."""
        path = f"/proc/{self.pid}/root/run/tavstaroam/{station}.json"
        try:
            with open(path, "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            return None
        return json.loads(raw.decode("utf-8"), strict=True)

    def count(self, prefix):
        return sum(1 for c in self.commands() if c.startswith(prefix))

    def wait_count(self, prefix, n, timeout=30):
        """Waits until n commands starting with prefix have run."""
        tav.wait_until(lambda: self.count(prefix) >= n, timeout,
                       what=f"{n} x {prefix!r}; got {self.commands()}\n{self.proc.output()}")

    def wait_more(self, prefix, more=1, timeout=30):
        self.wait_count(prefix, self.count(prefix) + more, timeout)


def scan(ifname, ssid="office", freq=None):
    line = f"wpa_cli [-p] [/var/run/wpa_supplicant-{ifname}] [scan] [ssid={ssid}]"
    return line if freq is None else line + f" [freq={freq}]"


def leds(r1, r2, r3):
    return [f"tavled [rssi1] [{r1}]", f"tavled [rssi2] [{r2}]", f"tavled [rssi3] [{r3}]"]
