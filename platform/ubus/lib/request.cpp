// Requests to the daemon and to other objects: lookups and invocations.
#include "internal.h"

namespace {

// The reply table a data callback gets for a reply without data.
alignas(4) uint8_t empty_table[4] = {UBUS_ATTR_DATA, 0, 0, 4};

struct lookup_state {
    ubus_context *ctx;
    ubus_lookup_handler_t cb;
    void *priv;
};

void lookup_data(ubus_sync *sync, const wire_message &msg) {
    auto *state = static_cast<lookup_state *>(sync->priv);
    if (!msg.attr[UBUS_ATTR_OBJID] || !msg.attr[UBUS_ATTR_OBJPATH])
        return;
    ubus_object_data obj{};
    obj.id = wire_u32(msg.attr[UBUS_ATTR_OBJID]);
    obj.type_id = msg.attr[UBUS_ATTR_OBJTYPE] ? wire_u32(msg.attr[UBUS_ATTR_OBJTYPE]) : 0;
    obj.path = wire_string(msg.attr[UBUS_ATTR_OBJPATH]);
    obj.signature =
        reinterpret_cast<blob_attr *>(const_cast<uint8_t *>(msg.attr[UBUS_ATTR_SIGNATURE]));
    if (state->cb)
        state->cb(state->ctx, &obj, state->priv);
}

void first_id(ubus_context *, ubus_object_data *obj, void *priv) {
    auto *id = static_cast<uint32_t *>(priv);
    if (*id == 0)
        *id = obj->id;
}

void invoke_data(ubus_sync *sync, const wire_message &msg) {
    auto *req = static_cast<ubus_request *>(sync->priv);
    const uint8_t *data = msg.attr[UBUS_ATTR_DATA];
    auto *reply = reinterpret_cast<blob_attr *>(data ? const_cast<uint8_t *>(data) : empty_table);
    if (req->data_cb)
        req->data_cb(req, UBUS_MSG_DATA, reply);
}

} // namespace

int ubus_lookup(struct ubus_context *ctx, const char *path, ubus_lookup_handler_t cb, void *priv) {
    wire_writer w(UBUS_MSG_LOOKUP, ubus_next_seq(ctx), 0);
    if (path)
        w.put_string(UBUS_ATTR_OBJPATH, path);
    lookup_state state{ctx, cb, priv};
    ubus_sync sync{};
    sync.seq = ctx->request_seq;
    sync.on_data = lookup_data;
    sync.priv = &state;
    return ubus_sync_request(ctx, w, &sync, 0);
}

int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id) {
    *id = 0;
    if (!path)
        return UBUS_STATUS_INVALID_ARGUMENT;
    int status = ubus_lookup(ctx, path, first_id, id);
    if (status == 0 && *id == 0)
        status = UBUS_STATUS_NOT_FOUND;
    return status;
}

int ubus_invoke(struct ubus_context *ctx, uint32_t obj, const char *method, struct blob_attr *msg,
                ubus_data_handler_t cb, void *priv, int timeout) {
    if (!method)
        return UBUS_STATUS_INVALID_ARGUMENT;
    const uint8_t *payload = msg ? static_cast<const uint8_t *>(blob_data(msg)) : nullptr;
    size_t len = msg ? blob_len(msg) : 0;
    if (len && !wire_blobmsg_valid(payload, len, WIRE_MAX_DEPTH))
        return UBUS_STATUS_INVALID_ARGUMENT;
    wire_writer w(UBUS_MSG_INVOKE, ubus_next_seq(ctx), obj);
    w.put_u32(UBUS_ATTR_OBJID, obj);
    w.put_string(UBUS_ATTR_METHOD, method);
    w.put_bytes(UBUS_ATTR_DATA, payload, len);

    ubus_request req{};
    req.data_cb = cb;
    req.priv = priv;
    req.peer = obj;
    req.seq = ctx->request_seq;
    ubus_sync sync{};
    sync.seq = req.seq;
    sync.on_data = invoke_data;
    sync.priv = &req;
    req.status_code = ubus_sync_request(ctx, w, &sync, timeout < 0 ? 0 : timeout);
    req.status_msg = true;
    return req.status_code;
}
