"""The device simulation: every program of the system at work on one Debian
machine, in private namespaces, with real peers (mosquitto, the host bus)
and small stand-ins for what lies outside the system (the worker, the LED
command, the supplicant's control tool, the hotplug dispatcher, the radio
and the EEPROM). Prints an account and a summary; exits non-zero when a
step did not work.

The account is one timeline: every line is stamped with the moment it
happened (a log line when the system logger got it, a line of output when
it arrived, a hotplug event or a command of the roaming stand-ins when it
ran), in seconds since the start of the run."""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "harness"))
import tav  # noqa: E402

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sim")
T0 = time.monotonic()
T0_WALL = time.time()


def from_wall(wall):
    """A wall-clock time (as the stand-ins' date +%s.%N writes it) on the
    clock of the account."""
    return wall - T0_WALL + T0


class Account:
    """The events of every program on one timeline, and the steps with their
    outcome."""

    def __init__(self):
        self.events = {}
        self.steps = []
        self.status = []
        self._lock = threading.Lock()

    def event(self, program, text, when=None):
        when = time.monotonic() if when is None else when
        with self._lock:
            self.events.setdefault(program, []).append((when - T0, text))

    def show(self, title, text):
        """A status reading the summary ends with: what an operator would
        look at after this run."""
        with self._lock:
            self.status.append((title, text))

    def step(self, name, ok, why=""):
        with self._lock:
            self.steps.append((name, bool(ok), why))
        return ok

    def print(self):
        print("== timeline (seconds since the start of the run; the four parts run at once)")
        width = max((len(p) for p in self.events), default=0)
        rows = [(when, program, text) for program, events in self.events.items()
                for when, text in events]
        for when, program, text in sorted(rows, key=lambda r: r[0]):
            for i, line in enumerate(text.rstrip("\n").split("\n")):
                stamp = "[%6.2fs]" % when if i == 0 else " " * 9
                label = program if i == 0 else ""
                print(f"  {stamp} {label:<{width}}  {line}")
        print("\n== summary")
        for name, ok, why in self.steps:
            print(f"  {'ok  ' if ok else 'FAIL'} {name}{'' if ok else ': ' + why}")
        good = sum(1 for s in self.steps if s[1])
        print(f"\n{good} of {len(self.steps)} steps worked")
        if self.status:
            print("\n== status, as the operator reads it at the end of the run")
        for title, text in self.status:
            print(f"\n  {title}")
            for line in text.rstrip("\n").split("\n"):
                print(f"      {line}")
        return all(s[1] for s in self.steps) and self.steps


def plain(key, value):
    """One value of a status reply in plain words: a time in seconds since
    1970 becomes the moment of the run it names."""
    if isinstance(value, int) and not isinstance(value, bool) and value > 1_000_000_000 \
            and (key in ("updated", "last") or key.startswith("last_")):
        return f"at {max(0.0, value - T0_WALL):.0f} s of the run"
    if key == "age" and isinstance(value, int):
        return f"{value} s"
    return json.dumps(value)


def brief(value, key=""):
    """A member of a status reply in a few words; of a long list of counts
    those that are not 0, and how many others are."""
    if not isinstance(value, dict):
        return plain(key, value)
    items = list(value.items())
    counts = all(isinstance(v, int) and not isinstance(v, bool) for _, v in items)
    if counts and len(items) > 4:
        shown = [(k, v) for k, v in items if v]
        rest = len(items) - len(shown)
        if not shown:
            return f"(0 for each of the {rest} kinds)"
        text = ", ".join(f"{k} {v}" for k, v in shown)
        return "(" + text + (f"; 0 for the {rest} other kinds" if rest else "") + ")"
    return "(" + ", ".join(f"{k} {brief(v, k)}" for k, v in items) + ")"


