#!/bin/sh
# Builds OpenWrt's own libubox, libubus, libuci and libiwinfo (with ubusd and
# the ubus client) from ../shared/openwrt-libs/ into build/openwrt-libs, once:
# a later run with the same revisions does nothing. Prints the prefix.
set -eu
cd "$(dirname "$0")/.."
src=${TAV_OPENWRT_LIBS:-../shared/openwrt-libs}
prefix=$PWD/build/openwrt-libs
[ -x "$src/build.sh" ] || [ -f "$src/build.sh" ] || {
    echo "openwrt-libs: $src/build.sh not found" >&2
    exit 1
}
mkdir -p build
bash "$src/build.sh" "$prefix" >&2
echo "$prefix"
