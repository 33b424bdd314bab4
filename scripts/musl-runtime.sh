#!/bin/sh
# A C++ runtime on musl for TARGET (x86_64 or armhf), so that what needs one
# (GoogleTest and the unit tests, the host stand-ins of platform/) runs on
# the device's C library too. Built from Debian's source packages, the
# version of Debian's own compiler, against musl; no glibc object and no
# stand-in for a glibc symbol:
#   unwinder     x86_64: LLVM's libunwind (llvm-toolchain-14, its libunwind/
#                only): GCC's libgcc_eh.a is built for glibc there (it
#                calls _dl_find_object, which musl lacks), and libgcc is
#                built only with a whole GCC; LLVM's unwinder builds alone
#                and speaks the same ABI.
#                armhf: GCC's own, the cross compiler's libgcc_eh.a, which
#                Debian's musl specs link: ARM's EHABI unwinder finds the
#                tables through __gnu_Unwind_Find_exidx, which musl has,
#                and steps through libstdc++'s __cxa_end_cleanup (LLVM's
#                stops there, so an exception that passes a destructor
#                would abort).
#   libstdc++    gcc-12's libstdc++-v3, configured for TARGET-linux-musl
#                (its os/generic settings), with its own headers.
#   GoogleTest   /usr/src/googletest, with the two above.
# and the compiler toolchain/bin/c++-libstdc++: g++ with those headers over
# musl's, linked with those libraries (run path set) and libgcc.
# Needs scripts/musl-deps.sh's toolchain (which calls this script).
#   scripts/musl-runtime.sh TARGET
# Built once into build/musl/TARGET/runtime, marked complete by its
# .complete file; the compiler is written afresh each time.
set -eu
cd "$(dirname "$0")/.."
root=$PWD

target=${1:?usage: scripts/musl-runtime.sh x86_64|armhf}
case $target in
x86_64)
    gnu=x86_64-linux-gnu
    musl=x86_64-linux-musl
    build_triplet=$musl # runs here: configure may run what it builds
    unwinder=llvm
    ;;
armhf)
    gnu=arm-linux-gnueabihf
    musl=arm-linux-musleabihf
    build_triplet=x86_64-linux-gnu
    unwinder=gcc
    ;;
*)
    echo "musl-runtime: unknown target '$target' (x86_64 or armhf)" >&2
    exit 2
    ;;
esac
top=$root/build/musl/$target
tc=$top/toolchain
rt=$top/runtime
src=$top/runtime-src
jobs=${JOBS:-$(nproc)}
[ -x "$tc/bin/cc" ] || {
    echo "musl-runtime: $tc/bin/cc missing (scripts/musl-deps.sh $target makes it)" >&2
    exit 1
}
gccver=$($gnu-g++ -dumpversion)
cxxinc=$rt/include/c++/$gccver
gccinc=$($gnu-gcc -print-file-name=include)

# The unwinder each C++ link names (-nodefaultlibs leaves out the libgcc
# line of the musl specs, and on x86_64 its libgcc_eh.a is glibc's).
if [ "$unwinder" = llvm ]; then
    unwind_lib=-lunwind
else
    unwind_lib=-lgcc_eh
fi
# compiler NAME HEADERS LIBRARIES: a g++ for musl with HEADERS ahead of
# musl's, linked through musl's start files with LIBRARIES, libc and
# libgcc (and nothing of glibc's: -nodefaultlibs).
compiler() {
    cat >"$tc/bin/$1" <<EOF
#!/bin/sh
# C++ for musl ($target), made by scripts/musl-runtime.sh.
inc="$2 -isystem /usr/include/$musl -isystem $gccinc -idirafter $tc/kernel"
for a in "\$@"; do
    case \$a in
    -c | -S | -E) exec $gnu-g++ -nostdinc "\$@" \$inc ;;
    esac
done
exec $gnu-g++ -nostdinc "\$@" \$inc -specs /usr/lib/$musl/musl-gcc.specs -Wl,--eh-frame-hdr \\
    -nodefaultlibs $3 -lc -lgcc
EOF
    chmod 755 "$tc/bin/$1"
}
# For libstdc++'s own build: its headers come from its build tree.
compiler c++-bare "" "-L$rt/lib $unwind_lib"
compiler c++-libstdc++ "-isystem $cxxinc -isystem $cxxinc/$musl -isystem $cxxinc/backward" \
    "-Wl,-rpath,$rt/lib -Wl,-rpath,$top/deps/lib -L$rt/lib -lstdc++ $unwind_lib -lm"
[ -f "$rt/.complete" ] && exit 0

echo "musl-runtime: building the C++ runtime and GoogleTest for musl ($target, once)" >&2
start=$(date +%s)
rm -rf "$rt" "$src"
mkdir -p "$src" "$rt/lib"
fail() {
    tail -30 "$1" >&2
    echo "musl-runtime: $2 FAILED (log: $1)" >&2
    exit 1
}
# The sources: Debian's packages of the compilers, downloaded only; of each
# upstream tree (named by its tarball) only the parts used here.
(cd "$src" && apt-get source -qq --download-only "gcc-$gccver" >sources.log 2>&1) ||
    fail "$src/sources.log" "apt-get source gcc-$gccver"
