"""The package's procd init scripts: each parses its UCI configuration and
declares the instance (command, netdev, respawn) and the triggers that procd
acts on, recorded by a stand-in for procd's shell functions; the discovery
launcher then starts the daemon with the options of the role."""

import os
import re
import subprocess
import unittest

import tav

FILES = os.path.join(tav.SOURCE_DIR, "openwrt", "tav", "files")
LAUNCHER = os.path.join(tav.SOURCE_DIR, "discovery", "tavdis.sh")
INIT_SCRIPTS = ["tavac.init", "tavdis.init", "tavstaroam.init"]

# What /etc/rc.common gives an init script, reading options from
# CFG_<section>_<option> variables, and a stand-in for procd's shell
# functions (procd.sh) that records each call: \036 starts a record, \037
# ends each of its fields.
PRELUDE = r"""
initscript=/etc/init.d/$SERVICE
service_triggers() { :; }
config_load() { :; }
config_get() {
    eval "_v=\${CFG_$2_$3-}"
    [ -n "$_v" ] || _v=$4
    eval "$1=\$_v"
}
config_get_bool() {
    config_get "$@"
    eval "_b=\$$1"
    case "$_b" in 1|on|true|yes|enabled) eval "$1=1" ;; *) eval "$1=0" ;; esac
}
record() { printf '\036'; for a in "$@"; do printf '%s\037' "$a"; done; }
procd_open_instance() { record OPEN "$@"; }
procd_set_param() { record SET "$@"; }
procd_append_param() { record APPEND "$@"; }
procd_close_instance() { record CLOSE; }
procd_add_reload_trigger() { record TRIGGER config "$@"; }
procd_add_reload_interface_trigger() { record TRIGGER interface "$@"; }
procd_add_interface_trigger() { record TRIGGER interface-raw "$@"; }
procd_add_config_trigger() { record TRIGGER config-raw "$@"; }
logger() { record LOG "$@"; }
"""

# OpenWrt's /lib/functions/network.sh, as far as the scripts use it: the
# device of a logical network from NET_<network>, as netifd would report it.
NETWORK_SH = r"""
network_get_device() {
    eval "$1=\${NET_$2-}"
    eval "[ -n \"\$$1\" ]"
}
"""


def uci_options(path):
    """Options of a shipped UCI file: {(section, option): value}."""
    out, section = {}, None
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*config\s+\S+\s+'?(\w+)'?", line)
            if m:
                section = m.group(1)
            m = re.match(r"\s*option\s+(\w+)\s+'(.*)'", line)
            if m and section:
                out[(section, m.group(1))] = m.group(2)
    return out


class Declared:
    """What one start of the service declared: status, instances (each
    {param: [values]}), triggers (lists) and log lines."""

    def __init__(self, status, out):
        self.status = status
        self.instances, self.triggers, self.logs = [], [], []
        current = None
        for record in out.split("\036")[1:]:
            fields = record.split("\037")[:-1]
            kind, args = fields[0], fields[1:]
            if kind == "OPEN":
                current = {}
            elif kind == "SET":
                current[args[0]] = args[1:]
            elif kind == "APPEND":
                current.setdefault(args[0], []).extend(args[1:])
            elif kind == "CLOSE":
                self.instances.append(current)
                current = None
            elif kind == "TRIGGER":
                self.triggers.append(args)
            elif kind == "LOG":
                self.logs.append(args)

    def instance(self):
        assert len(self.instances) == 1, self.instances
        return self.instances[0]


def start(test, init, config=None, overrides=None, drop=(), networks=None):
    """Runs start_service and then service_triggers of the init script, as
    rc.common and procd_close_service do, in a mount namespace whose
    /lib/functions/network.sh is the stand-in. networks: {name: device}."""
    env = {"PATH": os.environ["PATH"], "SERVICE": init[:-len(".init")]}
    opts = uci_options(os.path.join(FILES, config)) if config else {}
    opts.update(overrides or {})
    for key in drop:
        opts.pop(key)
    for (sec, opt), val in opts.items():
        env[f"CFG_{sec}_{opt}"] = val
    for name, device in (networks or {}).items():
        env[f"NET_{name}"] = device
    lib = tav.tempdir(test, "tav-lib-")
    upper = os.path.join(lib, "lib")
    tav.write_file(os.path.join(upper, "functions", "network.sh"), NETWORK_SH)
    script = (PRELUDE + f". '{os.path.join(FILES, init)}'\n"
              "start_service; record STATUS $?\nservice_triggers\n")
    argv = tav.ns_argv(["sh", "-c", script], overlays={"/usr/lib": upper}, pid_ns=False,
                       work=os.path.join(lib, "ovl"))
    p = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=20)
    test.assertEqual(p.stderr, "")
    status = int(re.search("\036STATUS\037(\\d+)\037", p.stdout).group(1))
    return Declared(status, p.stdout)


