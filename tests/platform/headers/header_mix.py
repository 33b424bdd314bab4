#!/usr/bin/env python3
"""A build on the host stand-ins refuses, when it is configured, an include
directory that holds OpenWrt's headers: the json-c of a prefix where
OpenWrt's libraries were installed too, and a staging directory's -I in the
compiler flags. Either would put OpenWrt's declarations ahead of
platform/include.

    header_mix.py SOURCE_DIR OPENWRT_PREFIX"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE, REFERENCE = sys.argv[1], sys.argv[2]


class HeaderMix(unittest.TestCase):
    def configure(self, *args, env=None):
        work = tempfile.mkdtemp(prefix="tav-mix-")
        self.addCleanup(shutil.rmtree, work, True)
        p = subprocess.run(["cmake", "-S", SOURCE, "-B", os.path.join(work, "build"),
                            "-DTAV_HOST_PLATFORM=ON", "-DTAV_TESTS=OFF"] + list(args),
                           capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, **(env or {})))
        return p.returncode, p.stdout + p.stderr

    def test_refused(self):
        prefix = tempfile.mkdtemp(prefix="tav-prefix-")
        self.addCleanup(shutil.rmtree, prefix, True)
        include = os.path.join(prefix, "include")
        os.makedirs(os.path.join(include, "json-c"))
        os.makedirs(os.path.join(prefix, "lib", "pkgconfig"))
        shutil.copy(os.path.join(REFERENCE, "include", "libubus.h"), include)
        with open(os.path.join(prefix, "lib", "pkgconfig", "json-c.pc"), "w") as f:
            f.write(f"prefix={prefix}\nincludedir=${{prefix}}/include\nName: json-c\n"
                    "Description: JSON\nVersion: 0.16\n"
                    "Cflags: -I${includedir} -I${includedir}/json-c\nLibs: -ljson-c\n")
        cases = [
            ("json-c beside OpenWrt's libraries", include, (),
             {"PKG_CONFIG_PATH": os.path.join(prefix, "lib", "pkgconfig")}),
            ("a staging directory in CXXFLAGS", os.path.join(REFERENCE, "include"),
             ("-DCMAKE_CXX_FLAGS=-Os -I" + os.path.join(REFERENCE, "include"),), None),
        ]
        for name, where, args, env in cases:
            with self.subTest(name):
                rc, out = self.configure(*args, env=env)
                self.assertNotEqual(rc, 0, out)
                self.assertIn("holds OpenWrt's libubus.h", " ".join(out.split()))
                self.assertIn(where, out.replace("\n", "").replace(" ", ""))

    def test_own_prefix_is_accepted(self):
        rc, out = self.configure()
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
