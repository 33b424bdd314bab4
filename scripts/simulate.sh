#!/bin/sh
# The device simulation: builds the tree and runs every program at work in
# private namespaces with real peers; prints an account and a summary.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh simulation
scripts/build.sh
exec python3 scripts/simulate.py