class AgentInit(unittest.TestCase):
    def test_shipped_settings_give_the_agent_options(self):
        d = start(self, "tavac.init", "tavac.config", {("main", "client_id"): "ac0001"})
        self.assertEqual(d.status, 0)
        i = d.instance()
        self.assertEqual(i["command"], ["/usr/sbin/tavac", "-b", "localhost", "-p", "1883",
                                        "-i", "ac0001", "-l", "3"])
        self.assertEqual(i["env"], ["TAVAC_MQTT_USERNAME=root"])
        self.assertIn("respawn", i)
        self.assertEqual(d.triggers, [["config", "tavac"]])

    def test_password_file_goes_to_the_environment_not_the_command_line(self):
        d = start(self, "tavac.init", "tavac.config", {
            ("main", "client_id"): "ac 1", ("main", "broker_host"): "10.0.0.1",
            ("main", "broker_port"): "8883", ("main", "log_level"): "4",
            ("main", "username"): "ops", ("main", "password_file"): "/etc/tavac/pass word"})
        self.assertEqual(d.status, 0)
        i = d.instance()
        self.assertEqual(i["command"], ["/usr/sbin/tavac", "-b", "10.0.0.1", "-p", "8883",
                                        "-i", "ac 1", "-l", "4"])
        self.assertEqual(i["env"], ["TAVAC_MQTT_USERNAME=ops",
                                    "TAVAC_MQTT_PASSWORD_FILE=/etc/tavac/pass word"])

    def test_worker_limit_goes_to_the_environment(self):
        d = start(self, "tavac.init", "tavac.config", {
            ("main", "client_id"): "ac0001", ("main", "max_workers"): "8"})
        self.assertEqual(d.status, 0)
        self.assertEqual(d.instance()["env"], ["TAVAC_MQTT_USERNAME=root", "TAVAC_MAX_WORKERS=8"])

    def test_session_expiry_goes_to_the_environment(self):
        for value in ("0", "600"):
            with self.subTest(value=value):
                d = start(self, "tavac.init", "tavac.config", {
                    ("main", "client_id"): "ac0001", ("main", "session_expiry"): value})
                self.assertEqual(d.status, 0)
                self.assertEqual(d.instance()["env"], ["TAVAC_MQTT_USERNAME=root",
                                                       f"TAVAC_SESSION_EXPIRY={value}"])

    def test_disabled_agent_starts_nothing(self):
        d = start(self, "tavac.init", "tavac.config", {("main", "enabled"): "0"})
        self.assertEqual((d.status, d.instances), (0, []))


class RoamingInit(unittest.TestCase):
    def test_daemon_takes_no_options(self):
        d = start(self, "tavstaroam.init")
        self.assertEqual(d.status, 0)
        self.assertEqual(d.instance()["command"], ["/usr/sbin/tavstaroam"])
        self.assertIn("respawn", d.instance())


