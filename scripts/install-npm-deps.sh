#!/bin/sh
# Installs the npm packages the tests need into build/npm (nothing outside
# the tree), and the browser they drive. Idempotent and quiet when the
# pinned versions are there; offline once installed.
# - aedes, a second MQTT broker implementation, which speaks MQTT 3.1.1
#   only, for the agent's tests of its 3.1.1 path;
# - playwright-core (the library alone: it downloads no browser) and
#   Debian's chromium, for the browser test of the web interface's pages
#   (tests/luci/).
set -eu
cd "$(dirname "$0")/.."

AEDES_VERSION=1.2.0
PLAYWRIGHT_VERSION=1.65.1
dir=build/npm

version_of() {
    node -p "require('./$dir/node_modules/$1/package.json').version" 2>/dev/null || true
}

if ! command -v chromium >/dev/null 2>&1; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "install-npm-deps: chromium missing (run as root to install it)" >&2
        exit 1
    fi
    echo "install-npm-deps: installing chromium"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq --no-install-recommends chromium >/dev/null 2>&1 || {
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends chromium >/dev/null
    }
fi

wanted=""
[ "$(version_of aedes)" = "$AEDES_VERSION" ] || wanted="$wanted aedes@$AEDES_VERSION"
[ "$(version_of playwright-core)" = "$PLAYWRIGHT_VERSION" ] ||
    wanted="$wanted playwright-core@$PLAYWRIGHT_VERSION"
[ -z "$wanted" ] && exit 0

mkdir -p "$dir"
echo "install-npm-deps: installing$wanted into $dir"
# shellcheck disable=SC2086 # the list is split on purpose
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$dir" --no-audit --no-fund \
    --loglevel=error $wanted >/dev/null
