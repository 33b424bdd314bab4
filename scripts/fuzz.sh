#!/bin/sh
# Builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer over the whole tree, then runs them: first every
# committed seed and regression input once through its target, then each
# target for a bounded time on a scratch copy of its seeds. Any crash, leak,
# time-out or sanitizer report fails the run; the input that caused it is
# kept under the build tree (findings/<target>/) to be committed as a
# regression case in tests/fuzz/regressions/<target>/.
#
# Environment: FUZZ_SECONDS, seconds of fuzzing per target (default 4);
# FUZZ_BUILD_DIR, the build tree (default build/fuzz).
# Installs nothing: scripts/install-deps.sh does.
set -eu
cd "$(dirname "$0")/.."

build=${FUZZ_BUILD_DIR:-build/fuzz}
seconds=${FUZZ_SECONDS:-4}
case $seconds in
'' | *[!0-9]* | 0)
    echo "fuzz: FUZZ_SECONDS must be a whole number of seconds above 0, not '$seconds'" >&2
    exit 2
    ;;
esac
targets="discovery worker_lines agent_messages eeprom_record station_profile uci blobmsg ubusd_frames"

for tool in clang clang++ cmake; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "fuzz: $tool is missing (scripts/install-deps.sh installs it)" >&2
        exit 1
    fi
done

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
flags="$flags -fno-omit-frame-pointer -g -O1"
# Stop-gap until the code is changed: clang warns where gcc does not.
# common/bus.cpp passes a format from its message table (-Wformat-security).
flags="$flags -Wno-error=format-security"

mkdir -p "$build"
# CMAKE_BUILD_TYPE None: the flags above and nothing else (no -DNDEBUG).
if ! cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=None -DTAV_FUZZ=ON -DTAV_TESTS=OFF -DTAV_WERROR=ON \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >"$build/configure.log" 2>&1; then
    cat "$build/configure.log"
    exit 1
fi
if ! cmake --build "$build" -j "$(nproc)" --target fuzz_targets -- --no-print-directory \
    >"$build/build.log" 2>&1; then
    grep -E 'error|Error' "$build/build.log" | head -50
    exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tav-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM

# Options of our own, whatever the caller exported for other runs.
export ASAN_OPTIONS="detect_leaks=1:malloc_context_size=30"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS=""

# Reports that must fail a run even if a process ended with status 0.
reported() {
    grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$1"
}

# Shows why a run failed and keeps its log and the inputs that made it fail.
failed() {
    target=$1
    log=$2
    kept="$build/findings/$target"
    mkdir -p "$kept"
    cp "$log" "$kept/log"
    echo "fuzz $target: FAILED"
    grep -E 'ERROR|runtime error|property does not hold|SUMMARY' "$log" | tail -12 | sed 's/^/    /'
    # A committed input: the last one started is the one that failed.
    last=$(sed -n 's/^Running: //p' "$log" | tail -1)
    [ -n "$last" ] && echo "    input: $last"
    for f in "$scratch/$target"/crash-* "$scratch/$target"/leak-* "$scratch/$target"/timeout-* \
        "$scratch/$target"/oom-*; do
        [ -f "$f" ] || continue
        cp "$f" "$kept/"
        echo "    input kept as $kept/$(basename "$f"): add it to tests/fuzz/regressions/$target/"
    done
    echo "    log: $kept/log"
}

status=0
for target in $targets; do
    bin="$build/fuzz/fuzz_$target"
    corpus="tests/fuzz/corpus/$target"
    regressions="tests/fuzz/regressions/$target"
    mkdir -p "$scratch/$target/corpus"
    log="$scratch/$target/log"
    if [ ! -x "$bin" ]; then
        echo "fuzz $target: FAILED (no $bin)"
        status=1
        continue
    fi

    # Every committed input once: seeds and regressions must pass.
    dirs=""
    for d in "$corpus" "$regressions"; do
        [ -d "$d" ] && dirs="$dirs $d"
    done
    inputs=0
    if [ -n "$dirs" ]; then
        # shellcheck disable=SC2086
        inputs=$(find $dirs -type f ! -name '.*' | wc -l)
    fi
    if [ "$inputs" -gt 0 ]; then
        # shellcheck disable=SC2086
        if ! find $dirs -type f ! -name '.*' -exec "$bin" -timeout=10 {} + >"$log" 2>&1 ||
            reported "$log"; then
            failed "$target" "$log"
            status=1
            continue
        fi
    fi

    # A bounded run on a scratch copy: the committed corpus never grows.
    if [ -d "$corpus" ]; then
        find "$corpus" -type f ! -name '.*' -exec cp {} "$scratch/$target/corpus/" \;
    fi
    seeds=$(find "$scratch/$target/corpus" -type f | wc -l)
    if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$scratch/$target/" "$scratch/$target/corpus" >"$log" 2>&1 ||
        reported "$log"; then
        failed "$target" "$log"
        status=1
        continue
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    grown=$(find "$scratch/$target/corpus" -type f | wc -l)
    echo "fuzz $target: ok, $inputs committed inputs, ${runs:-?} runs in ${seconds} s," \
        "corpus $seeds -> $grown"
done

if [ "$status" -eq 0 ]; then
    echo "fuzz: no findings"
else
    echo "fuzz: FAILED"
fi
exit "$status"
