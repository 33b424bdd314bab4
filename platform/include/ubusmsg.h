/*
 * Wire format of the host bus, shared by libubus, ubusd and the ubus client.
 *
 * A frame is an 8-byte header followed by one blob container:
 *
 *   byte 0     protocol version (0)
 *   byte 1     message type (enum ubus_msg_type)
 *   bytes 2-3  sequence number, big-endian
 *   bytes 4-7  peer id, big-endian
 *   then       a blob attribute (id 0) whose payload is a run of blob
 *              attributes with the ids of enum ubus_msg_attr
 *
 * Blob attributes use libubox's layout: a big-endian word with the type id
 * in bits 24-30 and the total length (header included) in bits 0-23, then
 * the payload padded to 4 bytes. The container length is always a multiple
 * of 4, so frames follow each other on 4-byte boundaries.
 */
#ifndef UBUSMSG_H
#define UBUSMSG_H

#include <stdint.h>

/* ids below this are kept for the daemon; clients and objects get others */
#define UBUS_SYSTEM_OBJECT_MAX 1024

enum ubus_msg_type {
    /* daemon -> client, once after accept; peer is the client's id */
    UBUS_MSG_HELLO = 0,
    /* ends every request: UBUS_ATTR_STATUS and, per request, ids */
    UBUS_MSG_STATUS = 1,
    /* a result: a lookup entry, or one reply of an invoked method */
    UBUS_MSG_DATA = 2,
    /* client -> daemon: list objects, UBUS_ATTR_OBJPATH optional */
    UBUS_MSG_LOOKUP = 3,
    /* caller -> daemon (peer 0) and daemon -> owner (peer = caller) */
    UBUS_MSG_INVOKE = 4,
    /* client -> daemon: publish an object */
    UBUS_MSG_ADD_OBJECT = 5,
    /* client -> daemon: withdraw an object */
    UBUS_MSG_REMOVE_OBJECT = 6,
    __UBUS_MSG_LAST
};

enum ubus_msg_attr {
    UBUS_ATTR_UNSPEC = 0,
    UBUS_ATTR_STATUS = 1,    /* u32 */
    UBUS_ATTR_OBJPATH = 2,   /* NUL-terminated string */
    UBUS_ATTR_OBJID = 3,     /* u32 */
    UBUS_ATTR_METHOD = 4,    /* NUL-terminated string */
    UBUS_ATTR_OBJTYPE = 5,   /* u32 */
    UBUS_ATTR_SIGNATURE = 6, /* blobmsg table: method -> table of arg -> INT32 policy type */
    UBUS_ATTR_DATA = 7,      /* blobmsg attributes: call arguments or reply data */
    UBUS_ATTR_MAX
};

#endif
