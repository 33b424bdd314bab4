#!/bin/sh
# Agent benchmark: end-to-end throughput, latency, CPU and memory through a
# real broker, closed loops and a burst, beside the bare spawn loop and a
# shell pipeline. Needs root (the agent runs in a private mount namespace
# with the worker at /usr/sbin/tavapi). Options: bench/agent/run.sh --help;
# before and after in one run: bench/agent/run.sh --compare REV.
set -eu
cd "$(dirname "$0")/../.."
exec python3 bench/agent/bench.py "$@"
