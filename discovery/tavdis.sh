#!/bin/sh
# Starts the discovery daemon for this device's role:
#   tavdis.sh ROLE INTERFACE PORT PROTOCOL
# The controller roles "ap-iac" and "sta-iac" answer for the controller with
# its service port and protocol; every other role looks for the controller
# and needs neither. tavdis is found through PATH.

case "$1" in
ap-iac | sta-iac)
	exec tavdis -i "$2" -p "$3" -P "$4"
	;;
*)
	exec tavdis -i "$2" -c
	;;
esac
