#!/bin/sh
# Installs the Debian packages that building and testing need. Idempotent and
# quiet when everything is already there.
set -eu

PACKAGES="build-essential cmake pkg-config git
libjson-c-dev libmosquitto-dev libcjson-dev
libgtest-dev googletest
mosquitto mosquitto-clients
python3 iproute2 util-linux kmod procps psmisc
clang libclang-rt-14-dev clang-format shellcheck valgrind
zlib1g-dev binutils ninja-build"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages:$missing (run as root to install them)" >&2
    exit 1
fi

echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
