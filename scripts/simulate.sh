#!/bin/sh
# The device simulation: builds the tree and shows the programs at work.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
echo "Built programs and host tools:"
ls -1 build/bin
