"""aedes, a second MQTT broker implementation (npm, MQTT 3.1.1 only), on a
free loopback port: the same surface as tav.Broker for the agent's tests of
its 3.1.1 path. Installed into build/npm by scripts/install-npm-deps.sh
(which scripts/install-deps.sh runs)."""

import os
import shutil
import socket

import tav

AEDES_DIR = os.path.join(tav.SOURCE_DIR, "build", "npm")
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "aedes_broker.js")


def available():
    return (shutil.which("node") is not None
            and os.path.exists(os.path.join(AEDES_DIR, "node_modules", "aedes", "package.json")))


class AedesBroker(tav.BrokerProcess):
    """users: {name: password} makes it refuse every other login."""

    def __init__(self, users=None, port=None):
        self.port = port or tav.free_port()
        self.users = users or {}
        self.proc = None
        self.start()

    def start(self):
        env = {"AEDES_DIR": AEDES_DIR,
               "USERS": " ".join(f"{n}:{p}" for n, p in self.users.items())}
        self.proc = tav.Proc(["node", SCRIPT, str(self.port)], extra_env=env, merge_stderr=True)
        tav.wait_until(self._accepting, 20, what=f"aedes on port {self.port}")

    def _accepting(self):
        if not self.proc.running():
            raise AssertionError("aedes exited:\n" + self.proc.text())
        if "listening" not in self.proc.text():
            return False
        with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
            return True

    def close(self):
        self.stop()

    def _login(self):
        """The test's own clients log in as the first user."""
        for name, password in self.users.items():
            return ["-u", name, "-P", password]
        return []


# The test command registers some of the agent's test modules a second time
# with TAV_BROKER=aedes: they then run against aedes rather than mosquitto.
SECOND_BROKER = os.environ.get("TAV_BROKER") == "aedes"


def broker_for_tests(users=None, port=None):
    """The broker of this run of a test module: aedes under TAV_BROKER=aedes,
    else mosquitto."""
    if SECOND_BROKER:
        return AedesBroker(users=users, port=port)
    return tav.Broker(users=users, port=port)


def require_test_broker():
    """For setUpModule of a module run against either broker: skips the
    module under TAV_BROKER=aedes when aedes is not installed."""
    import unittest
    if SECOND_BROKER and not available():
        raise unittest.SkipTest("aedes is not installed (scripts/install-npm-deps.sh)")
