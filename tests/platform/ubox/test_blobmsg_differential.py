"""The host libubox and libblobmsg_json build, parse and print blobmsg
messages as OpenWrt's do: the same source (blobmsg_dump.cpp) built against
each prints the bytes of every builder the programs and the bus client use,
what blobmsg_parse finds, every blobmsg_format_json form and what
blobmsg_add_json_from_string makes of JSON texts, one labelled line each,
and the two must agree line by line. Needs OpenWrt's libraries built for
this host (TAV_OPENWRT_REFERENCE)."""

import os
import subprocess
import unittest

BUILD = os.environ.get("TAV_BUILD_DIR", "build")


def dump(name):
    p = subprocess.run([os.path.join(BUILD, "tests", name)], capture_output=True, timeout=10)
    return p.returncode, p.stdout.decode("latin-1").splitlines(), p.stderr.decode("latin-1")


@unittest.skipUnless(os.environ.get("TAV_OPENWRT_REFERENCE"),
                     "OpenWrt's libraries not given (TAV_OPENWRT_REFERENCE)")
class Differential(unittest.TestCase):
    def test_every_line_agrees(self):
        host, openwrt = dump("blobmsg_dump"), dump("blobmsg_dump_openwrt")
        self.assertEqual((host[0], host[2]), (0, ""))
        self.assertEqual((openwrt[0], openwrt[2]), (0, ""))
        self.assertEqual(len(host[1]), len(openwrt[1]))
        for h, o in zip(host[1], openwrt[1]):
            with self.subTest(o.split(":")[0]):
                self.assertEqual(h, o)

    def test_a_named_table_or_array_as_a_list_gives_its_members(self):
        """blobmsg_format_json(attr, true) on a named container."""
        lines = dump("blobmsg_dump")[1]
        self.assertIn('tbl list=1 indent=-2: {"arr":[1,"in an array",{"deep":true},[]],"none":{}}',
                      lines)
        self.assertIn('arr list=1 indent=-1: [1,"in an array",{"deep":true},[]]', lines)
        self.assertIn('member list list=1 indent=-2: ["x","y"]', lines)


if __name__ == "__main__":
    unittest.main()
