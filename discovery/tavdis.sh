#!/bin/sh
# Starts the discovery daemon for this device's role:
#   tavdis.sh ROLE INTERFACE PORT PROTOCOL [TAVDIS-OPTION...]
# The controller roles "ap-iac" and "sta-iac" answer for the controller with
# its service port and protocol; every other role looks for the controller
# and needs neither. Arguments after the fourth go to tavdis as they are
# (the init script adds -f, to keep the daemon under procd). tavdis is found
# through PATH.

role=$1 ifname=$2 port=$3 proto=$4
if [ $# -gt 4 ]; then
	shift 4
else
	set --
fi

case "$role" in
ap-iac | sta-iac)
	exec tavdis -i "$ifname" -p "$port" -P "$proto" "$@"
	;;
*)
	exec tavdis -i "$ifname" -c "$@"
	;;
esac
