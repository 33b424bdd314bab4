"""tavac under test for the session tests: run inside a private mount and PID
namespace whose /usr/sbin (and so /sbin) is an overlay with a recording
hotplug-call and an idle tavapi, so that nothing of the machine's own is run
or touched. The bus socket points into the test's directory unless a host
ubusd is given."""

import base64
import os
import re
import signal

import tav

TAVAC = tav.bin_path("tavac")

# The usage text as tavac writes it when started by that path.
USAGE = ("Usage: %s [options]\nOptions:\n -d:\t\t\tDaemonize program\n -l <level>:\tLog output "
         "level (default: 3)\n -b <name>:\tmqtt  borker name (default: localhost)\n -p <port>:"
         "\tmqtt  borker port (default: 1883)\n -i <id>:\t\tmqtt  client id\n -S:\t\t\tUse stderr "
         "instead of syslog for log messages\n -v:\t\t\tDump version\n -h:\t\t\tPrint this "
         "help\n\n") % TAVAC


def b64(text):
    return base64.b64encode(text.encode()).decode()


def hotplug_recorder(path, log):
    """A stand-in for /sbin/hotplug-call that appends one record per run:
    its arguments, ACTION, and how many TCP connections it inherited."""
    return tav.write_script(path, f"""{{
  printf 'ARGS:'
  for a in "$0" "$@"; do printf ' [%s]' "$a"; done
  printf '\\n'
  echo "ACTION=$ACTION"
  n=0
  for f in /proc/$$/fd/*; do
    inode=$(readlink "$f" | sed -n 's/^socket:\\[\\([0-9]*\\)\\]$/\\1/p')
    [ -n "$inode" ] && grep -q " $inode " /proc/net/tcp /proc/net/tcp6 && n=$((n + 1))
  done
  echo "TCP=$n"
  echo --
}} >> '{log}'
""")


class Broker(tav.Broker):
    """A real mosquitto with a password file. Its log goes to standard error,
    which mosquitto writes at once (its standard output reaches a pipe in
    blocks), so that tests can wait for its lines."""

    def __init__(self, users, port=None):
        super().__init__(users=users, port=port)

    def _write_conf(self):
        conf = super()._write_conf()
        with open(conf) as f:
            text = f.read()
        text = text.replace("log_dest stdout\n", "log_dest stderr\n")
        if "\nuser root\n" not in text:
            # Started as root, mosquitto would read its password file as the
            # user mosquitto, who may not enter the test's directory.
            text += "user root\n"
        with open(conf, "w") as f:
            f.write(text)
        return conf


def subscriptions(broker_log, client_id):
    """[(filter, qos)] of the client's SUBSCRIBE packets, in arrival order."""
    rx = re.compile(r"Received SUBSCRIBE from %s\n\d+: \t(\S+) \(QoS (\d)\)" % re.escape(client_id))
    return [(f, int(q)) for f, q in rx.findall(broker_log)]


class Agent:
    """tavac with args; env adds to the environment; syslog: a tav.SyslogSink
    for /dev/log; private_net runs it in a network namespace of its own (only
    a loopback that is down), for runs that must reach no broker at all."""

    def __init__(self, test, args, env=None, ubusd=None, syslog=None, private_net=False):
        sbin = tav.SbinOverlay(test, "tav-session-")
        self.dir = sbin.dir
        self.hotplug_log = os.path.join(self.dir, "hotplug.log")
        hotplug_recorder(sbin.path("hotplug-call"), self.hotplug_log)
        tav.write_script(sbin.path("tavapi"), "exit 0\n")
        full_env = {"UBUS_SOCKET": os.path.join(self.dir, "no-ubus.sock")}
        if ubusd is not None:
            full_env.update(ubusd.env)
        full_env.update(env or {})
        self.proc = tav.NsProc("tavac", [TAVAC] + list(args),
                               ns=sbin.ns(syslog=syslog, private_net=private_net),
                               extra_env=full_env)
        test.addCleanup(self.close)

    def pid(self):
        """The agent's own process (the first process of its namespace)."""
        return self.proc.target()

    def send(self, sig):
        os.kill(self.pid(), sig)

    def stop(self, sig=signal.SIGTERM):
        """Signals the agent and gives its exit status."""
        self.send(sig)
        return self.proc.wait(10)

    def err(self):
        return self.proc.text("err")

    def wait_for(self, pattern, timeout=10):
        return self.proc.wait_for(pattern, timeout, stream="err")

    def count(self, pattern):
        return self.proc.count(pattern, stream="err")

    def events(self):
        """ACTION of every recorded hotplug-call run, in order."""
        return [env.get("ACTION") for _, env in tav.read_records(self.hotplug_log)]

    def records(self):
        return tav.read_records(self.hotplug_log)

    def close(self):
        self.proc.close()
