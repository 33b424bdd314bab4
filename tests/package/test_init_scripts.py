"""The package's procd init scripts and the discovery launcher: each parses
its UCI configuration and starts the program with the options it takes."""

import os
import re
import subprocess
import unittest

import tav

FILES = os.path.join(tav.SOURCE_DIR, "openwrt", "tav", "files")
LAUNCHER = os.path.join(tav.SOURCE_DIR, "discovery", "tavdis.sh")

# Stand-ins for what /etc/rc.common and procd's shell library give an init
# script; options come from CFG_<section>_<option> variables.
PRELUDE = r"""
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
procd_open_instance() { echo OPEN; }
procd_close_instance() { echo CLOSE; }
procd_set_param() { printf '\036PARAM'; for a in "$@"; do printf '\037%s' "$a"; done; printf '\036\n'; }
procd_add_reload_trigger() { :; }
logger() { echo "LOGGER $*"; }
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


def start_service(init, config=None, overrides=None, sysfs_mac=None, after_source=""):
    """Sources the init script with the stand-ins and runs start_service;
    gives the parameters of each procd instance as lists of arguments."""
    env = {"PATH": os.environ["PATH"]}
    opts = uci_options(os.path.join(FILES, config)) if config else {}
    opts.update(overrides or {})
    for (sec, opt), val in opts.items():
        env[f"CFG_{sec}_{opt}"] = val
    script = PRELUDE + f". '{os.path.join(FILES, init)}'\n{after_source}\nstart_service\necho STATUS $?\n"
    p = subprocess.run(["sh", "-c", script], env=env, capture_output=True, text=True, timeout=10)
    if p.stderr:
        raise AssertionError(p.stderr)
    params = {}
    for record in p.stdout.split("\036"):
        if record.startswith("PARAM\037"):
            args = record.split("\037")[1:]
            params.setdefault(args[0], []).append(args[1:])
    status = int(re.search(r"STATUS (\d+)", p.stdout).group(1))
    return status, params, p.stdout


class AgentInit(unittest.TestCase):
    def test_shipped_settings_give_the_agent_options(self):
        status, params, _ = start_service("tavac.init", "tavac.config",
                                          {("main", "client_id"): "ac0001"})
        self.assertEqual(status, 0)
        self.assertEqual(params["command"], [["/usr/sbin/tavac", "-b", "localhost", "-p", "1883",
                                              "-i", "ac0001", "-l", "3"]])
        self.assertEqual(params["env"], [["TAVAC_MQTT_USERNAME=root"]])
        self.assertIn("respawn", params)

    def test_password_file_goes_to_the_environment_not_the_command_line(self):
        status, params, _ = start_service("tavac.init", "tavac.config", {
            ("main", "client_id"): "ac 1", ("main", "broker_host"): "10.0.0.1",
            ("main", "broker_port"): "8883", ("main", "log_level"): "4",
            ("main", "username"): "ops", ("main", "password_file"): "/etc/tavac/pass word"})
        self.assertEqual(status, 0)
        cmd = params["command"][0]
        self.assertEqual(cmd, ["/usr/sbin/tavac", "-b", "10.0.0.1", "-p", "8883", "-i", "ac 1",
                               "-l", "4"])
        self.assertEqual(params["env"], [["TAVAC_MQTT_USERNAME=ops",
                                          "TAVAC_MQTT_PASSWORD_FILE=/etc/tavac/pass word"]])

    def test_disabled_agent_starts_nothing(self):
        status, params, _ = start_service("tavac.init", "tavac.config", {("main", "enabled"): "0"})
        self.assertEqual((status, params), (0, {}))


class RoamingInit(unittest.TestCase):
    def test_daemon_takes_no_options(self):
        status, params, _ = start_service("tavstaroam.init")
        self.assertEqual(status, 0)
        self.assertEqual(params["command"], [["/usr/sbin/tavstaroam"]])
        self.assertIn("respawn", params)


class DiscoveryInit(unittest.TestCase):
    def watcher(self, overrides):
        status, params, _ = start_service("tavdis.init", "tavdis.config", overrides)
        self.assertEqual(status, 0)
        self.assertIn("respawn", params)
        cmd = params["command"][0]
        self.assertEqual(cmd[:2], ["/bin/sh", "-c"])
        return cmd

    def test_launcher_gets_role_interface_port_protocol(self):
        cmd = self.watcher({("main", "role"): "ap-iac", ("main", "interface"): "br-lan"})
        self.assertEqual(cmd[3:], ["/usr/sbin/tavdis.sh", "ap-iac", "br-lan", "1883", "mqtt"])

    def run_launcher(self, role, ifname, port, proto):
        d = tav.tempdir(self)
        log = os.path.join(d, "tavdis.log")
        tav.recorder_script(os.path.join(d, "tavdis"), log)
        env = dict(os.environ, PATH=d + ":" + os.environ["PATH"])
        rc, out, err = tav.run(["sh", LAUNCHER, role, ifname, port, proto], env=env)
        self.assertEqual(rc, 0, err)
        records = tav.read_records(log)
        self.assertEqual(len(records), 1)
        return records[0][0][1:]

    def test_launcher_chooses_the_mode_by_role(self):
        cases = [
            ("ap-iac", ["-i", "br-lan", "-p", "1883", "-P", "mqtt"]),
            ("sta-iac", ["-i", "br-lan", "-p", "1883", "-P", "mqtt"]),
            ("ap", ["-i", "br-lan", "-c"]),
            ("", ["-i", "br-lan", "-c"]),
            ("AP-IAC", ["-i", "br-lan", "-c"]),
        ]
        for role, args in cases:
            with self.subTest(role=role):
                self.assertEqual(self.run_launcher(role, "br-lan", "1883", "mqtt"), args)

    def test_launcher_passes_each_value_as_one_argument(self):
        self.assertEqual(self.run_launcher("ap-iac", "br lan", "18 83", "mq tt;x"),
                         ["-i", "br lan", "-p", "18 83", "-P", "mq tt;x"])

    def test_watcher_ends_when_the_launcher_fails(self):
        d = tav.tempdir(self)
        tav.write_script(os.path.join(d, "tavdis.sh"), "exit 3\n")
        cmd = self.watcher({})
        cmd[3] = os.path.join(d, "tavdis.sh")
        rc, _, _ = tav.run(cmd)
        self.assertEqual(rc, 1)


class Configuration(unittest.TestCase):
    def test_controller_broker_keeps_large_finite_queues(self):
        with open(os.path.join(FILES, "mosquitto-tavac.conf")) as f:
            conf = f.read()
        msgs = int(re.search(r"^max_queued_messages (\d+)$", conf, re.M).group(1))
        size = int(re.search(r"^max_queued_bytes (\d+)$", conf, re.M).group(1))
        self.assertGreaterEqual(msgs, 10000)
        self.assertGreater(size, 0)

    def test_acl_files_grant_root_only(self):
        import json
        for name, obj in (("tavac.acl.json", "tavac"), ("tavdis.acl.json", "tavdis")):
            with self.subTest(name):
                with open(os.path.join(FILES, name)) as f:
                    acl = json.load(f)
                self.assertEqual(acl["user"], "root")
                self.assertEqual(list(acl["access"]), [obj])


if __name__ == "__main__":
    unittest.main()
