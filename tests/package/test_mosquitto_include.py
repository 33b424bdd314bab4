"""The first-boot script of tav-agent makes a stock mosquitto read
/etc/mosquitto/conf.d, where the package puts the queue settings of the
controller role: checked with a real mosquitto, whose offline queue for a
persistent subscriber keeps 1000 messages of a burst unless the settings
apply. The package's removal script (its Makefile's postrm) takes the
include away with the directory, which mosquitto 2.0 refuses to start
without."""

import os
import shutil
import signal
import socket
import subprocess
import unittest

import tav
from openwrt_make import Makefile

FILES = os.path.join(tav.SOURCE_DIR, "openwrt", "tav", "files")
SCRIPT = os.path.join(FILES, "mosquitto-include.uci-defaults")
INSTALLED = "/etc/uci-defaults/90-tavac-mosquitto"
BURST = 1500  # beyond mosquitto's default queue of 1000 messages per client

# Like the stock /etc/mosquitto/mosquitto.conf of OpenWrt's mosquitto
# package: the defaults commented out, include_dir among them; a listener of
# the test's own.
STOCK_CONF = """\
# Test stand-in for the stock broker configuration.
listener {port} 127.0.0.1
allow_anonymous true
persistence false
#max_queued_messages 1000
#max_queued_bytes 0
#include_dir
"""


class Etc:
    """An overlay on /etc in a private mount (and PID) namespace: the upper
    layer holds the files of the test (mosquitto.conf, conf.d/tavac.conf,
    the first-boot script, /etc/config/mosquitto when given)."""

    def __init__(self, test, conf, uci_config=None):
        self.test = test
        self.dir = tav.tempdir(test, "tav-etc-")
        os.chmod(self.dir, 0o755)
        self.upper = os.path.join(self.dir, "etc")
        tav.write_file(self.path("mosquitto/mosquitto.conf"), conf)
        os.makedirs(self.path("mosquitto/conf.d"))
        shutil.copy(os.path.join(FILES, "mosquitto-tavac.conf"),
                    self.path("mosquitto/conf.d/tavac.conf"))
        os.makedirs(self.path("uci-defaults"))
        shutil.copy(SCRIPT, self.path(INSTALLED[len("/etc/"):]))
        if uci_config is not None:
            tav.write_file(self.path("config/mosquitto"), uci_config)
        for d, _, _ in os.walk(self.dir):
            os.chmod(d, 0o755)

    def path(self, name):
        return os.path.join(self.upper, name)

    def argv(self, script, pid_ns=True):
        return tav.ns_argv(["sh", "-c", script], overlays={"/etc": self.upper},
                           work=os.path.join(self.dir, "ovl"), pid_ns=pid_ns)

    def first_boot(self, env=None):
        """Runs the script the way the boot runs /etc/uci-defaults: sourced
        in a subshell from its directory, removed when it succeeds."""
        script = ("cd /etc/uci-defaults && ( . ./90-tavac-mosquitto ) "
                  "&& rm -f ./90-tavac-mosquitto")
        rc, out, err = tav.run(self.argv(script, pid_ns=False), env=env)
        self.test.assertEqual(rc, 0, out.decode() + err.decode())
        self.test.assertFalse(os.path.exists(self.path(INSTALLED[len("/etc/"):])))

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def remove_package(self, keep_dir=False, env=None):
        """What opkg's removal does to the files of the test: conf.d goes
        (unless keep_dir: a changed tavac.conf that opkg keeps), then the
        package's postrm runs."""
        postrm = os.path.join(self.dir, "postrm")
        tav.write_file(postrm, POSTRM)
        script = "" if keep_dir else "rm -rf /etc/mosquitto/conf.d && "
        rc, out, err = tav.run(self.argv(script + f"sh {postrm}", pid_ns=False), env=env)
        self.test.assertEqual(rc, 0, out.decode() + err.decode())

    def check_broker_starts(self, port):
        """mosquitto with /etc/mosquitto/mosquitto.conf accepts on port
        (fails with its output when it exits instead); stopped again."""
        broker = tav.Proc(self.argv("exec mosquitto -c /etc/mosquitto/mosquitto.conf"),
                          merge_stderr=True)
        self.test.addCleanup(broker.kill)
        tav.wait_until(lambda: _accepting(broker, port), 10, what="mosquitto")
        os.killpg(broker.pid, signal.SIGTERM)
        self.test.assertEqual(broker.wait(), 0, broker.text())


