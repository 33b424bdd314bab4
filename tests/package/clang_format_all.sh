#!/bin/sh
# Every C and C++ file of the tree follows the committed .clang-format.
set -eu
cd "$1"
files=$(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
# shellcheck disable=SC2086 # the list is split on purpose
clang-format --dry-run -Werror $files
echo "clang-format: $(echo "$files" | wc -w) files formatted"
