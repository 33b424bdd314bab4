"""The package's procd init scripts: each parses its UCI configuration and
declares the instance (command, netdev, respawn) and the triggers that procd
acts on, recorded by a stand-in for procd's shell functions; the discovery
launcher then starts the daemon with the options of the role."""

import os
import re
import shutil
import subprocess
import unittest

import tav

FILES = os.path.join(tav.SOURCE_DIR, "openwrt", "tav", "files")
LAUNCHER = os.path.join(tav.SOURCE_DIR, "discovery", "tavdis.sh")
INIT_SCRIPTS = ["tavac.init", "tavdis.init", "tavstaroam.init"]
VALIDATE_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "validate_data.py")

# What /etc/rc.common gives an init script, reading options from
# CFG_<section>_<option> variables, and a stand-in for procd's shell
# functions (procd.sh) that records each call: \036 starts a record, \037
# ends each of its fields. uci_load_validate and uci_validate_section work
# as procd.sh's do, around /sbin/validate_data (the test's stand-in,
# validate_data.py, mounted there); the json_* functions of jshn record
# what the service declares as data and validation.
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
procd_open_data() { record JSON open_data; }
procd_close_data() { record JSON close_data; }
procd_add_reload_trigger() { record TRIGGER config "$@"; }
procd_add_reload_interface_trigger() { record TRIGGER interface "$@"; }
procd_add_interface_trigger() { record TRIGGER interface-raw "$@"; }
procd_add_config_trigger() { record TRIGGER config-raw "$@"; }
procd_add_validation() { record JSON open_validation; "$@"; record JSON close_validation; }
json_add_array() { record JSON array "$@"; }
json_add_object() { record JSON object "$@"; }
json_add_string() { record JSON string "$@"; }
json_add_int() { record JSON int "$@"; }
json_close_array() { record JSON close; }
json_close_object() { record JSON close; }
logger() { record LOG "$@"; }
uci_validate_section() {
    local _package="$1" _type="$2" _name="$3" _result _error
    shift 3
    _result=$(/sbin/validate_data "$_package" "$_type" "$_name" "$@" 2>/dev/null)
    _error=$?
    eval "$_result"
    [ "$_error" = 0 ] || $(/sbin/validate_data "$_package" "$_type" "$_name" "$@" 1>/dev/null)
    return $_error
}
uci_load_validate() {
    local _package="$1" _type="$2" _name="$3" _function="$4" _option _result
    shift 4
    for _option in "$@"; do
        eval "local ${_option%%:*}"
    done
    uci_validate_section "$_package" "$_type" "$_name" "$@"
    _result=$?
    [ -n "$_function" ] || return $_result
    eval "$_function \"\$_name\" \"\$_result\""
}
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
    {param: [values]}, and "data" the JSON its procd_open_data gave),
    triggers (lists), validations (the JSON procd_add_validation gave: a
    list of {package, type, data}), log lines and standard error."""

    def __init__(self, status, out, err=""):
        self.status = status
        self.stderr = err
        self.instances, self.triggers, self.logs, self.validations = [], [], [], []
        current = None
        json_stack = []
        for record in out.split("\036")[1:]:
            fields = record.split("\037")[:-1]
            kind, args = fields[0], fields[1:]
            if kind == "JSON":
                self._json(args, json_stack, current)
            elif kind == "OPEN":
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

    def _json(self, args, stack, instance):
        """Builds what the json_* calls describe; open_data and
        open_validation give where it goes."""
        op = args[0]
        if op in ("open_data", "open_validation"):
            top = {} if op == "open_data" else []
            if op == "open_data":
                instance["data"] = top
            else:
                self.validations = top
            stack.append(top)
        elif op in ("close_data", "close_validation", "close"):
            stack.pop()
        else:
            value = {"array": [], "object": {}}.get(op, args[-1])
            if op == "int":
                value = int(value)
            top = stack[-1]
            if isinstance(top, list):
                top.append(value)
            else:
                top[args[1]] = value
            if op in ("array", "object"):
                stack.append(value)

    def instance(self):
        assert len(self.instances) == 1, self.instances
        return self.instances[0]


def start(test, init, config=None, overrides=None, drop=(), networks=None, br_lan=None):
    """Runs start_service and then service_triggers of the init script, as
    rc.common and procd_close_service do, in a mount namespace whose
    /lib/functions/network.sh is the stand-in. networks: {name: device}.
    br_lan: a hardware address for a device br-lan in a network namespace
    of the run's own, with its /sys."""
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
    sbin = os.path.join(lib, "sbin")
    os.makedirs(sbin)
    shutil.copy(VALIDATE_DATA, os.path.join(sbin, "validate_data"))
    script = (PRELUDE + f". '{os.path.join(FILES, init)}'\n"
              "start_service; record STATUS $?\nservice_triggers\n")
    if br_lan:
        script = (f"ip link add br-lan address {br_lan} type bridge && "
                  "mount -t sysfs sysfs /sys || exit 99\n" + script)
    argv = tav.ns_argv(["sh", "-c", script], overlays={"/usr/lib": upper, "/usr/sbin": sbin},
                       pid_ns=False, work=os.path.join(lib, "ovl"), private_net=bool(br_lan))
    p = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=20)
    status = int(re.search("\036STATUS\037(\\d+)\037", p.stdout).group(1))
    if status == 0:
        test.assertEqual(p.stderr, "")
    return Declared(status, p.stdout, p.stderr)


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
        password_file = os.path.join(tav.tempdir(self), "pass word")
        tav.write_file(password_file, "secret\n", 0o600)
        d = start(self, "tavac.init", "tavac.config", {
            ("main", "client_id"): "ac 1", ("main", "broker_host"): "10.0.0.1",
            ("main", "broker_port"): "8883", ("main", "log_level"): "4",
            ("main", "username"): "ops", ("main", "password_file"): password_file})
        self.assertEqual(d.status, 0)
        i = d.instance()
        self.assertEqual(i["command"], ["/usr/sbin/tavac", "-b", "10.0.0.1", "-p", "8883",
                                        "-i", "ac 1", "-l", "4"])
        self.assertEqual(i["env"], ["TAVAC_MQTT_USERNAME=ops",
                                    "TAVAC_MQTT_PASSWORD_FILE=" + password_file])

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


    def test_default_client_id_is_br_lans_address_without_colons(self):
        d = start(self, "tavac.init", "tavac.config", br_lan="02:AB:cd:00:0e:F1")
        self.assertEqual(d.status, 0)
        self.assertEqual(d.instance()["command"][5:7], ["-i", "02abcd000ef1"])
        with open(os.path.join(FILES, "tavac.config")) as f:
            self.assertIn("without the colons", f.read())

    def test_worker_exit_lines_reach_the_system_log_only_when_asked_for(self):
        # Standard output (the exit lines) goes to the system log with
        # log_worker_exits on; standard error always.
        cases = [(None, False), ("0", False), ("1", True), ("on", True)]
        for value, logged in cases:
            with self.subTest(value=value):
                overrides = {("main", "client_id"): "ac0001"}
                if value is not None:
                    overrides[("main", "log_worker_exits")] = value
                d = start(self, "tavac.init", "tavac.config", overrides)
                self.assertEqual(d.status, 0)
                i = d.instance()
                self.assertEqual(i.get("stdout"), ["1"] if logged else None)
                self.assertEqual(i["stderr"], ["1"])
        self.assertEqual(uci_options(os.path.join(FILES, "tavac.config"))[
            ("main", "log_worker_exits")], "0")

    def test_agent_runs_as_root(self):
        # The worker and the hotplug scripts act as the administrator.
        d = start(self, "tavac.init", "tavac.config", {("main", "client_id"): "ac0001"})
        self.assertNotIn("user", d.instance())


