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
    /* a result: a lookup entry, a new object's ids, one reply of a method */
    UBUS_MSG_DATA = 2,
    /* client -> daemon: its attributes come back (DATA), then STATUS 0 */
    UBUS_MSG_PING = 3,
    /* client -> daemon: list objects, UBUS_ATTR_OBJPATH optional */
    UBUS_MSG_LOOKUP = 4,
    /* caller -> daemon (peer: the object) and daemon -> owner (peer: caller) */
    UBUS_MSG_INVOKE = 5,
    /* client -> daemon: publish an object */
    UBUS_MSG_ADD_OBJECT = 6,
    /* client -> daemon: withdraw an object */
    UBUS_MSG_REMOVE_OBJECT = 7,
    /* subscriptions, notifications and the monitor: the device's numbers,
     * not served by the host daemon (it answers UBUS_STATUS_NOT_SUPPORTED) */
    UBUS_MSG_SUBSCRIBE = 8,
    UBUS_MSG_UNSUBSCRIBE = 9,
    UBUS_MSG_NOTIFY = 10,
    UBUS_MSG_MONITOR = 11,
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
    UBUS_ATTR_TARGET = 8,    /* u32 */
    UBUS_ATTR_ACTIVE = 9,    /* u8 */
    UBUS_ATTR_NO_REPLY = 10, /* u8 */
    UBUS_ATTR_SUBSCRIBERS = 11,
    UBUS_ATTR_USER = 12,  /* NUL-terminated string: the caller's user, on an invoke */
    UBUS_ATTR_GROUP = 13, /* NUL-terminated string: the caller's group, on an invoke */
    UBUS_ATTR_MAX
};

#endif
