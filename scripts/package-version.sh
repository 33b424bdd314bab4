#!/bin/sh
# Prints the OpenWrt package's version of a revision of this tree (default
# HEAD) as two words, PKG_VERSION and PKG_RELEASE:
#   PKG_VERSION  the first line of the tree's VERSION file, the programs'
#                release version;
#   PKG_RELEASE  1 plus the number of commits since VERSION last changed
#                that changed what the package is built from (the sources
#                that its Build/Prepare copies, and openwrt/tav itself).
# So every change of the package gives a higher release, and a new VERSION
# starts again at 1. The count needs the whole history: a shallow clone
# (or no git checkout at all) is refused rather than given a release that
# may be lower than one already shipped.
#   scripts/package-version.sh [REVISION]
set -eu
cd "$(dirname "$0")/.."
rev=${1:-HEAD}
# What the package is built from: keep in step with TAV_SOURCES of
# openwrt/tav/Makefile.
inputs="VERSION CMakeLists.txt cmake common roaming agent discovery devinfo openwrt/tav"
fail() {
    echo "package-version: $*" >&2
    exit 1
}
git rev-parse --git-dir >/dev/null 2>&1 || fail "$PWD is not a git checkout"
[ "$(git rev-parse --is-shallow-repository)" = false ] ||
    fail "a shallow clone: the release counts commits and needs the whole history (git fetch --unshallow)"
commit=$(git rev-parse --verify -q "$rev^{commit}") || fail "no revision $rev"
version=$(git show "$commit:VERSION" 2>/dev/null | head -n 1) || fail "$rev has no VERSION file"
[ -n "$version" ] || fail "$rev has an empty VERSION file"
since=$(git log -1 --format=%H "$commit" -- VERSION)
# shellcheck disable=SC2086 # the list is split on purpose
count=$(git rev-list --count "$since..$commit" -- $inputs)
echo "$version $((count + 1))"