# Bad values of each service's settings: (init script, config, section,
# option, value). Each refuses the start with a log line that names the
# option and its value; none declares an instance.
BAD_VALUES = [
    ("tavac.init", "tavac.config", "main", "broker_port", "abc"),
    ("tavac.init", "tavac.config", "main", "broker_port", "99999"),
    ("tavac.init", "tavac.config", "main", "broker_port", "0"),
    ("tavac.init", "tavac.config", "main", "broker_port", "-1"),
    ("tavac.init", "tavac.config", "main", "broker_host", "0"),
    ("tavac.init", "tavac.config", "main", "broker_host", "broker host"),
    ("tavac.init", "tavac.config", "main", "log_level", "5"),
    ("tavac.init", "tavac.config", "main", "log_level", "debug"),
    ("tavac.init", "tavac.config", "main", "max_workers", "0"),
    ("tavac.init", "tavac.config", "main", "max_workers", "257"),
    ("tavac.init", "tavac.config", "main", "max_workers", "0x10"),
    ("tavac.init", "tavac.config", "main", "session_expiry", "86401"),
    ("tavac.init", "tavac.config", "main", "session_expiry", "-1"),
    ("tavac.init", "tavac.config", "main", "password_file", "/nonexistent/tav-password"),
    ("tavac.init", "tavac.config", "main", "enabled", "maybe"),
    ("tavac.init", "tavac.config", "main", "log_worker_exits", "2"),
    ("tavdis.init", "tavdis.config", "main", "role", "AP-IAC"),
    ("tavdis.init", "tavdis.config", "main", "role", "controller"),
    ("tavdis.init", "tavdis.config", "main", "port", "abc"),
    ("tavdis.init", "tavdis.config", "main", "port", "65536"),
    ("tavdis.init", "tavdis.config", "main", "port", "0"),
    ("tavdis.init", "tavdis.config", "main", "network", "my-lan"),
    ("tavdis.init", "tavdis.config", "main", "interface", "a-sixteen-chars0"),
    ("tavdis.init", "tavdis.config", "main", "proto", "p" * 64),
    ("tavdis.init", "tavdis.config", "main", "zone", "lan zone"),
    ("tavstaroam.init", None, "sta0", "r_r", "abc"),
    ("tavstaroam.init", None, "sta0", "r_r", "5"),
    ("tavstaroam.init", None, "sta1", "s_s1", "-1"),
    ("tavstaroam.init", None, "sta1", "s_f_r", "-121"),
    ("tavstaroam.init", None, "sta0", "tavroam_age", "9"),
]

