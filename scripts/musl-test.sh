#!/bin/sh
# The programs on the device's C library, musl (Debian's), compiled as
# OpenWrt's buildroot compiles a package (scripts/buildroot-flags.sh: the
# target's flags, fortify, full RELRO, and the staging directory's headers
# in CFLAGS ahead of CMake's own), warnings as errors:
#   x86_64  the device build (against OpenWrt's libraries built on musl,
#           MinSizeRel) with the checks of scripts/device-build.sh (no
#           libstdc++, each program's libraries as its package names them),
#           and the helpers of the tests that drive the programs; then those
#           system tests on these programs, with OpenWrt's own ubusd and ubus
#           built on musl as their bus. Not run: the unit tests (GoogleTest
#           needs a C++ runtime, and none is built for musl) and the system
#           tests that need the host stand-ins (host_only below), which are
#           C++ with libstdc++ too.
#   armhf   the device's own pair (arm-linux-musleabihf-gcc): the device
#           build, with the same checks of its libraries, and the agent run
#           under qemu-arm on musl's armhf dynamic linker.
# Prints the stripped sizes of the programs. Libraries and toolchain:
# scripts/musl-deps.sh (built once). Build trees: build/musl/<target>/.
#   scripts/musl-test.sh [x86_64] [armhf]      (default: both)
set -eu
cd "$(dirname "$0")/.."
# shellcheck source=scripts/buildroot-flags.sh
. scripts/buildroot-flags.sh
jobs=${JOBS:-$(nproc)}
ctest_jobs=$jobs
[ "$ctest_jobs" -lt 4 ] && ctest_jobs=4
targets=${*:-x86_64 armhf}
status=0

# build NAME DIR CMAKE-ARGS...: configures DIR afresh (the flags of the
# environment are read on a fresh cache only) and builds every file (so
# that each warning shows); fails on a warning.
build() {
    name=$1
    dir=$2
    shift 2
    mkdir -p "$dir"
    rm -f "$dir/CMakeCache.txt"
    if ! PKG_CONFIG_LIBDIR=$deps/lib/pkgconfig PKG_CONFIG_PATH="" cmake -S . -B "$dir" \
        -DCMAKE_C_COMPILER="$top/toolchain/bin/cc" -DCMAKE_CXX_COMPILER="$top/toolchain/bin/c++" \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DTAV_WERROR=ON -DTAV_FUZZ=OFF "$@" \
        >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log"
        echo "musl-test: $name: configuring FAILED"
        return 1
    fi
    if ! cmake --build "$dir" -j "$jobs" --clean-first -- --no-print-directory \
        >"$dir/build.log" 2>&1; then
        grep -E -A3 'error|warning' "$dir/build.log" | head -60
        echo "musl-test: $name: building FAILED"
        return 1
    fi
    if grep -q -i 'warning' "$dir/build.log"; then
        grep -i -A3 'warning' "$dir/build.log" | head -60
        echo "musl-test: $name: warnings FAILED"
        return 1
    fi
}

# The device build of $top: against OpenWrt's libraries, with the
# staging headers, checked as scripts/device-build.sh checks its builds,
# then the C library of each program, and the sizes.
device() {
    dir=$top/build
    # OpenWrt's staging directory holds all the libraries' headers: both
    # prefixes here.
    buildroot_env "$openwrt/include" "$deps/include"
    build "$target" "$dir" -DTAV_HOST_PLATFORM=OFF -DCMAKE_PREFIX_PATH="$openwrt;$deps" "$@" ||
        return 1
    ok=0
    if [ "$target" = x86_64 ]; then
        python3 bench/footprint/footprint.py --check-cxx-runtime "$dir" || ok=1
    fi
    PYTHONPATH=tests/harness:tests/package PYTHONDONTWRITEBYTECODE=1 \
        python3 tests/package/device_libraries.py "$dir" || ok=1
    for p in "$dir"/bin/*; do
        interp=$(readelf -l "$p" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
        case $interp in
        /lib/ld-musl-*) ;;
        *)
            echo "musl-test: $p: interpreter '$interp', not musl's FAILED"
            ok=1
            ;;
        esac
    done
    printf 'musl-test: %s stripped sizes (MinSizeRel):' "$target"
    for p in "$dir"/bin/*; do
        "$strip" -o "$dir/stripped" "$p"
        printf ' %s %s' "$(basename "$p")" "$(stat -c %s "$dir/stripped")"
    done
    rm -f "$dir/stripped"
    echo
    return "$ok"
}

# The system tests that need the host stand-ins' own settings (UCI_CONFIG_DIR,
# IWINFO_SIM_DIR: station_networks, tavstaroam, the init scripts' profiles,
# the simulation), which OpenWrt's libraries do not have; the load tests,
# which measure what the plain build measures; and the web pages, whose rpcd
# needs crypt(), which Debian's musl leaves out.
host_only='^(station_networks_|roam_daemon_|package_init_scripts$|simulation_|load_|luci_)'

for target in $targets; do
    start=$(date +%s)
    top=$(scripts/musl-deps.sh "$target") || {
        status=1
        continue
    }
    deps=$top/deps
    openwrt=$top/openwrt
    case $target in
    x86_64)
        # The programs with the helpers of the tests that drive them (no unit
        # tests); their bus is OpenWrt's ubusd and ubus on musl.
        strip="strip"
        if device -DTAV_UNIT_TESTS=OFF -DTAV_OPENWRT_REFERENCE="$openwrt"; then
            built=$(($(date +%s) - start))
            echo "== system tests on musl"
            if ctest --test-dir "$top/build" -L system -E "$host_only" --no-tests=error \
                -j "$ctest_jobs" --timeout 600 --output-on-failure >"$top/build/ctest.log" 2>&1; then
                grep -E 'tests passed' "$top/build/ctest.log"
            else
                status=1
                grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^ +Start +[0-9]+: ' "$top/build/ctest.log"
            fi
            echo "musl-test: x86_64 built in $built s, tested in $(($(date +%s) - start - built)) s"
        else
            status=1
        fi
        ;;
    armhf)
        # The device's own pair: the programs only.
        strip=arm-linux-gnueabihf-strip
        if device -DTAV_TESTS=OFF -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=arm; then
            # Under qemu-arm, musl's armhf dynamic linker loads each library
            # the agent needs and the agent runs.
            version=$(qemu-arm "$top/build/bin/tavac" -v 2>&1) || true
            case $version in
            *"tavac 1.0") echo "musl-test: armhf tavac under qemu-arm: $version" ;;
            *)
                echo "musl-test: armhf tavac under qemu-arm: '$version' FAILED"
                status=1
                ;;
            esac
        else
            status=1
        fi
        echo "musl-test: armhf built in $(($(date +%s) - start)) s"
        ;;
    *)
        echo "musl-test: unknown target '$target' (x86_64 or armhf)" >&2
        exit 2
        ;;
    esac
done
[ "$status" -eq 0 ] || echo "musl-test: FAILED"
exit "$status"
