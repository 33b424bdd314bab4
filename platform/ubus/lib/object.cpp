// Objects of this client: publishing them, and answering the calls that the
// daemon routes to them.
#include "internal.h"

#include <cstring>

namespace {

// The argument table a handler gets for a call without arguments.
alignas(4) uint8_t empty_table[4] = {UBUS_ATTR_DATA, 0, 0, 4};

bool registered_here(ubus_context *ctx, const ubus_object *obj) {
    ubus_object *cur;
    list_for_each_entry(cur, &ctx->objects, avl.list) {
        if (cur == obj)
            return true;
    }
    return false;
}

ubus_object *find_object(ubus_context *ctx, uint32_t id) {
    ubus_object *cur;
    list_for_each_entry(cur, &ctx->objects, avl.list) {
        if (cur->id == id && id != 0)
            return cur;
    }
    return nullptr;
}

const ubus_method *find_method(const ubus_object *obj, const char *name) {
    for (int i = 0; i < obj->n_methods; i++) {
        const ubus_method *m = &obj->methods[i];
        if (!m->name || std::strcmp(m->name, name) == 0)
            return m;
    }
    return nullptr;
}

bool policy_published(const ubus_method *m, int index) {
    if (!m->policy[index].name)
        return false;
    if (m->mask == 0)
        return true;
    return index < int(8 * sizeof(m->mask)) && (m->mask & (1UL << index));
}

// The signature: one table per named method, with an INT32 policy type per
// published argument.
bool build_signature(const ubus_object_type *type, blob_buf *b) {
    if (blob_buf_init(b, 0) != 0)
        return false;
    for (int i = 0; i < type->n_methods; i++) {
        const ubus_method *m = &type->methods[i];
        if (!m->name)
            continue;
        void *table = blobmsg_open_table(b, m->name);
        if (!table)
            return false;
        for (int p = 0; p < m->n_policy; p++) {
            if (policy_published(m, p) &&
                blobmsg_add_u32(b, m->policy[p].name, uint32_t(m->policy[p].type)) != 0)
                return false;
        }
        blobmsg_close_table(b, table);
    }
    return true;
}

// The daemon gives the new object's ids in a DATA message before the status.
void registered_ids(ubus_sync *sync, const wire_message &msg) {
    auto *obj = static_cast<ubus_object *>(sync->priv);
    if (!msg.attr[UBUS_ATTR_OBJID])
        return;
    obj->id = wire_u32(msg.attr[UBUS_ATTR_OBJID]);
    if (obj->type && msg.attr[UBUS_ATTR_OBJTYPE])
        obj->type->id = wire_u32(msg.attr[UBUS_ATTR_OBJTYPE]);
}

bool send_status(ubus_context *ctx, const wire_message &call, uint32_t object, int status) {
    wire_writer w(UBUS_MSG_STATUS, call.seq, call.peer);
    w.put_u32(UBUS_ATTR_STATUS, uint32_t(status));
    w.put_u32(UBUS_ATTR_OBJID, object);
    return ubus_send_frame(ctx, w.finish()) == 0;
}

} // namespace

int ubus_register_object(ubus_context *ctx, ubus_object *obj) {
    wire_writer w(UBUS_MSG_ADD_OBJECT, ubus_next_seq(ctx), 0);
    if (obj->name && obj->type)
        w.put_string(UBUS_ATTR_OBJPATH, obj->name);
    if (obj->type) {
        if (obj->type->id)
            w.put_u32(UBUS_ATTR_OBJTYPE, obj->type->id);
        blob_buf b{};
        bool built = build_signature(obj->type, &b);
        if (built)
            w.put_bytes(UBUS_ATTR_SIGNATURE, static_cast<uint8_t *>(blob_data(b.head)),
                        blob_len(b.head));
        blob_buf_free(&b);
        if (!built)
            return UBUS_STATUS_NO_MEMORY;
    }
    ubus_sync sync{};
    sync.seq = ctx->request_seq;
    sync.on_data = registered_ids;
    sync.priv = obj;
    return ubus_sync_request(ctx, w, &sync, 0);
}

int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj) {
    if (registered_here(ctx, obj))
        return UBUS_STATUS_INVALID_ARGUMENT;
    int status = ubus_register_object(ctx, obj);
    if (status == 0)
        list_add_tail(&obj->avl.list, &ctx->objects);
    return status;
}

int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj) {
    if (!registered_here(ctx, obj))
        return UBUS_STATUS_INVALID_ARGUMENT;
    int status = 0;
    if (obj->id) {
        wire_writer w(UBUS_MSG_REMOVE_OBJECT, ubus_next_seq(ctx), 0);
        w.put_u32(UBUS_ATTR_OBJID, obj->id);
        ubus_sync sync{};
        sync.seq = ctx->request_seq;
        status = ubus_sync_request(ctx, w, &sync, 0);
        if (status == UBUS_STATUS_NOT_FOUND)
            status = 0; // gone already
    }
    if (status == 0) {
        list_del(&obj->avl.list);
        obj->id = 0;
    }
    return status;
}

void ubus_process_invoke(ubus_context *ctx, const wire_message &msg) {
    const uint8_t *id_attr = msg.attr[UBUS_ATTR_OBJID];
    const uint8_t *method_attr = msg.attr[UBUS_ATTR_METHOD];
    if (!id_attr || !method_attr)
        return;
    uint32_t id = wire_u32(id_attr);
    const char *method = wire_string(method_attr);
    ubus_object *obj = find_object(ctx, id);
    if (!obj) {
        send_status(ctx, msg, id, UBUS_STATUS_NOT_FOUND);
        return;
    }
    const ubus_method *m = find_method(obj, method);
    if (!m || !m->handler) {
        send_status(ctx, msg, id, UBUS_STATUS_METHOD_NOT_FOUND);
        return;
    }
    const uint8_t *data = msg.attr[UBUS_ATTR_DATA];
    auto *args = reinterpret_cast<blob_attr *>(data ? const_cast<uint8_t *>(data) : empty_table);
    ubus_request_data req{};
    req.object = id;
    req.peer = msg.peer;
    req.seq = msg.seq;
    int status = m->handler(ctx, obj, &req, method, args);
    send_status(ctx, msg, id, status);
}

int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req,
                    struct blob_attr *msg) {
    const uint8_t *payload = msg ? static_cast<const uint8_t *>(blob_data(msg)) : nullptr;
    size_t len = msg ? blob_len(msg) : 0;
    // A malformed message would cost the whole connection at the daemon.
    if (len && !wire_blobmsg_valid(payload, len, WIRE_MAX_DEPTH))
        return UBUS_STATUS_NO_DATA;
    wire_writer w(UBUS_MSG_DATA, req->seq, req->peer);
    w.put_u32(UBUS_ATTR_OBJID, req->object);
    w.put_bytes(UBUS_ATTR_DATA, payload, len);
    return ubus_send_frame(ctx, w.finish()) == 0 ? 0 : UBUS_STATUS_NO_DATA;
}
