#!/bin/sh
# Builds every program the way a firmware builder does: against OpenWrt's own
# libubox, libubus, libuci and libiwinfo (scripts/openwrt-libs.sh, built once
# into build/openwrt-libs), never the host stand-ins (TAV_HOST_PLATFORM=OFF),
# with GCC in the build types of a package build (MinSizeRel and Release),
# only the programs, warnings as errors, compiled as the buildroot compiles
# (scripts/buildroot-flags.sh: its flags, and OpenWrt's headers through -I
# ahead of CMake's own include directories, as from a staging directory). Then checks each build: no program's
# own code needs libstdc++ (bench/footprint/footprint.py), and each program
# needs the shared libraries that its package's DEPENDS name in
# openwrt/tav/Makefile and no other (tests/package/device_libraries.py).
# Build trees: build/device/<build type>; the system tests against the real
# bus run the programs of build/device/Release. Fails on any error or warning.
set -eu
cd "$(dirname "$0")/.."
# shellcheck source=scripts/buildroot-flags.sh
. scripts/buildroot-flags.sh
jobs=${JOBS:-$(nproc)}
reference=$(scripts/openwrt-libs.sh)
buildroot_env "$reference/include"
status=0
for type in MinSizeRel Release; do
    dir=build/device/$type
    mkdir -p "$dir"
    # The flags come from the environment, which CMake reads on a fresh
    # cache only.
    rm -f "$dir/CMakeCache.txt"
    start=$(date +%s)
    if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DCMAKE_C_COMPILER=gcc \
        -DCMAKE_CXX_COMPILER=g++ -DCMAKE_PREFIX_PATH="$reference" -DTAV_HOST_PLATFORM=OFF \
        -DTAV_TESTS=OFF -DTAV_FUZZ=OFF -DTAV_WERROR=ON >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log"
        echo "device-build: $type: configuring FAILED"
        status=1
        continue
    fi
    # Every file is compiled afresh, so that a warning shows in this log
    # even where an earlier run built the object already.
    if ! cmake --build "$dir" -j "$jobs" --clean-first -- --no-print-directory \
        >"$dir/build.log" 2>&1; then
        grep -E -A3 'error|warning' "$dir/build.log" | head -60
        echo "device-build: $type: building FAILED"
        status=1
        continue
    fi
    # -Werror leaves no compiler warning standing; the linker's warnings
    # are not errors.
    if grep -q -i 'warning' "$dir/build.log"; then
        grep -i -A3 'warning' "$dir/build.log" | head -60
        echo "device-build: $type: warnings FAILED"
        status=1
    fi
    python3 bench/footprint/footprint.py --check-cxx-runtime "$dir" || status=1
    PYTHONPATH=tests/harness:tests/package PYTHONDONTWRITEBYTECODE=1 \
        python3 tests/package/device_libraries.py "$dir" || status=1
    echo "device-build: $type done ($(($(date +%s) - start)) s)"
done
[ "$status" -eq 0 ] || echo "device-build: FAILED"
exit "$status"