def status_text(reply):
    """A status reply, one top-level member a line; members in a row that
    share the first word of their names (workers_started, workers_failed_pipe)
    share a line."""
    lines = []
    group, members = None, []
    for key, value in list(reply.items()) + [(None, None)]:
        head, _, rest = (key or "").partition("_")
        if members and (head != group or not rest or isinstance(value, dict)):
            if len(members) == 1:
                lines.append(f"{members[0][2]}: {brief(members[0][1], members[0][2])}")
            else:
                lines.append(f"{group}: " + ", ".join(f"{k} {brief(v, full)}"
                                                      for k, v, full in members))
            members = []
        if key is None:
            break
        if rest and not isinstance(value, dict):
            group = head
            members.append((rest, value, key))
        else:
            lines.append(f"{key}: {brief(value, key)}")
            group = None
    return "\n".join(lines)


def show_status(acct, title, bus, obj, method):
    """Calls obj's status method and puts its reply in the summary."""
    rc, reply = bus.call(obj, method)
    if rc == 0 and isinstance(reply, list) and reply:
        acct.show(f"{title}: ubus call {obj} {method}", status_text(reply[0]))
    else:
        acct.show(f"{title}: ubus call {obj} {method}", f"no answer (status {rc}) {reply!r}")
    return rc == 0


LEVELS = {2: "crit", 4: "warning", 5: "notice", 6: "info", 7: "debug"}


# What a log line that reads like something else means.
GLOSSES = [
    (re.compile(r"^(try re)?connect to mqtt server, No error\.$"),
     "the connection attempt is under way; not an error"),
    (re.compile(r"^subscribed \(mid: \d+\): 1$"), "the broker granted the subscription QoS 1"),
    (re.compile(r"^recv 15 signal$"), "SIGTERM: a normal stop"),
]


def syslog_line(prio, ident, text):
    """A line the system logger got, as logread shows its identity and
    level, with what it means when its words mislead."""
    text = text.strip()
    gloss = next((g for rx, g in GLOSSES if rx.match(text)), None)
    return f"syslog {ident} {LEVELS.get(prio, prio)}: {text}" + (f"  ({gloss})" if gloss else "")


def timed_lines(proc, stream):
    """[(arrival time, line)] of what proc wrote to stream."""
    pattern = r"[^\n]+"
    lines = re.findall(pattern, proc.text(stream))
    times = proc.times_of(pattern, stream)
    return [(t if t is not None else time.monotonic(), line)
            for t, line in zip(times, lines) if line.strip()]


def lines_of(proc, stream, program, acct, prefix=""):
    for when, line in timed_lines(proc, stream):
        acct.event(program, prefix + line, when)


EXIT_LINE = re.compile(r"^tavapi \((\d+)\): exit with (-?\d+)$")


def fold_worker_exits(proc, acct):
    """tavac's standard output, with its "tavapi (PID): exit with STATUS"
    lines (one per worker run) folded into one line per status, stamped with
    the last of them; every other line as it came."""
    exits = {}
    for when, line in timed_lines(proc, "out"):
        m = EXIT_LINE.match(line)
        if not m:
            acct.event("tavac", line, when)
            continue
        runs = exits.setdefault(int(m.group(2)), [])
        runs.append(when)
    for status, times in sorted(exits.items()):
        n = len(times)
        span = f"the first at {times[0] - T0:.2f} s" + (f", the last at {times[-1] - T0:.2f} s"
                                                         if n > 1 else "")
        acct.event("tavac", f"{n} worker run{'s' if n > 1 else ''} ended with exit status "
                            f"{status} ({span}; one line \"tavapi (PID): exit with {status}\" "
                            "each on standard output)", times[-1])


def cmdline(pid):
    """The command line of pid as the kernel holds it, words joined by blanks
    (a word with a blank or an empty one in quotes)."""
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        words = f.read().split(b"\0")[:-1]
    return " ".join(w.decode() if w and b" " not in w else "'" + w.decode() + "'" for w in words)