# Values at the edges that each start with.
GOOD_VALUES = [
    ("tavac.init", "tavac.config", "main", "broker_port", ["1", "65535"]),
    ("tavac.init", "tavac.config", "main", "broker_host", ["00", "10.0.0.1", "broker.lan"]),
    ("tavac.init", "tavac.config", "main", "log_level", ["0", "4"]),
    ("tavac.init", "tavac.config", "main", "max_workers", ["1", "256"]),
    ("tavac.init", "tavac.config", "main", "session_expiry", ["0", "86400"]),
    ("tavdis.init", "tavdis.config", "main", "port", ["1", "65535"]),
    ("tavdis.init", "tavdis.config", "main", "interface", ["a-fifteen-char0"]),
    ("tavdis.init", "tavdis.config", "main", "proto", ["p" * 63]),
    ("tavstaroam.init", None, "sta0", "r_r", ["-120", "0"]),
    ("tavstaroam.init", None, "sta1", "tavroam_age", ["10", "86400"]),
]


class Validation(unittest.TestCase):
    BASE = {("main", "client_id"): "ac0001"}

    def run_init(self, init, config, section, option, value):
        return start(self, init, config, {**self.BASE, (section, option): value},
                     networks={"lan": "br-lan"})

    def test_a_bad_value_is_logged_and_nothing_starts(self):
        for init, config, section, option, value in BAD_VALUES:
            with self.subTest(init=init, option=option, value=value):
                d = self.run_init(init, config, section, option, value)
                self.assertEqual((d.status, d.instances), (1, []))
                service = init[:-len(".init")]
                package = {"tavstaroam": "wireless"}.get(service, service)
                self.assertEqual(len(d.logs), 1, d.logs)
                self.assertEqual(d.logs[0][:4], ["-t", service, "-p", "daemon.err"])
                self.assertRegex(d.logs[0][4], "^invalid setting " + re.escape(
                    f"{package}.{section}.{option}={value} (must be ") + r".+\); " +
                    service + " not started$")

    def test_values_at_the_edges_start(self):
        for init, config, section, option, values in GOOD_VALUES:
            for value in values:
                with self.subTest(init=init, option=option, value=value):
                    d = self.run_init(init, config, section, option, value)
                    self.assertEqual(d.status, 0, d.stderr)
                    self.assertEqual(len(d.instances), 1)
                    self.assertEqual(d.logs, [])

    def test_every_shipped_option_is_validated_and_declared_to_procd(self):
        for init, config, package in (("tavac.init", "tavac.config", "tavac"),
                                      ("tavdis.init", "tavdis.config", "tavdis")):
            with self.subTest(init=init):
                d = start(self, init, config, self.BASE, networks={"lan": "br-lan"})
                self.assertEqual(len(d.validations), 1)
                declared = d.validations[0]
                self.assertEqual((declared["package"], declared["type"]), (package, package))
                shipped = {o for (_, o) in uci_options(os.path.join(FILES, config))}
                with open(os.path.join(FILES, config)) as f:
                    shipped |= set(re.findall(r"#\s*option\s+(\w+)", f.read()))
                self.assertEqual(shipped - set(declared["data"]), set())


