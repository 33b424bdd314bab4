#!/bin/sh
# Sourced by the device builds (scripts/device-build.sh, scripts/musl-test.sh):
# the flags with which OpenWrt's buildroot compiles a package, for CMake to
# take from the environment (CFLAGS, CXXFLAGS, LDFLAGS) on a fresh cache.
#   buildroot_env STAGING_INCLUDE...
# sets CFLAGS, CXXFLAGS and LDFLAGS: the target's optimisation flags, the
# hardening options (stack protector, fortify, full RELRO), and -I for each
# staging directory's headers, which thereby go ahead of CMake's -isystem:
# a header there is read as the package's own, with every warning.
# GCC's -fhonour-copts is left out: only OpenWrt's patched GCC knows it.
# shellcheck disable=SC2034 # read by the caller
buildroot_env() {
    CFLAGS="-Os -pipe -fno-caller-saves -fno-plt -fstack-protector-strong -D_FORTIFY_SOURCE=2"
    for include in "$@"; do
        CFLAGS="$CFLAGS -I$include"
    done
    CXXFLAGS=$CFLAGS
    LDFLAGS="-Wl,-z,now -Wl,-z,relro"
    export CFLAGS CXXFLAGS LDFLAGS
}