def hotplug_events(path):
    """[(time, text)] of the stand-in dispatcher's log: each line is the
    wall-clock time of the run, then what the event carried."""
    if not os.path.exists(path):
        return []
    out = []
    with open(path) as f:
        for line in f.read().splitlines():
            when, _, text = line.partition(" ")
            out.append((from_wall(float(when)), text))
    return out


def attempt(acct, name, fn):
    """Runs one part of the simulation; an exception fails its step."""
    try:
        fn()
    except Exception as exc:  # a failing step says which and why
        acct.step(name, False, f"{type(exc).__name__}: {str(exc).splitlines()[0] if str(exc) else ''}")
        acct.event(name, "error:\n" + traceback.format_exc(limit=3))


# ---------------------------------------------------------------------------
# Controller agent: broker, bus, tavac, a sample worker, a managed device and
# a local program.

def agent(acct):
    client_id = "ac-sim-0001"
    password = base64.b64encode(client_id.encode()).decode()
    work = tav.tempdir()
    sbin = os.path.join(work, "sbin")
    os.makedirs(sbin)
    events = os.path.join(work, "hotplug.log")
    worker_argv = os.path.join(work, "worker-argv.json")
    tav.write_file(os.path.join(sbin, "tavapi"), open(os.path.join(SIM, "tavapi")).read(), 0o755)
    tav.write_file(os.path.join(sbin, "hotplug-call"),
                   open(os.path.join(SIM, "hotplug-call")).read().replace("@LOG@", events), 0o755)
    device_login = ["-u", "dev-0042", "-P", "device-secret"]
    with tav.Broker(users={"root": password, "dev-0042": "device-secret"}) as broker, \
            tav.Ubusd() as bus, tav.SyslogSink() as sink:
        acct.event("mosquitto", f"broker on 127.0.0.1:{broker.port}; tavac logs in as root with the "
                                "Base64 text of its client id")
        started = time.monotonic()
        ac = tav.NsProc("tavac", [tav.bin_path("tavac"), "-b", "127.0.0.1", "-p", str(broker.port),
                                  "-i", client_id, "-l", "3"],
                        ns={"overlays": {"/usr/sbin": sbin}, "work": work, "syslog": sink},
                        extra_env=dict(bus.env, TAV_SIM_WORKER_ARGV=worker_argv))
        device = broker.sub("rpc/dev-0042", "broadcast/rpc/#", extra=device_login)
        try:
            acct.event("tavac", f"started: {cmdline(ac.target())}", started)
            sink.wait_for("connect to mqtt server ok", 10)
            bus.wait_object("tavac")
            acct.step("tavac logs in to the broker and offers its bus object", True)
            time.sleep(0.5)

            time.sleep(0.3)  # the device's subscription is in place
            broker.pub("upload/dev-0042", '{"type":"status","uptime":1234}', extra=device_login)
            acct.event("managed device", 'publishes upload/dev-0042 {"type":"status","uptime":1234}')
            m = device.wait_for(r"rpc/dev-0042 (\{.*\"ack\".*\})", 10)
            acct.event("managed device", f"receives rpc/dev-0042 {m.group(1)}")
            show_worker_argv(acct, worker_argv)
            acct.step("an upload/ message runs tavapi and its reply reaches the device", True)

            rc, _ = bus.call("tavac", "pub", {"id": "dev-0042", "msg": '{"cmd":"reboot"}'})
            acct.event("local program", "ubus call tavac pub {\"id\":\"dev-0042\",...} -> status %d" % rc)
            m = device.wait_for(r"rpc/dev-0042 (\{\"cmd\":\"reboot\"\})", 10)
            acct.event("managed device", f"receives rpc/dev-0042 {m.group(1)}")
            rc2, _ = bus.call("tavac", "pub_group", {"group": "floor1", "msg": "hello group"})
            device.wait_for(r"broadcast/rpc/floor1 hello group", 10)
            acct.event("managed device", "receives broadcast/rpc/floor1 hello group")
            acct.step("pub and pub_group reach the device", rc == 0 and rc2 == 0)

            bus.call("tavac", "update_client", {"id": "dev-0042", "info": "lobby AP"})
            rc, reply = bus.call("tavac", "get_client")
            acct.event("local program", f"ubus call tavac get_client -> {json.dumps(reply[0])}")
            ok = rc == 0 and reply[0].get("count") == 1 and reply[0]["client"][0]["info"] == "lobby AP"
            broker.pub("offline/dev-0042", "gone", extra=device_login)
            acct.event("managed device", "broker publishes offline/dev-0042 (the device went away)")
            tav.wait_until(lambda: bus.call("tavac", "get_client")[1][0].get("count") == 0, 10,
                           what="client removed")
            acct.event("local program", "ubus call tavac get_client -> {\"count\":0}")
            acct.step("the client registry follows update_client and offline notices", ok)

            rc, reply = bus.call("tavac", "info")
            acct.event("local program", f"ubus call tavac info -> {json.dumps(reply[0])}")

            burst(acct, broker, device, device_login)
            show_status(acct, f"the controller's tavac after the burst of {BURST}", bus, "tavac",
                        "stats")

            broker.stop()
            acct.event("mosquitto", "broker stopped")
            tav.wait_until(lambda: len(hotplug_events(events)) >= 2, 10, what="offline event")
            broker.start()
            acct.event("mosquitto", "broker started again")
            sink.wait_for("reconnect to mqtt server ok", 15)
            tav.wait_until(lambda: len(hotplug_events(events)) >= 3, 10, what="online event")
            actions = []
            for when, text in hotplug_events(events):
                acct.event("hotplug tavac", text, when)
                actions.append(text.rpartition("ACTION=")[2])
            acct.step("tavac reconnects and raises online/offline hotplug events",
                      actions[:3] == ["online", "offline", "online"], f"events {actions}")
        finally:
            status = ac.terminate()
            device.kill()
            for when, prio, ident, text in sink.messages():
                acct.event("tavac", syslog_line(prio, ident, text), when)
            fold_worker_exits(ac, acct)
            lines_of(ac, "err", "tavac", acct)
            acct.step("tavac stops on SIGTERM with status 0", status == 0, f"status {status}")