class RoamingInit(unittest.TestCase):
    def test_daemon_takes_no_options(self):
        d = start(self, "tavstaroam.init")
        self.assertEqual(d.status, 0)
        self.assertEqual(d.instance()["command"], ["/usr/sbin/tavstaroam"])
        self.assertIn("respawn", d.instance())
        self.assertNotIn("user", d.instance())  # wpa_cli, LEDs: root
        # A change of the wireless settings checks them again.
        self.assertEqual(d.triggers, [["config", "wireless"]])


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

    def test_the_lan_zone_lets_discovery_in(self):
        rule = {"type": "rule", "proto": "udp", "family": "ipv4", "dest_port": 32200,
                "target": "ACCEPT"}
        cases = [({}, "lan"), ({("main", "network"): "guest"}, "guest"),
                 ({("main", "zone"): "office"}, "office"),
                 ({("main", "interface"): "eth0"}, "lan")]
        for overrides, zone in cases:
            with self.subTest(zone=zone):
                d = start(self, "tavdis.init", "tavdis.config", overrides,
                          networks={"lan": "br-lan", "guest": "br-guest"})
                self.assertEqual(d.instance()["data"], {"firewall": [
                    dict(rule, name=f"Allow-tavdis-{zone}", src=zone)]})

    def test_daemon_runs_as_its_own_user_unless_told_root(self):
        d = start(self, "tavdis.init", "tavdis.config", networks=self.LAN)
        self.assertEqual(d.instance()["user"], ["tavdis"])
        self.assertEqual(d.instance()["no_new_privs"], ["1"])
        d = start(self, "tavdis.init", "tavdis.config", {("main", "user"): "root"},
                  networks=self.LAN)
        self.assertNotIn("user", d.instance())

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
            ("sta", ["-i", "br-lan", "-c", "-f"]),
            ("", ["-i", "br-lan", "-c", "-f"]),
        ]
        for role, options in cases:
            with self.subTest(role=role):
                d = start(self, "tavdis.init", "tavdis.config", {("main", "role"): role},
                          networks=self.LAN)
                self.assertEqual(self.daemon_options(d.instance()["command"]), options)
        # The init script refuses any other role (below); the launcher
        # itself starts client mode for it.
        for role in ("AP-IAC", "mesh"):
            with self.subTest(launcher_role=role):
                self.assertEqual(self.daemon_options(
                    [LAUNCHER, role, "br-lan", "1883", "mqtt", "-f"]),
                    ["-i", "br-lan", "-c", "-f"])

    def test_values_stay_single_arguments(self):
        d = start(self, "tavdis.init", "tavdis.config", {
            ("main", "role"): "ap-iac", ("main", "port"): "1883",
            ("main", "proto"): "mq tt;x"}, networks={"lan": "br lan"})
        self.assertEqual(self.daemon_options(d.instance()["command"]),
                         ["-i", "br lan", "-p", "1883", "-P", "mq tt;x", "-f"])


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
