#!/bin/sh
# Runs every test: installs what is missing, builds plainly and with the
# sanitizers, and runs the whole suite in both builds. Any sanitizer report
# from any process (daemons and their children included) fails the run.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh tests
scripts/build.sh asan

# Everything the run starts carries this mark, so that its end can tell
# whether anything of the run is still running.
TAV_TEST_RUN="$$-$(date +%s)"
export TAV_TEST_RUN

jobs=$(nproc)
[ "$jobs" -lt 4 ] && jobs=4
status=0

# Before the suite: its system tests on OpenWrt's own bus run these programs.
echo "== every program against OpenWrt's own libraries (MinSizeRel, Release), warnings as errors"
scripts/device-build.sh || status=1

echo "== tests, plain build"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600 || status=1

echo "== tests, AddressSanitizer and UndefinedBehaviorSanitizer build"
# Reports go under the build tree, not /tmp: some tests give their programs
# a private /tmp.
reports="$PWD/build/asan/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0:exitcode=66"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1:exitcode=67"
export LSAN_OPTIONS="exitcode=68"
ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 900 || status=1
if [ -n "$(ls -A "$reports")" ]; then
    echo "== sanitizer reports"
    for f in "$reports"/*; do
        echo "--- $f"
        cat "$f"
    done
    status=1
fi
rm -rf "$reports"

echo "== fuzzing (libFuzzer, ASan+UBSan)"
scripts/fuzz.sh || status=1

echo "== every build type with GCC and clang, warnings as errors"
scripts/build-types.sh || status=1

echo "== cross builds (armhf, s390x), unit tests under qemu-user"
scripts/cross-test.sh || status=1

echo "== the programs on musl as the buildroot compiles them: x86-64 with all tests but one, armhf with the unit tests"
scripts/musl-test.sh || status=1

echo "== no program of the project left running"
python3 scripts/check-leftovers.py "$TAV_TEST_RUN" "$PWD/build" || status=1

if [ "$status" -eq 0 ]; then
    echo "all tests passed"
else
    echo "some tests FAILED"
fi
exit "$status"