def show_worker_argv(acct, path):
    """The command line of the first worker run, as the worker saw it."""
    try:
        with open(path) as f:
            seen = json.load(f)
    except (OSError, ValueError) as exc:
        acct.event("tavapi", f"its command line was not recorded: {exc}")
        return
    words = " ".join("'" + w + "'" if " " in w or not w else w for w in seen["argv"][1:])
    acct.event("tavapi", f"first run: {seen['argv'][0]} {words}", from_wall(seen["time"]))


BURST = 100


def burst(acct, broker, device, login):
    """The device sends BURST status messages back to back; every one gets
    its acknowledgement."""
    acked = r"rpc/dev-0042 \{\"ack\":\"upload/dev-0042\""
    before = device.count(acked)
    lines = "".join(f'{{"type":"status","seq":{i}}}\n' for i in range(BURST))
    p = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                        "-t", "upload/dev-0042", "-l"] + login, input=lines.encode(),
                       capture_output=True, timeout=30)
    acct.event("managed device", f"publishes {BURST} upload/dev-0042 messages back to back "
                                 f"(status {p.returncode})")
    try:
        tav.wait_until(lambda: device.count(acked) - before >= BURST, 60, interval=0.1,
                       what=f"{BURST} acknowledgements")
    except AssertionError:
        pass
    got = device.count(acked) - before
    acct.event("managed device", f"receives {got} acknowledgements")
    acct.step(f"a burst of {BURST} messages gets every reply", got == BURST, f"{got} replies")


# ---------------------------------------------------------------------------
# Discovery: a controller and a managed device on one LAN segment.

