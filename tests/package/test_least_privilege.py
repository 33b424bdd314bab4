"""The discovery daemon runs as the package's own user with no capability
at all, as tavdis.init starts it: the real tavdis, under a user id that is
not root and with every capability dropped, binds its socket to the
interface and answers a request on a LAN of network namespaces, and
OpenWrt's own ubusd lets it publish the object tavdis through the ACL file
the package ships, and refuses it without that file."""

import json
import os
import re
import shutil
import signal
import sys
import unittest

import tav
from openwrt_make import Makefile

sys.path.insert(0, os.path.join(tav.SOURCE_DIR, "tests", "discovery"))
from lan import Lan, Probe, request  # noqa: E402

FILES = os.path.join(tav.SOURCE_DIR, "openwrt", "tav", "files")
REFERENCE = os.environ.get("TAV_OPENWRT_REFERENCE") or None
UID = 322  # USERID of tav-discovery in the Makefile
NET = "192.168.73."


def init_user():
    """The user tavdis.init runs the daemon as by default."""
    with open(os.path.join(FILES, "tavdis.init")) as f:
        return re.search(r"'user:string:(\w+)'", f.read()).group(1)


class Etc:
    """/etc/passwd and /etc/group of this machine plus the package's user,
    as the upper layer of an overlay on /etc."""

    def __init__(self, test, user):
        self.dir = tav.tempdir(test, "tav-etc-")
        self.upper = os.path.join(self.dir, "etc")
        os.makedirs(self.upper)
        for name, line in (("passwd", f"{user}:x:{UID}:{UID}:{user}:/var/run/{user}:/bin/false\n"),
                           ("group", f"{user}:x:{UID}:\n")):
            with open(os.path.join("/etc", name)) as f:
                tav.write_file(os.path.join(self.upper, name), f.read() + line)
        for d, _, _ in os.walk(self.dir):
            os.chmod(d, 0o755)

    def ns(self, **more):
        return dict(overlays={"/etc": self.upper}, work=os.path.join(self.dir, "ovl"), **more)


class Declared(unittest.TestCase):
    def test_the_package_creates_the_user_that_the_init_script_and_acl_name(self):
        values = Makefile(self).query()
        users = {p: values[f"USERID/{p}"] for p in values["PACKAGES"].split()}
        self.assertEqual(users, {"tav-roaming": "", "tav-agent": "", "tav-devinfo": "",
                                 "tav-discovery": f"{init_user()}={UID}:{init_user()}={UID}"})
        with open(os.path.join(FILES, "tavdis.acl.json")) as f:
            self.assertEqual(json.load(f), {"user": init_user(), "publish": ["tavdis"]})


@unittest.skipUnless(REFERENCE, "needs OpenWrt's ubusd (TAV_OPENWRT_REFERENCE)")
class UnprivilegedDiscovery(unittest.TestCase):
    def start(self, with_acl):
        """OpenWrt's ubusd (with the package's ACL file, or none) and tavdis
        as the package's user without capabilities in host ctl of a LAN.
        Gives (probe, ubus argv prefix, tavdis process id)."""
        user = init_user()
        with open(os.path.join(FILES, "tavdis.acl.json")) as f:
            self.assertEqual(json.load(f)["user"], user)
        etc = Etc(self, user)
        bus_dir = tav.tempdir(self, "tav-bus-")
        os.chmod(bus_dir, 0o755)
        acl = os.path.join(bus_dir, "acl.d")
        os.makedirs(acl)
        if with_acl:
            shutil.copy(os.path.join(FILES, "tavdis.acl.json"), os.path.join(acl, "tavdis.json"))
            os.chmod(os.path.join(acl, "tavdis.json"), 0o644)
        sock = os.path.join(bus_dir, "ubus.sock")
        ubusd = tav.NsProc("ubusd", [os.path.join(REFERENCE, "sbin", "ubusd"), "-A", acl,
                                     "-s", sock], ns=etc.ns())
        self.addCleanup(ubusd.terminate)
        tav.wait_until(lambda: os.path.exists(sock), 10, what="ubusd socket")
        lan = Lan(self, [("ctl", NET + "1/24"), ("probe", NET + "30/24")])
        probe = Probe(self, lan, "probe")
        daemon = tav.NsProc("tavdis", [
            "setpriv", f"--reuid={UID}", f"--regid={UID}", "--clear-groups", "--inh-caps=-all",
            "--bounding-set=-all", "--no-new-privs", tav.bin_path("tavdis"), "-i", "eth0",
            "-p", "1883", "-P", "mqtt", "-f"], ns={"netns": lan.ns("ctl")},
            extra_env={"UBUS_SOCKET": sock})
        self.addCleanup(daemon.terminate)
        pid = daemon.target()
        ubus = [os.path.join(REFERENCE, "bin", "ubus"), "-s", sock]
        return probe, ubus, pid, daemon

    def test_binds_answers_and_publishes_its_object_with_the_acl(self):
        probe, ubus, pid, daemon = self.start(with_acl=True)
        with open(f"/proc/{pid}/status") as f:
            status = f.read()
        self.assertRegex(status, rf"\nUid:\t{UID}\t{UID}\t{UID}\t{UID}\n")
        self.assertRegex(status, r"\nCapEff:\t0+\n")
        self.assertRegex(status, r"\nCapBnd:\t0+\n")
        probe.wait_count(1, src="ctl", kind=2)  # start-up, once on the bus
        probe.send(request(), "ctl")
        probe.wait_count(2, src="ctl", kind=2)
        rc, out, err = tav.run(ubus + ["call", "tavdis", "status"])
        self.assertEqual(rc, 0, err)
        self.assertIn(b'"mode"', out)
        self.assertEqual(daemon.terminate(), 0, daemon.output())

    def test_without_the_acl_ubusd_refuses_the_object(self):
        probe, ubus, pid, daemon = self.start(with_acl=False)
        probe.send(request(), "ctl")
        probe.wait_count(1, src="ctl", kind=2)  # the socket works all the same
        rc, _, _ = tav.run(ubus + ["call", "tavdis", "status"])
        self.assertNotEqual(rc, 0)
        daemon.signal(signal.SIGTERM)
        self.assertEqual(daemon.wait(10), 0, daemon.output())
        self.assertIn("Failed to add tavdis", daemon.output())


if __name__ == "__main__":
    unittest.main()
