#!/bin/sh
# Stand-in for the frequency script: where the SSID can be found.
echo "$(date +%s.%N) tavbss.sh $*" >> '@LOG@'
echo 2412
echo 5180