def discovery(acct):
    tag = f"sim{os.getpid() % 10000}"
    work = tav.tempdir()
    sbin = os.path.join(work, "sbin")
    events = os.path.join(work, "hotplug.log")
    os.makedirs(sbin)
    tav.write_file(os.path.join(sbin, "hotplug-call"),
                   open(os.path.join(SIM, "hotplug-call")).read().replace("@LOG@", events), 0o755)
    tools = os.path.join(work, "bin")
    os.makedirs(tools)
    os.symlink(tav.bin_path("tavdis"), os.path.join(tools, "tavdis"))
    launcher = os.path.join(tav.SOURCE_DIR, "discovery", "tavdis.sh")
    env = {"PATH": tools + ":" + os.environ["PATH"]}
    tav.become_subreaper()
    hosts = [(f"{tag}-ctl", "eth0", "192.168.77.1/24"), (f"{tag}-dev", "eth0", "192.168.77.20/24")]
    with tav.NetNamespaces(tag, hosts), tav.Ubusd() as bus_ctl, tav.Ubusd() as bus_dev:
        procs = []
        try:
            before, started = set(tav.children(os.getpid())), time.monotonic()
            ctl = tav.Proc(tav.ns_argv(["sh", launcher, "ap-iac", "eth0", "1883", "mqtt"], pid_ns=False,
                                       netns=hosts[0][0], overlays={"/usr/sbin": sbin}),
                           extra_env=dict(env, **bus_ctl.env))
            procs.append(ctl)
            bus_ctl.wait_object("tavdis")
            acct.event("tavdis (controller)", "tavdis.sh ap-iac eth0 1883 mqtt started the daemon: "
                       f"{cmdline(daemon_of(ctl.pid, before))}", started)
            before, started = set(tav.children(os.getpid())), time.monotonic()
            dev = tav.Proc(tav.ns_argv(["sh", launcher, "ap", "eth0", "0", ""], pid_ns=False,
                                       netns=hosts[1][0], overlays={"/usr/sbin": sbin}),
                           extra_env=dict(env, **bus_dev.env))
            procs.append(dev)
            bus_dev.wait_object("tavdis")
            acct.event("tavdis (device)", "tavdis.sh ap eth0 0 '' started the daemon: "
                       f"{cmdline(daemon_of(dev.pid, before))} (client mode: its first request "
                       "goes out 5 s after it joins the bus, then one every 5 s until a "
                       "controller answers)", started)
            tav.wait_until(lambda: os.path.exists(events) and "MAC=" in open(events).read(), 20,
                           what="discovery event")
            rec = open(events).read()
            ok = "IP=192.168.77.1" in rec and "PORT=1883" in rec and "PROTO=mqtt" in rec
            acct.step("the device finds the controller and raises the tavdis event", ok, rec)
            rc, _ = bus_dev.call("tavdis", "request")
            acct.event("local program", f"ubus call tavdis request (device) -> status {rc}")
            rc2, _ = bus_ctl.call("tavdis", "send")
            acct.event("local program", f"ubus call tavdis send (controller) -> status {rc2}")
            time.sleep(1)
            seen = hotplug_events(events)
            for when, text in seen:
                acct.event("hotplug tavdis", text, when)
            acct.step("further equal announcements raise nothing", len(seen) == 1,
                      f"{len(seen)} events")
            show_status(acct, "the device's tavdis, its controller found", bus_dev, "tavdis",
                        "status")
            show_status(acct, "the controller's tavdis", bus_ctl, "tavdis", "status")
        finally:
            daemons = [p for p in tav.children(os.getpid()) if tav.exe_name(p) == "tavdis"]
            for pid in daemons:
                os.kill(pid, 15)
            codes = [tav.reap(pid) for pid in daemons]
            for p in procs:
                p.wait(5)
            lines_of(procs[0], "out", "tavdis (controller)", acct) if procs else None
            if len(procs) > 1:
                lines_of(procs[1], "out", "tavdis (device)", acct)
            acct.step("both tavdis daemons stop on SIGTERM with status 0",
                      len(daemons) == 2 and codes == [0, 0], f"{len(daemons)} daemons, status {codes}")


