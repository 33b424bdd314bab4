#!/usr/bin/env python3
"""The shared libraries of a build against OpenWrt's libraries, checked
against the package: each package of openwrt/tav/Makefile installs its
programs from the build (its own install section, as the buildroot runs it),
and the libraries they need (NEEDED) are those its DEPENDS names and no
other: a library it needs that DEPENDS does not name is missing on the
device, and a library DEPENDS names that no program of the package needs is
installed for nothing. The C library and the toolchain's own libraries are
the firmware's, not a package's.

    device_libraries.py BUILD_DIR

Prints each package's programs with their libraries; exit status 1 on a
difference."""

import os
import re
import subprocess
import sys

import tav
from openwrt_make import Makefile

# The OpenWrt package that ships each shared library, by soname without its
# version (OpenWrt's libubox, libubus and libuci carry their ABI date).
PACKAGE_OF_LIBRARY = {"libubox": "libubox", "libubus": "libubus", "libuci": "libuci",
                      "libiwinfo": "libiwinfo", "libjson-c": "libjson-c",
                      "libmosquitto": "libmosquitto", "libcjson": "cJSON",
                      "libstdc++": "libstdcpp"}
TOOLCHAIN_LIBRARIES = {"libc", "libm", "libgcc_s"}
# What DEPENDS may name besides libraries: programs run at run time.
RUN_TIME = {"wpa-cli"}


def needed(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True,
                         check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", out)


def library_name(soname):
    return soname.split(".so")[0]


def depends(text):
    """Package names of a DEPENDS text (+name, +CONDITION:name, @SYMBOL dropped)."""
    return {w.lstrip("+").split(":")[-1] for w in text.split() if not w.startswith("@")}


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def main():
    build = os.path.abspath(sys.argv[1])
    staging = tav.tempdir(prefix="tav-device-staging-")
    subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], check=True,
                   capture_output=True, env=dict(os.environ, DESTDIR=staging))
    make = Makefile(None)
    packages = make.packages()
    values = make.query([f"CONFIG_PACKAGE_{p}" for p in packages])
    failed = False
    print(f"Libraries of each package's programs ({build})")
    for package in packages:
        root = tav.tempdir(prefix=f"tav-device-{package}-")
        make.install(package, staging, root)
        deps = depends(values[f"DEPENDS/{package}"])
        unknown = deps - set(PACKAGE_OF_LIBRARY.values()) - RUN_TIME
        if unknown:
            print(f"  {package}: DEPENDS names {sorted(unknown)}, which this check does not know")
            failed = True
        taken = set()
        sbin = os.path.join(root, "usr", "sbin")
        for program in sorted(os.listdir(sbin)):
            path = os.path.join(sbin, program)
            if not is_elf(path):
                continue
            libs = needed(path)
            print(f"  {package:<14} {program:<18} {' '.join(libs)}")
            for soname in libs:
                name = library_name(soname)
                if name in TOOLCHAIN_LIBRARIES:
                    continue
                owner = PACKAGE_OF_LIBRARY.get(name)
                if owner is None or owner not in deps:
                    print(f"  FAILED: {program} needs {soname}, which DEPENDS of {package} "
                          "does not name")
                    failed = True
                else:
                    taken.add(owner)
        for unused in sorted(deps - taken - RUN_TIME):
            print(f"  FAILED: DEPENDS of {package} names {unused}, which none of its programs needs")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
