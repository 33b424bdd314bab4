"""The package Makefile evaluated by GNU make the way the buildroot includes
it, with small stand-ins for rules.mk, package.mk and cmake.mk: the values
it gives (CMake options, DEPENDS, conffiles, config menu) and its own
recipes (Build/Prepare, Package/*/install) run for real."""

import os
import subprocess

import tav

PACKAGE_DIR = os.path.join(tav.SOURCE_DIR, "openwrt", "tav")

# The buildroot's install commands, as rules.mk defines them.
RULES_MK = """\
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
CP:=cp -fpR
"""

# BuildPackage reads the package's definition as package.mk does and keeps
# what the queries print.
# Build/Patch applies the package's patches/ to the prepared tree, as
# package.mk's default does (quilt aside); Build/Prepare/Default, which
# unpacks a download first, only says that it ran.
PACKAGE_MK = """\
PATCH_DIR?=./patches
define Build/Patch
	$(if $(wildcard $(PATCH_DIR)/*.patch),for p in $(sort $(wildcard $(PATCH_DIR)/*.patch)); do \\
		patch -s -p1 -d $(PKG_BUILD_DIR) < $$p || exit 1; done)
endef
define Build/Prepare/Default
	@echo "unpack $(PKG_SOURCE_PROTO) $(PKG_SOURCE_URL) $(PKG_SOURCE_VERSION)"
endef
define BuildPackage
$(eval USERID:=)
$(eval $(Package/$(1)))
$(eval TAV_DEPENDS_$(1):=$(DEPENDS))
$(eval TAV_USERID_$(1):=$(USERID))
$(eval TAV_PACKAGES+=$(1))
endef
"""

HARNESS_MK = """\
TOPDIR:=$(STUB)
INCLUDE_DIR:=$(STUB)
include Makefile

define nl


endef
flat=$(subst $(nl),\\n,$(1))

.PHONY: query prepare
query:
	$(info CMAKE_OPTIONS=$(strip $(CMAKE_OPTIONS)))
	$(info PKG_CONFIG_DEPENDS=$(strip $(PKG_CONFIG_DEPENDS)))
	$(info PKG_FILE_DEPENDS=$(strip $(PKG_FILE_DEPENDS)))
	$(info PKG_LICENSE=$(PKG_LICENSE))
	$(info PKG_LICENSE_FILES=$(PKG_LICENSE_FILES))
	$(info PKG_VERSION=$(PKG_VERSION))
	$(info PKG_RELEASE=$(PKG_RELEASE))
	$(info PKG_MAINTAINER=$(PKG_MAINTAINER))
	$(info PACKAGES=$(strip $(TAV_PACKAGES)))
	$(foreach p,$(TAV_PACKAGES),\\
		$(info DEPENDS/$(p)=$(strip $(TAV_DEPENDS_$(p))))\\
		$(info CONFFILES/$(p)=$(strip $(Package/$(p)/conffiles)))\\
		$(info POSTRM/$(p)=$(call flat,$(Package/$(p)/postrm)))\\
		$(info USERID/$(p)=$(TAV_USERID_$(p)))\\
		$(info CONFIG/$(p)=$(call flat,$(Package/$(p)/config))))
	@:

prepare:
	$(Build/Prepare)

install-%:
	$(call Package/$*/install,$(ROOT))
"""


def tree_version():
    """(PKG_VERSION, PKG_RELEASE) of the tree from scripts/package-version.sh,
    or None when the tree has no history to count (an archive, a shallow
    clone)."""
    p = subprocess.run([os.path.join(tav.SOURCE_DIR, "scripts", "package-version.sh")],
                       capture_output=True, text=True)
    words = p.stdout.split()
    return tuple(words) if p.returncode == 0 and len(words) == 2 else None


# Without the tree's history the Makefile takes the version from the command
# line, as its builder would give it.
_VERSION = tree_version()
if _VERSION is None:
    with open(os.path.join(tav.SOURCE_DIR, "VERSION")) as f:
        NO_HISTORY_VERSION = {"PKG_VERSION": f.readline().strip(), "PKG_RELEASE": "0"}
else:
    NO_HISTORY_VERSION = {}


class Makefile:
    def __init__(self, test, package_dir=PACKAGE_DIR):
        self.package_dir = package_dir
        self.stub = tav.tempdir(test, "tav-owrt-stub-")
        for name, text in (("rules.mk", RULES_MK), ("package.mk", PACKAGE_MK),
                           ("cmake.mk", ""), ("harness.mk", HARNESS_MK)):
            with open(os.path.join(self.stub, name), "w") as f:
                f.write(text)

    def make(self, target, variables=None, check=True):
        argv = ["make", "-s", "--no-print-directory", "-C", self.package_dir,
                "-f", os.path.join(self.stub, "harness.mk"), "STUB=" + self.stub, target]
        argv += [f"{k}={v}" for k, v in dict(NO_HISTORY_VERSION, **(variables or {})).items()]
        p = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        if check and p.returncode != 0:
            raise AssertionError(f"make {target} failed:\n{p.stdout}\n{p.stderr}")
        return p

    def query(self, config=()):
        """The Makefile's values with the CONFIG_ symbols of config set (a
        name, or a (name, value) pair): a dict of texts."""
        variables = {}
        for c in config:
            name, value = c if isinstance(c, tuple) else (c, "y")
            variables[name] = value
        out = {}
        for line in self.make("query", variables).stdout.splitlines():
            key, _, value = line.partition("=")
            out[key] = value
        return out

    def packages(self):
        return self.query()["PACKAGES"].split()

    def prepare(self, build_dir, variables=None):
        return self.make("prepare", dict(variables or {}, PKG_BUILD_DIR=build_dir))

    def install(self, package, staging, root):
        """Runs Package/<package>/install into root, taking the build's
        files from staging (PKG_INSTALL_DIR)."""
        self.make("install-" + package, {"PKG_INSTALL_DIR": staging, "ROOT": root})
