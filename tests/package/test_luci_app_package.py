"""The LuCI app's package Makefile, evaluated as the buildroot includes it:
it installs every file of the app where LuCI and rpcd look for them (the
web root for htdocs/, / for root/), byte for byte, and nothing else, and
its menu and ACL files are valid JSON."""

import filecmp
import json
import os
import unittest

import tav
from openwrt_make import Makefile

APP = os.path.join(tav.SOURCE_DIR, "openwrt", "luci-app-tav")


def tree(top):
    return sorted(os.path.relpath(os.path.join(d, f), top) for d, _, files in os.walk(top) for f in files)


class LuciAppPackage(unittest.TestCase):
    def test_installs_the_app(self):
        make = Makefile(self, APP)
        self.assertEqual(make.packages(), ["luci-app-tav"])
        self.assertIn("+rpcd-mod-file", make.query()["DEPENDS/luci-app-tav"].split())
        root = tav.tempdir(self, "tav-luci-root-")
        make.install("luci-app-tav", root, root)
        wanted = {os.path.join("www", p): os.path.join(APP, "htdocs", p) for p in tree(os.path.join(APP, "htdocs"))}
        wanted.update({p: os.path.join(APP, "root", p) for p in tree(os.path.join(APP, "root"))})
        self.assertEqual(tree(root), sorted(wanted))
        for installed, source in wanted.items():
            self.assertTrue(filecmp.cmp(os.path.join(root, installed), source, shallow=False), installed)
            if installed.endswith(".json"):
                with open(source) as f:
                    json.load(f)

    def test_menu_names_existing_views_and_the_acl_group(self):
        with open(os.path.join(APP, "root/usr/share/luci/menu.d/luci-app-tav.json")) as f:
            menu = json.load(f)
        with open(os.path.join(APP, "root/usr/share/rpcd/acl.d/luci-app-tav.json")) as f:
            acl = json.load(f)
        views = [n["action"]["path"] for n in menu.values() if n["action"]["type"] == "view"]
        self.assertEqual(len(views), 3)
        for v in views:
            self.assertTrue(os.path.exists(os.path.join(APP, "htdocs/luci-static/resources/view", v + ".js")), v)
        groups = {g for n in menu.values() for g in n.get("depends", {}).get("acl", [])}
        self.assertEqual(groups, set(acl))


if __name__ == "__main__":
    unittest.main()