gcc_tar=$(cd "$src" && tar -tzf gcc-"$gccver"_*.orig.tar.gz | grep -- '-dfsg\.tar\.xz$' | head -n 1)
gcc_top=$(basename "$gcc_tar" -dfsg.tar.xz)
set --
for p in libstdc++-v3 libgcc include libiberty config config.guess config.sub config.rpath \
    config-ml.in install-sh ltmain.sh missing mkinstalldirs move-if-change compile depcomp \
    gcc/BASE-VER gcc/DATESTAMP; do
    set -- "$@" "$gcc_top/$p"
done
(cd "$src" && tar -xzf gcc-"$gccver"_*.orig.tar.gz "$gcc_tar" && tar -xJf "$gcc_tar" "$@") \
    >"$src/unpack.log" 2>&1 || fail "$src/unpack.log" "unpacking gcc-$gccver"
gcc_src=$src/$gcc_top

# LLVM's libunwind: its sources as its own CMake build lists them for Linux.
llvm_unwind() {
    (cd "$src" && apt-get source -qq --download-only llvm-toolchain-14 >>sources.log 2>&1) ||
        fail "$src/sources.log" "apt-get source llvm-toolchain-14"
    llvm_tar=$(cd "$src" && echo llvm-toolchain-14_*.orig.tar.xz)
    llvm_top=$(basename "$llvm_tar" .orig.tar.xz)
    (cd "$src" && tar -xJf "$llvm_tar" "$llvm_top/libunwind") >>"$src/unpack.log" 2>&1 ||
        fail "$src/unpack.log" "unpacking llvm-toolchain-14"
    unwind_src=$src/$llvm_top/libunwind
    mkdir -p "$src/unwind"
    for f in libunwind.cpp Unwind-EHABI.cpp UnwindLevel1.c UnwindLevel1-gcc-ext.c \
        Unwind-sjlj.c UnwindRegistersRestore.S UnwindRegistersSave.S; do
        case $f in
        *.cpp) cc="$tc/bin/c++-bare -std=c++17 -fno-exceptions -fno-rtti" ;;
        *) cc="$tc/bin/cc -std=c99" ;;
        esac
        $cc -c -O2 -fPIC -funwind-tables -D_LIBUNWIND_IS_NATIVE_ONLY -I"$unwind_src/include" \
            "$unwind_src/src/$f" -o "$src/unwind/$f.o" >>"$src/unwind.log" 2>&1 ||
            fail "$src/unwind.log" libunwind
    done
    "$tc/bin/cc" -shared -Wl,-soname,libunwind.so.1 -o "$rt/lib/libunwind.so.1" \
        "$src/unwind"/*.o >>"$src/unwind.log" 2>&1 || fail "$src/unwind.log" libunwind
    ln -s libunwind.so.1 "$rt/lib/libunwind.so"
}
[ "$unwinder" = gcc ] || llvm_unwind

# libstdc++ alone, outside a GCC build: gthr.h takes the thread model from
# ../libgcc/gthr-default.h, which a GCC build makes from gthr-posix.h.
mkdir -p "$src/b/libstdc++-v3" "$src/b/libgcc"
cp "$gcc_src/libgcc/gthr-posix.h" "$src/b/libgcc/gthr-default.h"
(cd "$src/b/libstdc++-v3" &&
    CC=$tc/bin/cc CXX=$tc/bin/c++-bare CFLAGS="-O2" CXXFLAGS="-O2" \
        "$gcc_src/libstdc++-v3/configure" --host="$musl" --build="$build_triplet" \
        --prefix="$rt" --with-gxx-include-dir="$cxxinc" --disable-multilib --disable-nls \
        --disable-libstdcxx-pch --disable-static --enable-clocale=generic &&
    make -j "$jobs" && make install) >"$src/libstdc++.log" 2>&1 ||
    fail "$src/libstdc++.log" libstdc++
grep -q 'define _GLIBCXX_HAS_GTHREADS 1' "$cxxinc/$musl/bits/c++config.h" ||
    fail "$src/libstdc++.log" "libstdc++ without threads"

# GoogleTest, static (the tests' own library).
{ CC=$tc/bin/cc CXX=$tc/bin/c++-libstdc++ cmake -S /usr/src/googletest -B "$src/googletest" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$rt" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DBUILD_SHARED_LIBS=OFF &&
    cmake --build "$src/googletest" -j "$jobs" && cmake --install "$src/googletest"; } \
    >"$src/googletest.log" 2>&1 || fail "$src/googletest.log" GoogleTest
rm -rf "$src"
touch "$rt/.complete"
echo "musl-runtime: $target runtime built in $(($(date +%s) - start)) s" >&2
