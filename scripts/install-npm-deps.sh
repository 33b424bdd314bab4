#!/bin/sh
# Installs the npm packages the tests need into build/npm (nothing outside
# the tree): aedes, a second MQTT broker implementation, which speaks MQTT
# 3.1.1 only, for the agent's tests of its 3.1.1 path. Idempotent and quiet
# when the pinned version is there.
set -eu
cd "$(dirname "$0")/.."

AEDES_VERSION=1.2.0
dir=build/npm

installed=$(node -p "require('./$dir/node_modules/aedes/package.json').version" 2>/dev/null || true)
[ "$installed" = "$AEDES_VERSION" ] && exit 0

mkdir -p "$dir"
echo "install-npm-deps: installing aedes $AEDES_VERSION into $dir"
npm install --prefix "$dir" --no-audit --no-fund --loglevel=error "aedes@$AEDES_VERSION" >/dev/null
