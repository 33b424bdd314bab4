#!/bin/sh
# Installs the Debian packages that building and testing need. Idempotent and
# quiet when everything is already there.
set -eu

PACKAGES="build-essential cmake pkg-config git
libjson-c-dev libmosquitto-dev libcjson-dev
libgtest-dev googletest
mosquitto mosquitto-clients wpasupplicant
python3 iproute2 util-linux kmod procps psmisc
clang libclang-rt-14-dev clang-format shellcheck valgrind
zlib1g-dev binutils ninja-build
qemu-user
g++-arm-linux-gnueabihf libstdc++6:armhf
libjson-c-dev:armhf libmosquitto-dev:armhf libcjson-dev:armhf libgtest-dev:armhf
g++-s390x-linux-gnu dpkg-dev"

# The cross builds' libraries: Debian's multiarch packages. Those of s390x
# are tried, but their libc6:s390x may lag the host's libc6 by an update and
# then cannot be installed: scripts/cross-deps.sh builds them from Debian's
# sources instead (hence dpkg-dev and the deb-src entry below).
FOREIGN_ARCHS="armhf s390x"
TRY_PACKAGES="libjson-c-dev:s390x libmosquitto-dev:s390x libcjson-dev:s390x"
# shellcheck source=/dev/null # the machine's own
. /etc/os-release
SOURCES=/etc/apt/sources.list.d/tav-debian-src.sources

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing="$missing $p"
    fi
done

archs=""
for a in $FOREIGN_ARCHS; do
    dpkg --print-foreign-architectures | grep -qx "$a" || archs="$archs $a"
done
[ -f "$SOURCES" ] || archs="$archs src"

# A second MQTT broker for the agent's tests, from the npm registry (needs
# node and npm: Debian's nodejs and npm packages, or any node that brings
# its own npm).
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"

if [ -z "$missing$archs" ]; then
    exec "$(dirname "$0")/install-npm-deps.sh"
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages:$missing (run as root to install them)" >&2
    exit 1
fi

for a in $archs; do
    if [ "$a" = src ]; then
        # Source packages from the archive the binary ones come from,
        # checked with the same key.
        printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" \
            "Suites: $VERSION_CODENAME $VERSION_CODENAME-updates" "Components: main" \
            "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" >"$SOURCES"
    else
        dpkg --add-architecture "$a"
    fi
done
echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing >/dev/null
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $TRY_PACKAGES >/dev/null 2>&1 ||
    echo "install-deps: $TRY_PACKAGES cannot be installed; scripts/cross-deps.sh builds them"

"$(dirname "$0")/install-npm-deps.sh"