POSTRM = Makefile(None).query()["POSTRM/tav-agent"].replace("\\n", "\n")


def delivered_of_a_burst(test, etc, port):
    """Starts mosquitto with /etc/mosquitto/mosquitto.conf, queues a burst
    for a persistent subscriber that is away, and gives how many messages
    the subscriber gets when it comes back."""
    broker = tav.Proc(etc.argv("exec mosquitto -c /etc/mosquitto/mosquitto.conf"),
                      merge_stderr=True)
    test.addCleanup(broker.kill)
    tav.wait_until(lambda: _accepting(broker, port), 10, what="mosquitto")
    client = ["-h", "127.0.0.1", "-p", str(port), "-q", "1"]
    session = ["-c", "-i", "tav-queue", "-t", "burst"]
    rc, _, err = tav.run(["mosquitto_sub"] + client + session + ["-E"])
    test.assertEqual(rc, 0, err)
    p = subprocess.run(["mosquitto_pub"] + client + ["-t", "burst", "-l"],
                       input="".join(f"{i}\n" for i in range(BURST)), capture_output=True,
                       text=True, timeout=60)
    test.assertEqual(p.returncode, 0, p.stderr)
    p = subprocess.run(["mosquitto_sub"] + client + session + ["-C", str(BURST), "-W", "3"],
                       capture_output=True, text=True, timeout=60)
    # unshare ignores SIGTERM while it waits for its child: the group gets it.
    os.killpg(broker.pid, signal.SIGTERM)
    test.assertEqual(broker.wait(), 0, broker.text())
    return len(p.stdout.splitlines())


def _accepting(broker, port):
    if not broker.running():
        raise AssertionError("mosquitto exited:\n" + broker.text())
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class BrokerSettings(unittest.TestCase):
    def test_a_stock_broker_keeps_the_whole_burst_after_first_boot(self):
        port = tav.free_port()
        stock = Etc(self, STOCK_CONF.format(port=port))
        self.assertLess(delivered_of_a_burst(self, stock, port), BURST,
                        "the stock configuration keeps the burst without the settings")
        etc = Etc(self, STOCK_CONF.format(port=port))
        etc.first_boot()
        self.assertEqual(delivered_of_a_burst(self, etc, port), BURST)

    def test_a_set_include_dir_stays_and_a_second_run_adds_nothing(self):
        for conf in ("listener 1883\ninclude_dir /srv/broker.d\n",
                     "listener 1883\n  include_dir\t/srv/broker.d\n"):
            with self.subTest(conf=conf):
                etc = Etc(self, conf)
                etc.first_boot()
                self.assertEqual(etc.read("mosquitto/mosquitto.conf"), conf)
        etc = Etc(self, "listener 1883\n")
        etc.first_boot()
        once = etc.read("mosquitto/mosquitto.conf")
        self.assertEqual(once.count("\ninclude_dir /etc/mosquitto/conf.d\n"), 1)
        shutil.copy(SCRIPT, etc.path(INSTALLED[len("/etc/"):]))
        etc.first_boot()
        self.assertEqual(etc.read("mosquitto/mosquitto.conf"), once)

    def test_uci_mode_gets_the_directory_as_its_include_dir(self):
        # uci stand-in: options and sections in a flat file, enough for
        # get, add, set and commit of one package.
        cases = [
            ("no mosquitto section", "", ["add mosquitto mosquitto",
                                         "set mosquitto.@mosquitto[0].include_dir="
                                         "/etc/mosquitto/conf.d", "commit mosquitto"]),
            ("a section without the option", "mosquitto.@mosquitto[0]\n",
             ["set mosquitto.@mosquitto[0].include_dir=/etc/mosquitto/conf.d",
              "commit mosquitto"]),
            ("the option set", "mosquitto.@mosquitto[0]\n"
             "mosquitto.@mosquitto[0].include_dir=/srv\n", []),
        ]
        for name, state, changes in cases:
            with self.subTest(name):
                etc = Etc(self, "listener 1883\n", uci_config="config owrt 'owrt'\n")
                tools = tav.tempdir(self, "tav-uci-")
                store = os.path.join(tools, "store")
                log = os.path.join(tools, "log")
                tav.write_file(store, state)
                tav.write_file(log, "")
                tav.write_script(os.path.join(tools, "uci"), UCI_STAND_IN.format(
                    store=store, log=log))
                etc.first_boot(env=dict(os.environ, PATH=tools + ":" + os.environ["PATH"]))
                with open(log) as f:
                    calls = [c for c in f.read().splitlines() if not c.startswith("get ")]
                self.assertEqual(calls, changes)


