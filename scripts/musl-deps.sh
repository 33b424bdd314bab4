#!/bin/sh
# Makes what the musl builds need for TARGET (x86_64 or armhf), the device's
# own C library with Debian's musl (musl, musl-dev, musl-tools; musl-dev:armhf
# for armhf, whose arm-linux-musleabihf-gcc wraps Debian's cross GCC):
#
#   toolchain   bin/cc and bin/c++, compilers that build against musl.
#               C: Debian's musl-gcc specs, plus --eh-frame-hdr (which those
#               specs leave out, so that unwinding finds no table) and the
#               kernel's headers after musl's (musl ships none: linux/i2c-dev.h).
#               C++: g++ with libstdc++'s headers over musl's, where
#               bits/os_defines.h is cmake/musl-overlay's and bits/c++config.h
#               and bits/c++locale.h Debian's with what only glibc has
#               taken out or renamed; linked by the C
#               driver, so with no libstdc++ at all: the programs need none,
#               and a program that did would fail to link here.
#               Every link gets the run path of the prefixes below.
#   deps        json-c, libmosquitto (without TLS, which the tests do not
#               need) and cJSON from Debian's source packages (apt-get source,
#               as scripts/cross-deps.sh), shared, as the device has them;
#               x86_64: libxcrypt too, for OpenWrt's rpcd.
#   openwrt     OpenWrt's libraries from ../shared/openwrt-libs (its
#               build.sh, with the compiler and json-c above).
#   runtime     a C++ runtime on musl, and its compiler
#               toolchain/bin/c++-libstdc++ (scripts/musl-runtime.sh).
#
#   scripts/musl-deps.sh TARGET      prints build/musl/TARGET
# Built once: deps is marked complete by its .complete file, openwrt by
# build.sh's record of the revisions; the toolchain is written afresh each
# time (a few small files). After a change of the toolchain, remove
# build/musl to build the libraries again.
set -eu
cd "$(dirname "$0")/.."
root=$PWD

target=${1:?usage: scripts/musl-deps.sh x86_64|armhf}
case $target in
x86_64)
    gnu=x86_64-linux-gnu
    musl=x86_64-linux-musl
    cxxinc=/usr/include/c++/12
    cxxarch=/usr/include/$gnu/c++/12
    asm=/usr/include/$gnu/asm
    kernel=/usr/include
    ;;
armhf)
    gnu=arm-linux-gnueabihf
    musl=arm-linux-musleabihf
    cxxinc=/usr/$gnu/include/c++/12
    cxxarch=$cxxinc/$gnu
    asm=/usr/$gnu/include/asm
    kernel=/usr/$gnu/include
    ;;
*)
    echo "musl-deps: unknown target '$target' (x86_64 or armhf)" >&2
    exit 2
    ;;
esac
specs=/usr/lib/$musl/musl-gcc.specs
for f in "$specs" "/usr/include/$musl/stdio.h" "$cxxarch/bits/c++config.h" "$kernel/linux/i2c-dev.h"; do
    [ -e "$f" ] || {
        echo "musl-deps: $f missing (scripts/install-deps.sh installs musl-dev, musl-tools)" >&2
        exit 1
    }
done
top=$root/build/musl/$target
tc=$top/toolchain
deps=$top/deps
openwrt=$top/openwrt
jobs=${JOBS:-$(nproc)}

# --- toolchain
rm -rf "$tc"
mkdir -p "$tc/bin" "$tc/include/bits" "$tc/kernel"
cp cmake/musl-overlay/bits/os_defines.h "$tc/include/bits/"
# glibc-only features: their functions or headers do not exist in musl.
sed -E -e '/define _GLIBCXX_(HAVE___CXA_THREAD_ATEXIT_IMPL|HAVE_SYS_SDT_H|HAVE_EXECINFO_H|HAVE_XLOCALE_H|HAVE_GETS|HAVE_STACKTRACE|USE_PTHREAD_(COND_CLOCKWAIT|MUTEX_CLOCKLOCK|RWLOCK_CLOCKLOCK)|HAVE_FINITE[FL]?|HAVE_ISINF[FL]?|HAVE_ISNAN[FL]?|HAVE_OBSOLETE_IS(INF|NAN)|HAVE_SINCOS[FL]?|HAVE_MEMALIGN|HAVE_SECURE_GETENV|HAVE_LINK_H)( |$)/d' \
    "$cxxarch/bits/c++config.h" >"$tc/include/bits/c++config.h"
# The C library's locale type by its POSIX name (glibc's own: __locale_t).
sed -e 's/\b__locale_t\b/locale_t/g' "$cxxarch/bits/c++locale.h" >"$tc/include/bits/c++locale.h"
for d in linux asm-generic mtd; do
    [ -d "$kernel/$d" ] && ln -s "$kernel/$d" "$tc/kernel/$d"
