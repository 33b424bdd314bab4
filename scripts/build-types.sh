#!/bin/sh
# Compiles the whole tree (programs, host stand-ins, tests) with GCC and with
# clang in every CMake build type, warnings as errors: a warning that only an
# optimisation level, -DNDEBUG or the other compiler brings out fails here,
# not in a firmware builder's package build. Compiling is what the flags
# change, so only the objects are built, nothing is linked. GCC's
# RelWithDebInfo is the plain build (build/) and is not repeated.
#   scripts/build-types.sh [gcc|clang ...]      (default: both)
# Build trees: build/types/<compiler>-<build type>. Installs nothing:
# scripts/install-deps.sh does.
set -eu
cd "$(dirname "$0")/.."

compilers=${*:-gcc clang}
jobs=${JOBS:-$(nproc)}
status=0
for compiler in $compilers; do
    case $compiler in
    gcc) cc=gcc cxx=g++ types="Debug Release MinSizeRel" ;;
    clang) cc=clang cxx=clang++ types="Debug RelWithDebInfo Release MinSizeRel" ;;
    *)
        echo "build-types: unknown compiler '$compiler' (gcc or clang)" >&2
        exit 2
        ;;
    esac
    for type in $types; do
        dir=build/types/$compiler-$type
        mkdir -p "$dir"
        start=$(date +%s)
        if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
            -DCMAKE_BUILD_TYPE="$type" -DTAV_WERROR=ON >"$dir/configure.log" 2>&1; then
            cat "$dir/configure.log"
            status=1
            continue
        fi
        # shellcheck disable=SC2046 # one word per object file
        if ninja -C "$dir" -j "$jobs" -k 0 $(ninja -C "$dir" -t targets all |
            sed -n 's/^\([^:]*\.o\): .*/\1/p') >"$dir/build.log" 2>&1; then
            echo "build-types: $compiler $type ok ($(($(date +%s) - start)) s)"
        else
            echo "build-types: $compiler $type FAILED"
            grep -E -A3 'error|warning' "$dir/build.log" | head -60
            status=1
        fi
    done
done
exit "$status"
