"""The OpenWrt package as a buildroot builds it, checked without an SDK: the
tree that Build/Prepare copies is configured and built the way cmake.mk does
it (Release, NDEBUG, prefix /usr, Ninja, the Makefile's options), for each
package alone, for each program alone and for all together, with pkg-config
finding only the libraries that the selected packages' DEPENDS name; the
install step runs into a staging directory, and each selected package's own
install section runs against it."""

import os
import re
import shutil
import subprocess
import sys
import unittest

import tav
from openwrt_make import PACKAGE_DIR, Makefile, tree_version

sys.path.insert(0, os.path.join(tav.SOURCE_DIR, "bench", "footprint"))
import footprint  # noqa: E402

# What DEPENDS may name, and how each name is met on this host: the
# pkg-config file of the library, or the host stand-ins of platform/
# (libubox, libubus, libuci, libiwinfo are linked statically here), or a
# package the programs need only at run time.
PKG_CONFIG_OF = {"libjson-c": "json-c", "libmosquitto": "libmosquitto", "cJSON": "libcjson"}
HOST_STAND_INS = {"libubox", "libubus", "libuci", "libiwinfo"}
RUN_TIME = {"wpa-cli", "libstdcpp"}
# The OpenWrt package of each shared library a program may need.
PACKAGE_OF_LIBRARY = {"libstdc++.so.6": "libstdcpp", "libmosquitto.so.1": "libmosquitto",
                      "libjson-c.so.5": "libjson-c", "libcjson.so.1": "cJSON"}
TOOLCHAIN_LIBRARIES = {"libc.so.6", "libm.so.6", "libgcc_s.so.1"}

# cmake.mk's fixed options that matter for a host build.
CMAKE_MK_OPTIONS = ["-G", "Ninja", "--no-warn-unused-cli", "-DCMAKE_BUILD_TYPE=Release",
                    "-DCMAKE_C_FLAGS_RELEASE=-DNDEBUG", "-DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG",
                    "-DCMAKE_STRIP=:", "-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_SKIP_RPATH=TRUE",
                    "-DBUILD_TESTING=OFF"]
PROGRAMS = ["tavstaroam", "station_networks", "tavac", "tavdis", "tavinfo"]
JOBS = "4"
# The test command's own build, whose link lines tell what each program's
# own code needs.
BUILD_DIR = os.environ.get("TAV_BUILD_DIR", os.path.join(tav.SOURCE_DIR, "build"))


def depends(text):
    """Package names of a DEPENDS text (+name, +CONDITION:name, @SYMBOL dropped)."""
    names = []
    for word in text.split():
        if word.startswith("@"):
            continue
        names.append(word.lstrip("+").split(":")[-1])
    return names


