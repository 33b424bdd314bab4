#!/bin/sh
# Builds, once, the libraries that a cross build needs where Debian's
# packages of them cannot be installed for the target (s390x: their
# libc6:s390x may lag the host's libc6): json-c, libmosquitto (without TLS,
# which the tests do not need) and cJSON from Debian's own source packages
# (apt-get source; scripts/install-deps.sh adds the deb-src entry, checked
# with the archive's key), and GoogleTest from /usr/src/googletest. Static
# libraries, so that the emulator needs only the cross compiler's runtime.
#   scripts/cross-deps.sh TARGET      (armhf or s390x)
# Prefix: build/cross/TARGET-deps, marked complete by its .complete file;
# sources and build trees: build/cross/TARGET-src.
set -eu
cd "$(dirname "$0")/.."
root=$PWD

target=${1:?usage: scripts/cross-deps.sh armhf|s390x}
toolchain=$root/cmake/toolchain-$target.cmake
[ -f "$toolchain" ] || { echo "cross-deps: no toolchain file for '$target'" >&2; exit 2; }
prefix=$root/build/cross/$target-deps
[ -f "$prefix/.complete" ] && exit 0
src=$root/build/cross/$target-src
jobs=${JOBS:-$(nproc)}

echo "cross-deps: building json-c, libmosquitto, cJSON and GoogleTest for $target (once)"
start=$(date +%s)
rm -rf "$src" "$prefix"
mkdir -p "$src"

# shellcheck source=scripts/debian-libs.sh
. "$root/scripts/debian-libs.sh"

# name, source directory, CMake options
build() {
    name=$1
    dir=$2
    shift 2
    mkdir -p "$src/$name-build"
    if ! { cmake -S "$dir" -B "$src/$name-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@" &&
        cmake --build "$src/$name-build" -j "$jobs" &&
        cmake --install "$src/$name-build"; } >"$src/$name.log" 2>&1; then
        tail -30 "$src/$name.log"
        echo "cross-deps: $name FAILED (log: $src/$name.log)" >&2
        exit 1
    fi
}

debian_libs "$src" ON cross-deps
build googletest /usr/src/googletest -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
# Static only: the programs must not find a shared copy that the emulator
# could not load.
rm -f "$prefix"/lib/*.so "$prefix"/lib/*.so.*
# libmosquitto names its static library apart; its .pc file says -lmosquitto.
mv "$prefix/lib/libmosquitto_static.a" "$prefix/lib/libmosquitto.a"
touch "$prefix/.complete"
echo "cross-deps: $target libraries built in $(($(date +%s) - start)) s"