class Removal(unittest.TestCase):
    def test_removal_takes_the_include_with_its_directory(self):
        port = tav.free_port()
        stock = STOCK_CONF.format(port=port)
        etc = Etc(self, stock)
        etc.first_boot()
        etc.check_broker_starts(port)
        # Without the postrm, the directory's removal stops mosquitto.
        rc, out, err = tav.run(etc.argv("rm -rf /etc/mosquitto/conf.d && exec mosquitto -c "
                                        "/etc/mosquitto/mosquitto.conf"))
        self.assertEqual(rc, 3)
        self.assertIn(b"Unable to open include_dir", out + err)
        etc.remove_package()
        self.assertEqual(etc.read("mosquitto/mosquitto.conf"), stock)
        etc.check_broker_starts(port)

    def test_a_directory_that_stays_keeps_the_include(self):
        port = tav.free_port()
        etc = Etc(self, STOCK_CONF.format(port=port))
        etc.first_boot()
        conf = etc.read("mosquitto/mosquitto.conf")
        etc.remove_package(keep_dir=True)
        self.assertEqual(etc.read("mosquitto/mosquitto.conf"), conf)
        etc.check_broker_starts(port)

    def test_an_include_of_someone_else_stays(self):
        for conf in ("listener 1883\ninclude_dir /etc/mosquitto/conf.d\n",
                     "listener 1883\n\n# Added by tav-agent: the settings in /srv/x.\n"
                     "include_dir /srv/x\n"):
            with self.subTest(conf=conf):
                etc = Etc(self, conf)
                etc.remove_package()
                self.assertEqual(etc.read("mosquitto/mosquitto.conf"), conf)

    def test_uci_mode_drops_only_its_own_include_dir(self):
        cases = [
            ("the package's directory", "mosquitto.@mosquitto[0]\n"
             "mosquitto.@mosquitto[0].include_dir=/etc/mosquitto/conf.d\n", {},
             ["delete mosquitto.@mosquitto[0].include_dir", "commit mosquitto"]),
            ("another directory", "mosquitto.@mosquitto[0]\n"
             "mosquitto.@mosquitto[0].include_dir=/srv\n", {}, []),
            ("an image build", "mosquitto.@mosquitto[0]\n"
             "mosquitto.@mosquitto[0].include_dir=/etc/mosquitto/conf.d\n",
             {"IPKG_INSTROOT": "/build/root"}, []),
        ]
        for name, state, env, changes in cases:
            with self.subTest(name):
                etc = Etc(self, "listener 1883\n", uci_config="config owrt 'owrt'\n")
                tools = tav.tempdir(self, "tav-uci-")
                store = os.path.join(tools, "store")
                log = os.path.join(tools, "log")
                tav.write_file(store, state)
                tav.write_file(log, "")
                tav.write_script(os.path.join(tools, "uci"), UCI_STAND_IN.format(
                    store=store, log=log))
                etc.remove_package(env=dict(os.environ, PATH=tools + ":" + os.environ["PATH"],
                                            **env))
                with open(log) as f:
                    self.assertEqual(f.read().splitlines(), changes)

    def test_postrm_is_clean_shell(self):
        p = subprocess.run(["shellcheck", "-s", "sh", "-"], input=POSTRM, text=True,
                           capture_output=True)
        self.assertEqual(p.returncode, 0, p.stdout)


# uci stand-in: options and sections in a flat file, enough for get (which
# prints an option's value), add, set, delete and commit of one package.
UCI_STAND_IN = """\
[ "$1" = -q ] && shift
case "$1" in
get) grep "^$(printf '%s' "$2" | sed 's/[].[]/\\\\&/g')\\(=\\|$\\)" '{store}' | sed -n 's/^[^=]*=//p'
     grep -q "^$(printf '%s' "$2" | sed 's/[].[]/\\\\&/g')\\(=\\|$\\)" '{store}' ;;
*) echo "$*" >> '{log}' ;;
esac
"""


if __name__ == "__main__":
    unittest.main()
