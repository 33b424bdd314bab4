#!/bin/sh
# Configures and builds the tree: build/ (plain, programs in build/bin) and,
# with "asan", build/asan (AddressSanitizer and UndefinedBehaviorSanitizer).
# Warnings are errors here (TAV_WERROR), as in every build of the test
# command; a plain cmake build leaves them warnings. OpenWrt's own libraries
# are built first (scripts/openwrt-libs.sh) and given to the tests as their
# reference, and the programs built against them (scripts/device-build.sh,
# which the test command runs) to the system tests on OpenWrt's own bus.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)
reference=$(scripts/openwrt-libs.sh)

build() {
    dir=$1
    shift
    mkdir -p "$dir"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV_WERROR=ON \
        -DTAV_OPENWRT_REFERENCE="$reference" -DTAV_DEVICE_BIN_DIR="$PWD/build/device/Release/bin" "$@" >"$dir/configure.log" 2>&1 ||
        { cat "$dir/configure.log"; exit 1; }
    cmake --build "$dir" -j "$jobs" -- --no-print-directory >"$dir/build.log" 2>&1 ||
        { grep -E 'error|Error' "$dir/build.log" | head -50; exit 1; }
}

build build
if [ "${1:-}" = "asan" ]; then
    build build/asan -DTAV_SANITIZE=ON
fi
