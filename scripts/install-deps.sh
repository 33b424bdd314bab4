#!/bin/sh
# Installs the Debian packages that building and testing need. Idempotent and
# quiet when everything is already there.
#   scripts/install-deps.sh simulation   what the build and scripts/simulate.sh need
#   scripts/install-deps.sh              that and what the tests add (scripts/test.sh):
#                                        sanitizers, clang, static checks, valgrind,
#                                        the cross toolchains with qemu, and aedes from npm
set -eu

case "${1:-tests}" in
simulation) for_tests=false ;;
tests) for_tests=true ;;
*)
    echo "usage: $0 [simulation|tests]" >&2
    exit 2
    ;;
esac

# The build (the programs, OpenWrt's libraries, the tests' helpers such as the
# EEPROM emulator, which the simulation uses too) and the simulation's peers:
# mosquitto and its clients, network and mount namespaces.
SIM_PACKAGES="build-essential cmake pkg-config
libjson-c-dev libmosquitto-dev libcjson-dev
libgtest-dev googletest
mosquitto mosquitto-clients
python3 iproute2 util-linux"

TEST_PACKAGES="git wpasupplicant kmod procps psmisc
clang libclang-rt-14-dev clang-format shellcheck valgrind
zlib1g-dev binutils ninja-build
qemu-user
g++-arm-linux-gnueabihf libstdc++6:armhf
libjson-c-dev:armhf libmosquitto-dev:armhf libcjson-dev:armhf libgtest-dev:armhf
g++-s390x-linux-gnu dpkg-dev
musl musl-dev musl-tools musl:armhf musl-dev:armhf
autoconf automake libtool"

# The cross builds' libraries: Debian's multiarch packages. Those of s390x
# are tried, but their libc6:s390x may lag the host's libc6 by an update and
# then cannot be installed: scripts/cross-deps.sh builds them from Debian's
# sources instead (hence dpkg-dev and the deb-src entry below).
if $for_tests; then
    PACKAGES="$SIM_PACKAGES $TEST_PACKAGES"
    FOREIGN_ARCHS="armhf s390x"
    TRY_PACKAGES="libjson-c-dev:s390x libmosquitto-dev:s390x libcjson-dev:s390x"
else
    PACKAGES=$SIM_PACKAGES
    FOREIGN_ARCHS=""
    TRY_PACKAGES=""
fi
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
$for_tests && [ ! -f "$SOURCES" ] && archs="$archs src"

# Then the npm packages of the tests (install-npm-deps.sh), or nothing.
after=true
if $for_tests; then
    after="$(dirname "$0")/install-npm-deps.sh"
    # A second MQTT broker for the agent's tests, from the npm registry
    # (needs node and npm: Debian's nodejs and npm packages, or any node
    # that brings its own npm).
    command -v node >/dev/null 2>&1 || missing="$missing nodejs"
    command -v npm >/dev/null 2>&1 || missing="$missing npm"
fi

if [ -z "$missing$archs" ]; then
    exec "$after"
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
if [ -n "$TRY_PACKAGES" ]; then
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $TRY_PACKAGES >/dev/null 2>&1 ||
        echo "install-deps: $TRY_PACKAGES cannot be installed; scripts/cross-deps.sh builds them"
fi

exec "$after"