done
ln -s "$asm" "$tc/kernel/asm"
gccinc=$($gnu-gcc -print-file-name=include)
link="-specs $specs -Wl,--eh-frame-hdr -Wl,-rpath,$deps/lib"
cat >"$tc/bin/cc" <<EOF
#!/bin/sh
# C for musl ($target), made by scripts/musl-deps.sh.
exec $gnu-gcc "\$@" $link -idirafter $tc/kernel
EOF
cat >"$tc/bin/c++" <<EOF
#!/bin/sh
# C++ for musl ($target), made by scripts/musl-deps.sh: libstdc++'s headers
# over musl's; linked by the C driver, so without libstdc++.
for a in "\$@"; do
    case \$a in
    -c | -S | -E)
        exec $gnu-g++ -nostdinc -isystem $tc/include -isystem $cxxinc -isystem $cxxarch \\
            -isystem $cxxinc/backward "\$@" -idirafter /usr/include/$musl -idirafter $gccinc \\
            -idirafter $tc/kernel
        ;;
    esac
done
exec $gnu-gcc "\$@" $link
EOF
chmod 755 "$tc/bin/cc" "$tc/bin/c++"

# --- deps
# shellcheck source=scripts/debian-libs.sh
. "$root/scripts/debian-libs.sh"
src=$top/src
if [ ! -f "$deps/.complete" ]; then
    echo "musl-deps: building json-c, libmosquitto and cJSON for musl ($target, once)" >&2
    start=$(date +%s)
    rm -rf "$src" "$deps"
    mkdir -p "$src"
    build() {
        name=$1
        dir=$2
        shift 2
        mkdir -p "$src/$name-build"
        if ! { CC=$tc/bin/cc CXX=$tc/bin/c++ cmake -S "$dir" -B "$src/$name-build" \
            -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX="$deps" \
            -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=ON "$@" &&
            cmake --build "$src/$name-build" -j "$jobs" &&
            cmake --install "$src/$name-build"; } >"$src/$name.log" 2>&1; then
            tail -30 "$src/$name.log" >&2
            echo "musl-deps: $name FAILED (log: $src/$name.log)" >&2
            exit 1
        fi
    }
    debian_libs "$src" OFF musl-deps
    touch "$deps/.complete"
    echo "musl-deps: $target libraries built in $(($(date +%s) - start)) s" >&2
fi

# --- x86_64: libcrypt for OpenWrt's rpcd (the web pages' tests), which
# calls crypt(): Debian's musl leaves musl's own out (Debian #947193), so
# libxcrypt from Debian's source package (autotools: its tarball has no
# configure script).
if [ "$target" = x86_64 ] && [ ! -f "$deps/lib/libcrypt.so" ]; then
    start=$(date +%s)
    rm -rf "$src/xcrypt"
    mkdir -p "$src/xcrypt"
    if ! (cd "$src/xcrypt" && apt-get source -qq --only-source libxcrypt &&
        cd libxcrypt-[0-9]* && ./autogen.sh && mkdir build && cd build &&
        CC=$tc/bin/cc ../configure --host=$musl --prefix="$deps" --disable-static \
            --disable-werror --enable-hashes=strong,glibc --enable-obsolete-api=no &&
        make -j "$jobs" && make install) >"$src/xcrypt.log" 2>&1; then
        tail -30 "$src/xcrypt.log" >&2
        echo "musl-deps: libxcrypt FAILED (log: $src/xcrypt.log)" >&2
        exit 1
    fi
    rm -rf "$src/xcrypt"
    echo "musl-deps: libxcrypt built in $(($(date +%s) - start)) s" >&2
fi

# --- OpenWrt's libraries, with the compiler and json-c above (never the
# host's: CMake and pkg-config look in deps only). build.sh does nothing
# when the prefix holds the same revisions already.
CC=$tc/bin/cc CXX=$tc/bin/c++ CMAKE_PREFIX_PATH=$deps PKG_CONFIG_LIBDIR=$deps/lib/pkgconfig \
    PKG_CONFIG_PATH="" bash "${TAV_OPENWRT_LIBS:-../shared/openwrt-libs}/build.sh" "$openwrt" >&2
# build.sh gives its binaries the run path of its own prefix only: json-c's
# shared library there too (a link, the library alone: no header joins
# OpenWrt's).
ln -sf "$deps/lib/libjson-c.so.5" "$openwrt/lib/"
# The same for rpcd's libcrypt (the kit's build.sh installs with that run
# path only).
[ -f "$deps/lib/libcrypt.so.2" ] && ln -sf "$deps/lib/libcrypt.so.2" "$openwrt/lib/"

# --- the C++ runtime (what the unit tests and the host stand-ins run on)
# and its compiler, toolchain/bin/c++-libstdc++.
"$root/scripts/musl-runtime.sh" "$target" >&2
echo "$top"
