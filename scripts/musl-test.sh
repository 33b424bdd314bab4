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
#           built on musl as their bus. Then the host build on musl (the plain
#           build's flags, warnings as errors), with the
#           C++ runtime of scripts/musl-runtime.sh: the host stand-ins of
#           platform/, the unit tests (also those that compare the stand-ins
#           with OpenWrt's musl libraries) and the system tests that need the
#           stand-ins (stand_ins below).
#   armhf   the device's own pair (arm-linux-musleabihf-gcc): the device
#           build, with the same checks of its libraries, and the agent run
#           under qemu-arm on musl's armhf dynamic linker; then the host
#           build with the runtime, and the unit tests under qemu-arm.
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

# The host build of $top: the host stand-ins with the C++ runtime, the
# plain build's type, no buildroot flags (they are the device build's).
host() {
    unset CFLAGS CXXFLAGS LDFLAGS
    build "$target host" "$top/host" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER="$top/toolchain/bin/c++-libstdc++" \
        -DCMAKE_PREFIX_PATH="$deps;$top/runtime" -DTAV_OPENWRT_REFERENCE="$openwrt" "$@"
}

# The system tests that need the host stand-ins' own settings (UCI_CONFIG_DIR,
# IWINFO_SIM_DIR: station_networks, tavstaroam, the init scripts' profiles,
# the simulation, the web pages with the simulated radio), which OpenWrt's
# libraries do not have, and the load tests: the host build runs them. Not
# on musl: load_leaks, whose memcheck cannot follow musl's allocator (musl's
# own calls to malloc, as in vasprintf, are not replaced, so valgrind
# reports their free as invalid).
stand_ins='^(station_networks_|roam_daemon_|package_init_scripts$|simulation_|load_|luci_)'
not_on_musl='^load_leaks$'

# luci_kit DIR: OpenWrt's rpcd and uhttpd on musl, for the web pages' tests
# of the build in DIR (their harness builds them into DIR/luci-kit when
# missing, with the host's compiler).
luci_kit() {
    rm -rf "$1/luci-kit"
    C_INCLUDE_PATH=$deps/include CC=$top/toolchain/bin/cc CMAKE_PREFIX_PATH=$deps \
        sh "${TAV_LUCI_KIT:-../shared/luci-kit}/build.sh" "$1/luci-kit" "$openwrt" \
        >"$1/luci-kit.log" 2>&1 || {
        tail -30 "$1/luci-kit.log"
        echo "musl-test: rpcd and uhttpd on musl: building FAILED"
        return 1
    }
}

# run_tests DIR NAME CTEST-ARGS...: runs those tests of the build in DIR,
# the log in DIR/ctest-NAME.log (blanks as dashes); prints the failures and
# each skip with its reason (the line after GoogleTest's "Skipped").
run_tests() {
    dir=$1
    name=$2
    shift 2
    log=$dir/ctest-$(echo "$name" | tr ' ' -).log
    echo "== $name on musl"
    ok=0
    if ctest --test-dir "$dir" --no-tests=error -j "$ctest_jobs" --timeout 600 \
        --output-on-failure "$@" >"$log" 2>&1; then
        grep -E 'tests passed' "$log"
    else
        grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^ +Start +[0-9]+: ' "$log"
        ok=1
    fi
    awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
         skipped { print "skipped: " name ": " $0; skipped = 0 }
         /: Skipped$/ { skipped = 1 }' "$dir/Testing/Temporary/LastTest.log"
    return "$ok"
}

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
            run_tests "$top/build" "system tests" -L system -E "$stand_ins|$not_on_musl" ||
                status=1
            echo "musl-test: x86_64 device build in $built s, tested in $(($(date +%s) - start - built)) s"
        else
            status=1
        fi
        start=$(date +%s)
        if host && luci_kit "$top/host"; then
            built=$(($(date +%s) - start))
            run_tests "$top/host" "unit tests" -L unit || status=1
            run_tests "$top/host" "system tests of the stand-ins" -L system -R "$stand_ins" \
                -E "$not_on_musl" || status=1
            echo "musl-test: x86_64 host build in $built s, tested in $(($(date +%s) - start - built)) s"
        else
            status=1
        fi
        ;;
    armhf)
        # The device's own pair: the programs.
        strip="arm-linux-gnueabihf-strip"
        arm="-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=arm"
        # shellcheck disable=SC2086 # two options
        if device -DTAV_TESTS=OFF $arm; then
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
        echo "musl-test: armhf device build in $(($(date +%s) - start)) s"
        # The host build with the runtime: its unit tests under qemu-arm.
        start=$(date +%s)
        # shellcheck disable=SC2086 # two options
        if host $arm -DCMAKE_CROSSCOMPILING_EMULATOR=qemu-arm; then
            built=$(($(date +%s) - start))
            run_tests "$top/host" "unit tests under qemu-arm" -L unit || status=1
            echo "musl-test: armhf host build in $built s, tested in $(($(date +%s) - start - built)) s"
        else
            status=1
        fi
        ;;
    *)
        echo "musl-test: unknown target '$target' (x86_64 or armhf)" >&2
        exit 2
        ;;
    esac
done
[ "$status" -eq 0 ] || echo "musl-test: FAILED"
exit "$status"
