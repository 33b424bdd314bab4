"""The daemons' SIGTERM handlers end the event loop at once even when the
signal comes after the loop's last look at the cancel flag and before its
wait begins (stop_signal_probe.cpp forces that moment), with the host
libubox and, when TAV_OPENWRT_REFERENCE is given, with OpenWrt's, whose
loop waits in a plain epoll_wait."""

import os
import subprocess
import unittest

BUILD = os.environ.get("TAV_BUILD_DIR", "build")
PROBES = [("host", os.path.join(BUILD, "tests", "stop_signal_probe"))]
if os.environ.get("TAV_OPENWRT_REFERENCE"):
    PROBES.append(("OpenWrt", os.path.join(BUILD, "tests", "stop_signal_probe_openwrt")))


class StopSignal(unittest.TestCase):
    def test_the_signal_before_the_wait_stops_the_loop_at_once(self):
        for library, probe in PROBES:
            for setup in ("term", "discovery"):
                with self.subTest(library=library, setup=setup):
                    p = subprocess.run([probe, setup], capture_output=True, text=True,
                                       timeout=20)
                    self.assertEqual((p.returncode, p.stdout, p.stderr),
                                     (0, "raised: yes\nstopped at once\n", ""))


if __name__ == "__main__":
    unittest.main()
