#!/bin/sh
# Discovery message benchmark: datagrams per second through check_message
# and the record reader on one core, for requests, valid announcements and
# garbage, as a ratio to a plain CRC-32 over the same bytes.
#   bench/discovery/run.sh [OUTPUT_DIR]     (default build/bench-discovery)
set -eu
cd "$(dirname "$0")/../.."
usage="usage: bench/discovery/run.sh [OUTPUT_DIR]   (default build/bench-discovery; a relative
       OUTPUT_DIR is taken from the top of the checkout)"
case ${1:-} in
-h | --help)
	echo "$usage"
	exit 0
	;;
-*)
	echo "bench/discovery/run.sh: unknown option '$1'" >&2
	echo "$usage" >&2
	exit 2
	;;
esac
if [ $# -gt 1 ]; then
	echo "$usage" >&2
	exit 2
fi
out=${1:-build/bench-discovery}
mkdir -p "$out"
# shellcheck disable=SC2046 # pkg-config gives several words on purpose
c++ -O2 -std=c++17 -fno-exceptions -fno-rtti -Wall -Wextra -Idiscovery -Icommon \
	-o "$out/bench_discovery" bench/discovery/bench_messages.cpp \
	discovery/b64.cpp common/crc32.cpp discovery/message.cpp discovery/record.cpp \
	$(pkg-config --cflags --libs json-c) -lz
if command -v taskset >/dev/null; then
	exec taskset -c 0 "$out/bench_discovery"
fi
exec "$out/bench_discovery"
