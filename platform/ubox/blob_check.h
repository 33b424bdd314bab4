/*
 * Checks of bytes from a peer that the host's libubox has beyond OpenWrt's
 * (for the host bus and the fuzzers). Not an OpenWrt header: the programs
 * never include it, and it is on the include path of platform/ and its tests
 * only.
 */
#ifndef PLATFORM_UBOX_BLOB_CHECK_H
#define PLATFORM_UBOX_BLOB_CHECK_H

#include <libubox/blob.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Deepest nesting of tables/arrays that the blobmsg checks accept: a peer's
 * message is checked by recursion, so the depth bounds the stack (32 levels
 * is far beyond any message of the system). */
#define BLOBMSG_MAX_DEPTH 32

/* len readable bytes start at attr; true when the header fits, its length is
 * at least the header and at most len. */
bool blob_check_attr_len(const struct blob_attr *attr, size_t len);

/* True when data..data+len is a list of well-formed blobmsg attributes (the
 * whole range used, every value checked, nesting bounded by
 * BLOBMSG_MAX_DEPTH). len 0 is an empty list (true). */
bool blobmsg_check_untrusted(const void *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif
