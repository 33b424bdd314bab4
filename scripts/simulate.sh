#!/bin/sh
# The device simulation: builds the tree and runs every program at work in
# private namespaces with real peers; prints an account and a summary.
set -eu
cd "$(dirname "$0")/.."
# --luci [--port N]: the web interface's status pages instead, for a person
# to look at (scripts/sim/luci.sh).
if [ "${1:-}" = --luci ]; then
    shift
    exec scripts/sim/luci.sh "$@"
fi
scripts/install-deps.sh simulation
scripts/build.sh
exec python3 scripts/simulate.py