def daemon_of(starter, before):
    """The tavdis daemon that starter (a session leader) left: the new tavdis
    in a session that neither it nor the starter leads (its parent, the
    first child, leads it)."""
    def find():
        for c in tav.children(os.getpid()):
            if c in before or tav.exe_name(c) != "tavdis":
                continue
            st = tav.proc_stat(c)
            if st and st[1] not in (c, starter):
                return c
        return None

    return tav.wait_until(find, 10, what="the tavdis daemon")


# ---------------------------------------------------------------------------
# Roaming: a station on a weakening access point moves to a stronger one.

def roaming(acct):
    # The daemon gets a /tmp of its own (the marker file lives there), which
    # would hide a work directory under /tmp.
    work = tempfile.mkdtemp(prefix="tav-sim-roam-", dir="/var/tmp")
    try:
        roam_station(acct, work)
    finally:
        shutil.rmtree(work, True)


def roam_station(acct, work):
    uci = os.path.join(work, "config")
    sim = os.path.join(work, "radio")
    tools = os.path.join(work, "bin")
    log = os.path.join(work, "commands.log")
    tav.write_file(os.path.join(uci, "wireless"), open(os.path.join(SIM, "wireless")).read())
    os.makedirs(sim)
    for name in ("wpa_cli", "tavled", "tavbss.sh"):
        tav.write_file(os.path.join(tools, name), open(os.path.join(SIM, name)).read()
                       .replace("@LOG@", log).replace("@SIM@", sim), 0o755)
    ap = "bssid=0A:00:00:00:00:01\nssid=office\nfrequency=2412\nsignal=-80\n"
    tav.write_file(os.path.join(sim, "wlan0"), ap)
    acct.event("radio", "sta0 (wlan0) associated to 0A:00:00:00:00:01 on 2412 MHz at -80 dBm; "
                        "0A:00:00:00:00:02 on 5180 MHz would give -48 dBm")
    env = {"UCI_CONFIG_DIR": uci, "IWINFO_SIM_DIR": sim, "PATH": tools + ":" + os.environ["PATH"]}
    binary = tav.bin_path("tavstaroam")
    if os.path.realpath(binary).startswith("/tmp/"):  # hidden by the private /tmp
        binary = shutil.copy(binary, os.path.join(work, "tavstaroam"))
    with tav.SyslogSink() as sink:
        started = time.monotonic()
        roam = tav.NsProc("tavstaroam", [binary],
                          ns={"tmpfs": ["/tmp", "/run"], "syslog": sink, "work": work}, extra_env=env)
        try:
            acct.event("tavstaroam", f"started: {cmdline(roam.target())}", started)
            tav.wait_until(lambda: os.path.exists(log) and "tavled rssi3 off" in open(log).read()
                           and "-48" in open(os.path.join(sim, "wlan0")).read(), 30, what="roam")
            tav.wait_until(lambda: "tavled rssi3 on" in open(log).read(), 30, what="LEDs after the move")
            time.sleep(0.5)
            show_station_file(acct, roam, "sta0")
        finally:
            status = roam.terminate()
        with open(log) as f:
            for line in f:
                when, text = line.split(" ", 1)
                who, _, said = text.strip().partition(": ")
                if who == "supplicant":
                    acct.event("wpa_supplicant", said, from_wall(float(when)))
                else:
                    acct.event("tavstaroam", "runs " + text.strip(), from_wall(float(when)))
        for when, prio, ident, text in sink.messages():
            acct.event("tavstaroam", syslog_line(prio, ident, text), when)
        lines_of(roam, "out", "tavstaroam", acct)
        text = open(log).read()
        acct.step("tavstaroam drives the LEDs and scans on a weak signal",
                  "tavled rssi1 on" in text and "freq=" in text, text[-300:])
        acct.step("the station moves to the stronger access point", "tavled rssi3 on" in text)
        acct.step("tavstaroam stops on SIGTERM with status 0", status == 0, f"status {status}")


