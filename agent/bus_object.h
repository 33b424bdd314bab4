// The agent's bus object "tavac" and its seven methods.
#pragma once

struct ubus_object;

extern struct ubus_object tavac_object;