class DiscoveryInit(unittest.TestCase):
    LAN = {"lan": "br-lan"}

    def test_daemon_runs_in_the_foreground_on_the_networks_device(self):
        d = start(self, "tavdis.init", "tavdis.config", {("main", "role"): "ap-iac"},
                  networks=self.LAN)
        self.assertEqual(d.status, 0)
        i = d.instance()
        self.assertEqual(i["command"], ["/usr/sbin/tavdis.sh", "ap-iac", "br-lan", "1883",
                                        "mqtt", "-f"])
        self.assertEqual(i["netdev"], ["br-lan"])
        self.assertEqual(i["respawn"], [])
        self.assertEqual(d.triggers, [["config", "tavdis"], ["interface", "lan"]])

    def test_a_network_without_a_device_waits_for_its_interface_event(self):
        d = start(self, "tavdis.init", "tavdis.config", {("main", "network"): "wan"},
                  networks=self.LAN)
        self.assertEqual((d.status, d.instances), (0, []))
        self.assertEqual(d.triggers, [["config", "tavdis"], ["interface", "wan"]])
        self.assertIn("wan", " ".join(d.logs[0]))

    def test_a_device_name_is_used_as_it_is(self):
        d = start(self, "tavdis.init", "tavdis.config", {("main", "interface"): "eth0"},
                  networks=self.LAN)
        i = d.instance()
        self.assertEqual(i["command"][2], "eth0")
        self.assertEqual(i["netdev"], ["eth0"])
        self.assertEqual(d.triggers, [["config", "tavdis"]])

    def test_defaults_are_the_shipped_settings(self):
        shipped = start(self, "tavdis.init", "tavdis.config", networks=self.LAN)
        bare = start(self, "tavdis.init", networks=self.LAN)
        self.assertEqual((bare.instances, bare.triggers), (shipped.instances, shipped.triggers))

    def test_disabled_discovery_starts_nothing(self):
        d = start(self, "tavdis.init", "tavdis.config", {("main", "enabled"): "0"},
                  networks=self.LAN)
        self.assertEqual((d.status, d.instances), (0, []))

    def daemon_options(self, command):
        """Runs the declared command with a recorder for tavdis on PATH;
        gives the options the daemon got."""
        d = tav.tempdir(self)
        log = os.path.join(d, "tavdis.log")
        tav.recorder_script(os.path.join(d, "tavdis"), log)
        env = dict(os.environ, PATH=d + ":" + os.environ["PATH"])
        rc, _, err = tav.run(["sh", LAUNCHER] + command[1:], env=env)
        self.assertEqual(rc, 0, err)
        records = tav.read_records(log)
        self.assertEqual(len(records), 1)
        return records[0][0][1:]

    def test_each_role_starts_the_daemon_in_its_mode(self):
        cases = [
            ("ap-iac", ["-i", "br-lan", "-p", "1883", "-P", "mqtt", "-f"]),
            ("sta-iac", ["-i", "br-lan", "-p", "1883", "-P", "mqtt", "-f"]),
            ("ap", ["-i", "br-lan", "-c", "-f"]),
            ("", ["-i", "br-lan", "-c", "-f"]),
            ("AP-IAC", ["-i", "br-lan", "-c", "-f"]),
        ]
        for role, options in cases:
            with self.subTest(role=role):
                d = start(self, "tavdis.init", "tavdis.config", {("main", "role"): role},
                          networks=self.LAN)
                self.assertEqual(self.daemon_options(d.instance()["command"]), options)

    def test_values_stay_single_arguments(self):
        d = start(self, "tavdis.init", "tavdis.config", {
            ("main", "role"): "ap-iac", ("main", "port"): "18 83",
            ("main", "proto"): "mq tt;x"}, networks={"lan": "br lan"})
        self.assertEqual(self.daemon_options(d.instance()["command"]),
                         ["-i", "br lan", "-p", "18 83", "-P", "mq tt;x", "-f"])


class Syntax(unittest.TestCase):
    def test_scripts_parse(self):
        scripts = [os.path.join(FILES, f) for f in INIT_SCRIPTS]
        scripts += [os.path.join(FILES, "mosquitto-include.uci-defaults"), LAUNCHER]
        for d, _, names in os.walk(os.path.join(FILES, "hotplug.d")):
            scripts += [os.path.join(d, n) for n in names]
        for path in scripts:
            with self.subTest(os.path.basename(path)):
                rc, out, err = tav.run(["sh", "-n", path])
                self.assertEqual(rc, 0, err)


class Configuration(unittest.TestCase):
    def test_controller_broker_keeps_large_finite_queues(self):
        with open(os.path.join(FILES, "mosquitto-tavac.conf")) as f:
            conf = f.read()
        msgs = int(re.search(r"^max_queued_messages (\d+)$", conf, re.M).group(1))
        size = int(re.search(r"^max_queued_bytes (\d+)$", conf, re.M).group(1))
        self.assertGreaterEqual(msgs, 10000)
        self.assertGreater(size, 0)

    def test_station_profiles_ship_disabled(self):
        # Every profile section that station_networks reads, parsed by the
        # UCI reader the programs use, and none written as shipped.
        uci = tav.tempdir(self, "tav-uci-")
        with open(os.path.join(FILES, "tavsta.config")) as f:
            tav.write_file(os.path.join(uci, "tavsta"), f.read())
        tav.write_file(os.path.join(uci, "wireless"), "".join(
            f"config wifi-iface 'sta{i}'\n\toption disabled '0'\n" for i in range(4)))
        opts = uci_options(os.path.join(FILES, "tavsta.config"))
        for i in range(4):
            for j in (2, 3, 4):
                self.assertEqual(opts[(f"sta{i}{j}", "disabled")], "1")
            rc, out, err = tav.run([tav.bin_path("station_networks"), f"sta{i}"],
                                   env=dict(os.environ, UCI_CONFIG_DIR=uci))
            self.assertEqual((rc, out, err), (0, b"", b""))
        # The same file with one profile enabled gives its block.
        with open(os.path.join(uci, "tavsta")) as f:
            text = f.read()
        section = "config profile 'sta13'\n"
        start = text.index(section)
        end = text.index("\n\n", start)
        profile = (section + "\toption disabled '0'\n\toption ssid '\"net\"'\n"
                   "\toption encryption 'psk2+ccmp'\n\toption key '\"passphrase\"'\n")
        tav.write_file(os.path.join(uci, "tavsta"), text[:start] + profile + text[end:])
        rc, out, err = tav.run([tav.bin_path("station_networks"), "sta1"],
                               env=dict(os.environ, UCI_CONFIG_DIR=uci))
        self.assertIn(b'\tssid="net"\n', out, err)


if __name__ == "__main__":
    unittest.main()
