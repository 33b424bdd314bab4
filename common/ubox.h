// OpenWrt's libubox headers as the programs include them. The real headers
// carry no extern "C" of their own, so they are wrapped here, once.
#pragma once

extern "C" {
#include <libubox/avl-cmp.h>
#include <libubox/avl.h>
#include <libubox/list.h>
#include <libubox/utils.h>
#include <libubox/uloop.h>
#include <libubox/blobmsg.h>
}