def show_station_file(acct, roam, station):
    """The station's status file once it records the move, as the daemon's
    private /run holds it."""
    name = f"/var/run/tavstaroam/{station}.json"
    # /var/run links to /run; a link is followed from this process's root.
    path = f"/proc/{roam.target()}/root{os.path.realpath(name)}"

    def moved():
        try:
            with open(path) as f:
                return json.load(f).get("last_move") is not None
        except (OSError, ValueError):
            return False

    try:
        tav.wait_until(moved, 10, what=f"{name} after the move")
        with open(path) as f:
            text = status_text(json.load(f))
    except (AssertionError, OSError, ValueError) as exc:
        text = f"not readable: {exc}"
    acct.show(f"the station after its move: cat {name}", text)


# ---------------------------------------------------------------------------
# The two tools.

def tools(acct):
    work = tav.tempdir()
    uci = os.path.join(work, "config")
    tav.write_file(os.path.join(uci, "wireless"), open(os.path.join(SIM, "wireless")).read())
    tav.write_file(os.path.join(uci, "tavsta"), open(os.path.join(SIM, "tavsta")).read())
    rc, out, err = tav.run([tav.bin_path("station_networks"), "sta0"], env=dict(os.environ, UCI_CONFIG_DIR=uci))
    acct.event("station_networks", "station_networks sta0:\n" + out.decode())
    acct.step("station_networks writes the blocks of the enabled profiles",
              rc == 0 and out.decode().count("network={") == 2, f"status {rc}, output {out!r}")

    # The EEPROM is emulated by the tests' LD_PRELOAD library: a 32 KiB
    # blank part with 32-byte write pages behind /dev/i2c-0.
    emulator = os.path.join(tav.BIN_DIR, "..", "tests", "libtav_eeprom_preload.so")
    eeprom = os.path.join(work, "eeprom.bin")
    tav.write_file(eeprom, b"\xff" * 32768)
    env = dict(os.environ, LD_PRELOAD=os.path.abspath(emulator), TAV_EEPROM_FILE=eeprom,
               TAV_EEPROM_PAGE="32")
    if tav.SANITIZED:  # the emulator is preloaded ahead of the sanitizer runtime
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                     "verify_asan_link_order=0"]))
    record = '{"model":"TAV-AP-2","serial":"SN123456","mac":"0a:00:00:00:00:01"}'
    rc, out, err = tav.run([tav.bin_path("tavinfo"), "-s", record], env=env)
    acct.event("tavinfo", f"tavinfo -s '{record}' -> status {rc}"
                          + (f", {err.decode().strip()}" if err.strip() else ""))
    rc2, out2, err2 = tav.run([tav.bin_path("tavinfo"), "-g", "serial"], env=env)
    acct.event("tavinfo", f"tavinfo -g serial -> {out2.decode().strip()!r} (status {rc2})")
    acct.step("tavinfo writes the record to the EEPROM and reads a member back",
              rc == 0 and out2 == b"SN123456\n", f"write {rc} {err!r}, read {out2!r}")


def main():
    # Every scratch directory of the run lives below one root, removed at the
    # end: the simulation leaves nothing behind.
    root = tempfile.mkdtemp(prefix="tav-sim-")
    tempfile.tempdir = root
    try:
        return simulate()
    finally:
        shutil.rmtree(root, True)


def simulate():
    acct = Account()
    print("Device simulation: the management programs at work in private namespaces.\n", flush=True)
    parts = [("controller agent", agent), ("discovery", discovery), ("roaming", roaming),
             ("tools", tools)]
    threads = []
    for name, fn in parts:
        t = threading.Thread(target=attempt, args=(acct, name, lambda fn=fn: fn(acct)))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    # Discovery's daemons double-fork; their first children come back to this
    # process (the subreaper) and are collected here, once nothing else runs.
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass
    ok = acct.print()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
