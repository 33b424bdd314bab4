"""scripts/sim/luci.py, which serves the status pages of the simulated
device to a person: it serves them on the port asked for, the app's login
reads the agent through uhttpd, and it stops everything it started when its
time is up."""

import os
import sys
import unittest

import luci
import tav


class SimulatedWeb(unittest.TestCase):
    def test_serves_then_stops(self):
        port = tav.free_port()
        script = os.path.join(tav.SOURCE_DIR, "scripts", "sim", "luci.py")
        with tav.Proc([sys.executable, script, "--port", str(port), "--seconds", "5"], merge_stderr=True) as p:
            p.wait_for(r"Ctrl-C stops", 60)
            self.assertIn(luci.page_url(port, "agent"), p.text())
            session = luci.login(port, "admin", "admin-pw")
            reply = luci.rpc(port, session, "tavac", "stats")
            self.assertEqual(reply["result"][0], 0, reply)
            import urllib.request
            with urllib.request.urlopen(luci.page_url(port, "roaming"), timeout=10) as res:
                self.assertIn(b"tav/roaming", res.read())
            descendants = tav.descendants(p.pid)
            self.assertEqual(p.wait(30), 0, p.text())
        for pid in descendants:
            self.assertFalse(os.path.exists(f"/proc/{pid}") and tav.exe_name(pid) in
                             ("rpcd", "uhttpd", "ubusd", "tavac", "tavdis", "tavstaroam", "mosquitto"),
                             f"{pid} left running")


if __name__ == "__main__":
    unittest.main()