def needed(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", out)


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def files_under(root):
    out = set()
    for d, _, names in os.walk(root):
        for n in names:
            out.add(os.path.relpath(os.path.join(d, n), root))
    return out


class Build:
    """The prepared tree (Build/Prepare's copy, plus platform/ for the host
    stand-ins that the SDK's libraries replace) and its builds."""

    def __init__(self):
        self.make = Makefile(None)
        self.work = tav.tempdir(prefix="tav-owrt-build-")
        self.source = os.path.join(self.work, "tav-1.0")
        self.make.prepare(self.source)
        shutil.copytree(os.path.join(tav.SOURCE_DIR, "platform"),
                        os.path.join(self.source, "platform"))
        self.pcdir = os.path.dirname(subprocess.run(
            ["pkg-config", "--path", "json-c"], capture_output=True, text=True,
            check=True).stdout.strip())
        self.count = 0

    def pkg_config_dir(self, libraries):
        """A pkg-config directory that holds only the given packages' files."""
        self.count += 1
        d = os.path.join(self.work, f"pc{self.count}")
        os.makedirs(d)
        for name in libraries:
            pc = PKG_CONFIG_OF[name] + ".pc"
            os.symlink(os.path.join(self.pcdir, pc), os.path.join(d, pc))
        return d

    def run(self, options, libraries):
        """Configures, builds and installs with options (after cmake.mk's and
        the host's); gives the staging directory. Fails with the log."""
        self.count += 1
        build = os.path.join(self.work, f"build{self.count}")
        staging = os.path.join(self.work, f"ipkg-install{self.count}")
        env = dict(os.environ, CFLAGS="-Os -pipe", CXXFLAGS="-Os -pipe",
                   PKG_CONFIG_LIBDIR=self.pkg_config_dir(libraries))
        env.pop("PKG_CONFIG_PATH", None)
        steps = [
            ["cmake", "-S", self.source, "-B", build] + CMAKE_MK_OPTIONS + options
            # No SDK here: the OpenWrt libraries are the host stand-ins. The
            # host compiler is the test command's, whose warnings are errors
            # (the buildroot's compiler is not, hence the Makefile's OFF).
            + ["-DTAV_HOST_PLATFORM=AUTO", "-DTAV_WERROR=ON"],
            ["ninja", "-C", build, "-j", JOBS],
            ["ninja", "-C", build, "install"],
        ]
        for argv in steps:
            p = subprocess.run(argv, env=dict(env, DESTDIR=staging), capture_output=True,
                               text=True, timeout=600)
            if p.returncode != 0:
                raise AssertionError(f"{' '.join(argv)} failed:\n{p.stdout[-4000:]}\n"
                                     f"{p.stderr[-4000:]}")
        return staging


def git_tree(test):
    """A git repository, one commit, with a copy of what the package is
    built from (the prepared sources, the package, the version script)."""
    tree = os.path.join(tav.tempdir(test, "tav-tree-"), "tav")
    values = Makefile(test).query()
    for path in values["PKG_FILE_DEPENDS"].split() + [PACKAGE_DIR, os.path.join(
            tav.SOURCE_DIR, "scripts", "package-version.sh")]:
        target = os.path.join(tree, os.path.relpath(path, tav.SOURCE_DIR))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.isdir(path):
            shutil.copytree(path, target)
        else:
            shutil.copy2(path, target)
    git(tree, "init", "-q")
    git(tree, "add", "-A")
    git(tree, "commit", "-qm", "tree")
    return tree


def git(tree, *args):
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@t")
    return subprocess.run(["git", "-C", tree] + list(args), env=env, check=True,
                          capture_output=True, text=True).stdout


class PackageVersion(unittest.TestCase):
    """scripts/package-version.sh: a release that rises with every change of
    what the package is built from, and starts again with a new VERSION."""

    def test_release_counts_the_changes_of_the_package(self):
        tree = tav.tempdir(self, "tav-ver-")
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy(os.path.join(tav.SOURCE_DIR, "scripts", "package-version.sh"),
                    os.path.join(tree, "scripts"))
        git(tree, "init", "-q")

        def commit(path, text):
            tav.write_file(os.path.join(tree, path), text)
            git(tree, "add", "-A")
            git(tree, "commit", "-qm", path)
            rc, out, err = tav.run(["sh", os.path.join(tree, "scripts", "package-version.sh")])
            self.assertEqual(rc, 0, err)
            return out.decode().split()

        steps = [("VERSION", "1.0\n", ["1.0", "1"]),
                 ("agent/main.cpp", "a", ["1.0", "2"]),
                 ("tests/agent/x_test.cpp", "t", ["1.0", "2"]),  # not in the package
                 ("README.md", "r", ["1.0", "2"]),
                 ("openwrt/tav/files/tavac.init", "i", ["1.0", "3"]),
                 ("discovery/tavdis.sh", "d", ["1.0", "4"]),
                 ("VERSION", "1.1\n", ["1.1", "1"]),
                 ("common/log.cpp", "l", ["1.1", "2"])]
        for path, text, expected in steps:
            with self.subTest(path=path):
                self.assertEqual(commit(path, text), expected)
        # Older revisions keep the release they had.
        rc, out, _ = tav.run(["sh", os.path.join(tree, "scripts", "package-version.sh"),
                              "HEAD~2"])
        self.assertEqual(out.decode().split(), ["1.0", "4"])
        # A shallow clone cannot count: refused, with the reason.
        shallow = os.path.join(tav.tempdir(self, "tav-shallow-"), "t")
        subprocess.run(["git", "clone", "-q", "--depth", "1", "file://" + tree, shallow],
                       check=True, capture_output=True)
        rc, _, err = tav.run(["sh", os.path.join(shallow, "scripts", "package-version.sh")])
        self.assertNotEqual(rc, 0)
        self.assertIn(b"shallow", err)


class PackageBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = Build()
        cls.make = cls.build.make
        cls.packages = cls.make.packages()
        cls.values = cls.make.query()

    def package_root(self, package, staging):
        root = tav.tempdir(self, f"tav-ipkg-{package}-")
        self.make.install(package, staging, root)
        return root

    def check_selection(self, selected):
        """Builds with the packages of selected switched on and checks what
        each of their install sections takes."""
        values = self.make.query([f"CONFIG_PACKAGE_{p}" for p in selected])
        names = set()
        for p in selected:
            names.update(depends(values[f"DEPENDS/{p}"]))
        unknown = names - set(PKG_CONFIG_OF) - HOST_STAND_INS - RUN_TIME
        self.assertEqual(unknown, set(), "DEPENDS names no package that this test knows")
        staging = self.build.run(values["CMAKE_OPTIONS"].split(),
                                 sorted(names & set(PKG_CONFIG_OF)))
        taken = set()
        for p in selected:
            root = self.package_root(p, staging)
            installed = files_under(root)
            taken.update(os.path.basename(f) for f in installed)
            for conffile in values[f"CONFFILES/{p}"].split():
                self.assertIn(conffile.lstrip("/"), installed, f"{p}: conffile not installed")
            for f in installed:
                self.assertFalse(f.startswith("etc/hotplug.d/"),
                                 f"{p}: {f} would act on every event")
                path = os.path.join(root, f)
                if f.startswith("etc/init.d/"):
                    with open(path) as s:
                        self.assertEqual(s.readline(), "#!/bin/sh /etc/rc.common\n", f)
                    self.assertTrue(os.access(path, os.X_OK), f)
                if f.startswith("usr/sbin/") and is_elf(path):
                    self.check_libraries(p, path, depends(values[f"DEPENDS/{p}"]))
            self.check_libstdcpp(p, root, depends(values[f"DEPENDS/{p}"]))
        left = {f for f in files_under(staging) if os.path.basename(f) not in taken}
        self.assertEqual(left, set(), "built and installed, but in no selected package")
        return staging

    def check_libraries(self, package, path, deps):
        for lib in needed(path):
            # libstdc++ comes here from the host stand-ins as well: judged
            # by the programs' own code (check_libstdcpp).
            if lib in TOOLCHAIN_LIBRARIES or lib == "libstdc++.so.6":
                continue
            self.assertIn(lib, PACKAGE_OF_LIBRARY, f"{path} needs {lib}")
            self.assertIn(PACKAGE_OF_LIBRARY[lib], deps, f"{package}: {path} needs {lib}")

    def check_libstdcpp(self, package, root, deps):
        # What the programs' own code takes from libstdc++.so, read from the
        # link lines of this test command's build (the footprint report's
        # check): that is what they need of it on the device, where the
        # OpenWrt libraries are C.
        sbin = os.path.join(root, "usr", "sbin")
        programs = [f for f in os.listdir(sbin) if is_elf(os.path.join(sbin, f))]
        needs = {p: footprint.own_cxx_runtime_needs(p, BUILD_DIR) for p in programs}
        self.assertNotIn(None, needs.values(), f"no link lines in {BUILD_DIR}")
        self.assertEqual("libstdcpp" in deps, any(needs.values()),
                         f"{package}: DEPENDS and what its programs take from libstdc++: {needs}")

    def test_each_package_alone_and_all_together(self):
        for selected in [[p] for p in self.packages] + [self.packages]:
            with self.subTest(selected=selected):
                self.check_selection(selected)

    def test_each_program_alone(self):
        # With only the libraries of the package that ships the program.
        shipped_by = {}
        for p in self.packages:
            values = self.make.query([f"CONFIG_PACKAGE_{p}"])
            for program in PROGRAMS:
                if f"-DTAV_BUILD_{program.upper()}=ON" in values["CMAKE_OPTIONS"].split():
                    shipped_by[program] = depends(values[f"DEPENDS/{p}"])
        self.assertEqual(set(shipped_by), set(PROGRAMS))
        for program in PROGRAMS:
            with self.subTest(program=program):
                options = ["-DTAV_TESTS=OFF"] + [
                    f"-DTAV_BUILD_{p.upper()}={'ON' if p == program else 'OFF'}"
                    for p in PROGRAMS]
                libraries = sorted(set(shipped_by[program]) & set(PKG_CONFIG_OF))
                staging = self.build.run(options, libraries)
                expected = {f"usr/sbin/{program}"}
                if program == "tavdis":
                    expected.add("usr/sbin/tavdis.sh")
                self.assertEqual(files_under(staging), expected)

    def test_config_symbols_that_change_the_build_are_config_depends(self):
        base = self.values["CMAKE_OPTIONS"]
        symbols = {f"CONFIG_PACKAGE_{p}" for p in self.packages}
        for p in self.packages:
            symbols.update("CONFIG_" + s for s in
                           re.findall(r"\bconfig\s+(\w+)", self.values[f"CONFIG/{p}"]))
        changing = {s for s in symbols
                    if self.make.query([(s, "7")])["CMAKE_OPTIONS"] != base}
        self.assertEqual(changing, symbols, "a symbol that changes nothing")
        self.assertEqual(set(self.values["PKG_CONFIG_DEPENDS"].split()), changing)

    def test_menu_ranges_are_what_cmake_accepts(self):
        menu = "".join(self.values[f"CONFIG/{p}"] for p in self.packages).replace("\\n", "\n")
        ranges = {}
        for block in re.split(r"\n\s*(?=config\s)", menu):
            name = re.search(r"config\s+TAV_(\w+)", block)
            limits = re.search(r"range\s+(\d+)\s+(\d+)", block)
            if name:
                self.assertTrue(limits, f"TAV_{name.group(1)} has no range")
                ranges[name.group(1)] = (int(limits.group(1)), int(limits.group(2)))
        self.assertEqual(set(ranges), {"EEPROM_PAGE_SIZE", "EEPROM_CAPACITY"})
        build = os.path.join(self.build.work, "ranges")
        base = ["cmake", "-S", self.build.source, "-B", build, "-DTAV_TESTS=OFF",
                "-DTAV_EEPROM_PAGE_SIZE=32", "-DTAV_EEPROM_CAPACITY=32768"]
        base += [f"-DTAV_BUILD_{p.upper()}=OFF" for p in PROGRAMS if p != "tavinfo"]
        for name, (lo, hi) in ranges.items():
            for value, accepted in ((lo, True), (hi, True), (lo - 1, False), (hi + 1, False)):
                with self.subTest(name=name, value=value):
                    p = subprocess.run(base + [f"-DTAV_{name}={value}"], capture_output=True,
                                       text=True)
                    self.assertEqual(p.returncode == 0, accepted, p.stdout + p.stderr)

    def test_prepared_sources_are_file_depends(self):
        # Every file of the prepared tree that the build reads comes from a
        # path in PKG_FILE_DEPENDS, so that editing it prepares afresh.
        deps = [os.path.relpath(p, tav.SOURCE_DIR)
                for p in self.values["PKG_FILE_DEPENDS"].split()]
        for f in files_under(self.build.source):
            if f.startswith("platform/"):
                continue  # added by this test
            with self.subTest(file=f):
                self.assertTrue(any(f == d or f.startswith(d.rstrip("/") + "/") for d in deps))
                self.assertTrue(os.path.exists(os.path.join(tav.SOURCE_DIR, f)))

    def test_metadata(self):
        spdx = r"(LicenseRef-[\w.-]+|[\w.+-]+)( (AND|OR) (LicenseRef-[\w.-]+|[\w.+-]+))*"
        self.assertRegex(self.values["PKG_LICENSE"], "^" + spdx + "$")
        self.assertNotEqual(self.values["PKG_LICENSE"], "CLOSED")
        self.assertFalse(self.values["PKG_LICENSE"].startswith("LicenseRef-"))
        self.assertRegex(self.values["PKG_MAINTAINER"], r"^\S.* <[^@\s]+@[^@\s]+>$")
        self.assertNotRegex(self.values["PKG_MAINTAINER"], r"\.(example|invalid)>$|example\.")
        # The license files are in the prepared tree, where the buildroot
        # looks for them.
        files = self.values["PKG_LICENSE_FILES"].split()
        self.assertNotEqual(files, [])
        for f in files:
            with open(os.path.join(self.build.source, f)) as text:
                self.assertIn(self.values["PKG_LICENSE"], text.readline())

    @unittest.skipIf(tree_version() is None, "the tree has no history to count")
    def test_version_is_the_trees(self):
        with open(os.path.join(tav.SOURCE_DIR, "VERSION")) as f:
            version = f.readline().strip()
        rc, out, err = tav.run([os.path.join(tav.SOURCE_DIR, "scripts", "package-version.sh")])
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.decode().split(), [version, self.values["PKG_RELEASE"]])
        self.assertEqual(self.values["PKG_VERSION"], version)
        self.assertRegex(self.values["PKG_RELEASE"], r"^[1-9]\d*$")
        # The programs' version text comes from the same file.
        rc, out, _ = tav.run([os.path.join(BUILD_DIR, "bin", "tavac"), "-v"])
        self.assertEqual((rc, out), (0, f"{os.path.join(BUILD_DIR, 'bin', 'tavac')} "
                                        f"{version}\n".encode()))

    def test_patches_are_applied_after_the_copy(self):
        # A feed's patches/ beside the Makefile changes the prepared tree.
        tree = git_tree(self)
        patches = os.path.join(tree, "openwrt", "tav", "patches")
        os.makedirs(patches)
        tav.write_file(os.path.join(patches, "001-version.patch"),
                       "--- a/VERSION\n+++ b/VERSION\n@@ -1 +1 @@\n-1.0\n+1.0-patched\n")
        build_dir = os.path.join(tree, "build-dir")
        Makefile(self, os.path.join(tree, "openwrt", "tav")).prepare(build_dir)
        with open(os.path.join(build_dir, "VERSION")) as f:
            self.assertEqual(f.read(), "1.0-patched\n")

    def test_a_pinned_revision_is_unpacked_not_copied(self):
        pin = {"PKG_SOURCE_PROTO": "git", "PKG_SOURCE_URL": "https://git.example/tav.git",
               "PKG_SOURCE_VERSION": "0" * 40, "PKG_VERSION": "1.0", "PKG_RELEASE": "7"}
        build_dir = os.path.join(tav.tempdir(self), "build")
        p = self.make.prepare(build_dir, pin)
        self.assertEqual(p.stdout, f"unpack git https://git.example/tav.git {'0' * 40}\n")
        self.assertFalse(os.path.exists(build_dir))
        values = self.make.make("query", pin).stdout
        self.assertIn("\nPKG_RELEASE=7\n", values)
        self.assertIn("\nPKG_FILE_DEPENDS=\n", values)

    def test_a_copy_of_the_package_alone_refuses_to_prepare(self):
        elsewhere = os.path.join(tav.tempdir(self, "tav-owrt-copy-"), "package", "tav")
        shutil.copytree(PACKAGE_DIR, elsewhere)
        make = Makefile(self, elsewhere)
        p = make.make("prepare", {"PKG_BUILD_DIR": os.path.join(elsewhere, "build")},
                      check=False)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("src-link", p.stderr)


if __name__ == "__main__":
    unittest.main()
