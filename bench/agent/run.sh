#!/bin/sh
# Agent benchmark: end-to-end throughput and latency through a real broker,
# beside the bare fork/exec loop and a shell pipeline. Needs root (the agent
# runs in a private mount namespace with the worker at /usr/sbin/tavapi).
set -eu
cd "$(dirname "$0")/../.."
exec python3 bench/agent/bench.py "$@"
