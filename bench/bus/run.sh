#!/bin/sh
# Host bus benchmark: small calls, bursts of reply frames and 256 KiB
# replies between two processes through a fresh ubusd, as rates and as the
# caller's processor time per operation (steadier on a busy machine), and
# the caller's heap in use before and after the large replies. Built against
# the host bus libraries of a build tree, run with its ubusd, on three cores
# (taskset) when available.
#   bench/bus/run.sh [BUILD_DIR]     (default build; scripts/build.sh makes it)
set -eu
cd "$(dirname "$0")/../.."
case ${1:-} in
-h | --help)
	echo "usage: bench/bus/run.sh [BUILD_DIR]   (default build)"
	exit 0
	;;
esac
build=${1:-build}
for lib in platform_ubus platform_ubox platform_ubus_wire; do
	[ -f "$build/lib/lib$lib.a" ] || {
		echo "bench/bus/run.sh: $build/lib/lib$lib.a missing: run scripts/build.sh" >&2
		exit 2
	}
done
out=$build/bench-bus
mkdir -p "$out"
c++ -O2 -std=c++17 -Wall -Wextra -Iplatform/include -o "$out/bench_calls" bench/bus/bench_calls.cpp \
	"$build/lib/libplatform_ubus.a" "$build/lib/libplatform_ubox.a" "$build/lib/libplatform_ubus_wire.a"
sock=$(mktemp -u /tmp/tav-bench-bus-XXXXXX)
if command -v taskset >/dev/null; then
	exec taskset -c 0-2 "$out/bench_calls" "$build/bin/ubusd" "$sock"
fi
exec "$out/bench_calls" "$build/bin/ubusd" "$sock"
