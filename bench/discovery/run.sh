#!/bin/sh
# Discovery message benchmark: datagrams per second through check_message
# and the record reader on one core, for requests, valid announcements and
# garbage, as a ratio to a plain CRC-32 over the same bytes.
#   bench/discovery/run.sh [OUTPUT_DIR]     (default build/bench-discovery)
set -eu
cd "$(dirname "$0")/../.."
out=${1:-build/bench-discovery}
mkdir -p "$out"
# shellcheck disable=SC2046 # pkg-config gives several words on purpose
c++ -O2 -std=c++17 -fno-exceptions -fno-rtti -Wall -Wextra -Idiscovery \
	-o "$out/bench_discovery" bench/discovery/bench_messages.cpp \
	discovery/b64.cpp discovery/crc32.cpp discovery/message.cpp discovery/record.cpp \
	$(pkg-config --cflags --libs json-c) -lz
if command -v taskset >/dev/null; then
	exec taskset -c 0 "$out/bench_discovery"
fi
exec "$out/bench_discovery"
