#!/bin/sh
# The simulated device's web interface for a person: builds the tree, then
# serves the status pages on 127.0.0.1 (--port N, default 8080) until
# Ctrl-C. See README.md, "The web interface's status pages".
set -eu
cd "$(dirname "$0")/../.."
scripts/install-deps.sh
scripts/build.sh
exec python3 scripts/sim/luci.py "$@"
