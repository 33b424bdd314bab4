# Shared part of the cross toolchain files (toolchain-<target>.cmake): the
# target sets TAV_CROSS_TRIPLET (Debian's name of the cross compiler),
# TAV_CROSS_QEMU (the qemu-user program that runs its binaries) and, when
# the target's C library is not installed as a multiarch package,
# TAV_CROSS_RUNTIME (the directory that holds the cross compiler's own).
#
# Libraries come from Debian's multiarch packages (/usr/lib/<triplet>) or,
# where the target has none, from a prefix built from Debian's sources
# (scripts/cross-deps.sh): -DTAV_CROSS_PREFIX=<dir>, searched first.
#
# Tests run under CMAKE_CROSSCOMPILING_EMULATOR, qemu-user; with
# TAV_CROSS_RUNTIME as its library prefix (-L), where the target's dynamic
# linker and C library are then both taken from. Never a prefix beside the
# multiarch C library: the prefix's dynamic linker would load the other
# build's libc.so.6 through the host's cache, and every forked child
# crashes. Tests that start other programs of the build start them through
# the same emulator (TAV_EMULATOR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TAV_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAV_CROSS_TRIPLET}-g++)
if(TAV_CROSS_RUNTIME)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TAV_CROSS_QEMU} -L ${TAV_CROSS_RUNTIME})
else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TAV_CROSS_QEMU})
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${TAV_CROSS_TRIPLET})

set(_pkgconfig /usr/lib/${TAV_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
if(TAV_CROSS_PREFIX)
    list(PREPEND CMAKE_PREFIX_PATH ${TAV_CROSS_PREFIX})
    set(_pkgconfig ${TAV_CROSS_PREFIX}/lib/pkgconfig:${_pkgconfig})
endif()
# Never the host's .pc files: they name x86-64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${_pkgconfig})
set(ENV{PKG_CONFIG_PATH} "")
# Programs (python, the test tools) are the host's; libraries and headers
# the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
