#!/bin/sh
# Runs shellcheck over every shell script of the tree: scripts, launcher, init
# scripts, hotplug examples, CI and the test stand-ins kept as files.
set -eu
cd "$1"
files=$(git ls-files 2>/dev/null || find . -type f)
list=""
for f in $files; do
    [ -f "$f" ] || continue
    case "$f" in
    *.sh | .ci/run | openwrt/*/files/*.init | openwrt/*/files/hotplug.d/*/*) list="$list $f" ;;
    *)
        if head -c 64 "$f" 2>/dev/null | grep -q '^#!/bin/sh'; then
            list="$list $f"
        fi
        ;;
    esac
done
# shellcheck disable=SC2086 # the list is split on purpose
shellcheck -x $list
echo "shellcheck: $(echo "$list" | wc -w) scripts clean"
