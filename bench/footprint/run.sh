#!/bin/sh
# Footprint report: sizes, shared libraries and memory of every program.
set -eu
cd "$(dirname "$0")/../.."
scripts/install-deps.sh
exec python3 bench/footprint/footprint.py
