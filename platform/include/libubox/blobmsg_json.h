/*
 * JSON <-> blobmsg (the separate blobmsg_json library, on top of json-c).
 */
#ifndef LIBUBOX_BLOBMSG_JSON_H
#define LIBUBOX_BLOBMSG_JSON_H

#include <stdbool.h>

#include "blobmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Adds the members of a JSON object text to buf's innermost open table:
 * integers in the 32-bit range as INT32, larger ones as INT64, true/false as
 * INT8, numbers with a fraction as DOUBLE, null as UNSPEC, objects as tables
 * and arrays as arrays. False for text that is not a JSON object (buf may
 * then hold part of it). */
bool blobmsg_add_json_from_string(struct blob_buf *buf, const char *str);

/* A malloc'd JSON text for attr (the caller frees it), or NULL. list: attr is
 * a container (a message, or blob_buf.head) and its children are written as
 * an object, or as an array when attr's id is BLOBMSG_TYPE_ARRAY; otherwise
 * attr itself is written as "name":value (its value alone when it has no
 * name). indent < 0: compact, no whitespace; indent >= 0: one member per
 * line, indented by tabs, the members of the top level at indent + 1. */
char *blobmsg_format_json_indent(struct blob_attr *attr, bool list, int indent);

static inline char *blobmsg_format_json(struct blob_attr *attr, bool list) {
    return blobmsg_format_json_indent(attr, list, -1);
}

#ifdef __cplusplus
}
#endif

#endif
