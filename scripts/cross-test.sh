#!/bin/sh
# Builds the programs and their unit tests for another processor and runs
# the unit tests under qemu-user (CMake's CMAKE_CROSSCOMPILING_EMULATOR):
#   armhf   32-bit little-endian ARM, as most current routers
#   s390x   big-endian, the byte order of MIPS routers
#   scripts/cross-test.sh [armhf|s390x ...]      (default: both)
# MinSizeRel (-Os), as the device's packages are built; no sanitizers, no
# fuzzing. Build trees: build/cross/<target>. Where the target has no
# Debian packages of the libraries, scripts/cross-deps.sh builds them once
# from Debian's sources (build/cross/<target>-deps). Any failure fails the
# run; a test that skips itself under the emulator says why, and the skips
# are listed. Installs nothing: scripts/install-deps.sh does.
set -eu
cd "$(dirname "$0")/.."

targets=${*:-armhf s390x}
jobs=${JOBS:-$(nproc)}
status=0
for target in $targets; do
    case $target in
    armhf) triplet=arm-linux-gnueabihf ;;
    s390x) triplet=s390x-linux-gnu ;;
    *)
        echo "cross-test: unknown target '$target' (armhf or s390x)" >&2
        exit 2
        ;;
    esac
    dir=build/cross/$target
    start=$(date +%s)
    prefix=""
    if ! PKG_CONFIG_LIBDIR=/usr/lib/$triplet/pkgconfig pkg-config --exists json-c libmosquitto libcjson ||
        [ ! -f /usr/lib/$triplet/libgtest.a ]; then
        scripts/cross-deps.sh "$target" || { status=1; continue; }
        prefix=$PWD/build/cross/$target-deps
    fi
    mkdir -p "$dir"
    if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$target.cmake" \
        -DTAV_CROSS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=MinSizeRel -DTAV_WERROR=ON \
        >"$dir/configure.log" 2>&1; then
        cat "$dir/configure.log"
        status=1
        continue
    fi
    if ! ninja -C "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
        echo "cross-test: $target build FAILED"
        grep -E -A3 'error|warning' "$dir/build.log" | head -60
        status=1
        continue
    fi
    built=$(($(date +%s) - start))
    echo "== unit tests under qemu-user ($target)"
    if ctest --test-dir "$dir" -L unit --no-tests=error -j "$jobs" --timeout 300 --output-on-failure \
        >"$dir/ctest.log" 2>&1; then
        grep -E 'tests passed' "$dir/ctest.log"
    else
        status=1
        grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^ +Start +[0-9]+: ' "$dir/ctest.log"
    fi
    # Each skip with its reason (the line after GoogleTest's "Skipped").
    awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
         skipped { print "skipped: " name ": " $0; skipped = 0 }
         /: Skipped$/ { skipped = 1 }' "$dir/Testing/Temporary/LastTest.log"
    echo "cross-test: $target built in $built s, tested in $(($(date +%s) - start - built)) s"
done
exit "$status"
