#include "router.h"

#include <libubus.h>

#include <cstring>

namespace {

// Frame header, container and every attribute of a lookup entry but the
// path and the signature, with their padding.
constexpr size_t LOOKUP_ENTRY_OVERHEAD = 64;

bool path_matches(const std::string &path, const char *pattern) {
    size_t len = std::strlen(pattern);
    if (len > 0 && pattern[len - 1] == '*')
        return path.compare(0, len - 1, pattern, len - 1) == 0;
    return path == pattern;
}

void put_payload(wire_writer &w, int id, const uint8_t *attr) {
    w.put_bytes(id, wire_payload(attr), wire_payload_len(attr));
}

} // namespace

router::router(router_io &io, uint32_t (*random)(void *), void *random_state)
    : io_(io), random_(random), random_state_(random_state) {}

uint32_t router::new_id() {
    for (;;) {
        uint32_t id = random_(random_state_);
        if (id < UBUS_SYSTEM_OBJECT_MAX || clients_.count(id) || objects_.count(id))
            continue;
        bool type_in_use = false;
        for (const auto &o : objects_)
            type_in_use = type_in_use || o.second.type_id == id;
        if (!type_in_use)
            return id;
    }
}

uint32_t router::client_add() {
    uint32_t id = new_id();
    clients_.insert(id);
    return id;
}

void router::client_greet(uint32_t client) {
    wire_writer w(UBUS_MSG_HELLO, 0, client);
    emit(client, w);
}

void router::client_remove(uint32_t client) {
    clients_.erase(client);
    for (auto it = objects_.begin(); it != objects_.end();) {
        if (it->second.owner == client) {
            if (!it->second.path.empty())
                paths_.erase(it->second.path);
            it = objects_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = calls_.begin(); it != calls_.end();) {
        uint32_t caller = it->first.first;
        if (caller != client && it->second.owner == client) {
            wire_writer w(UBUS_MSG_STATUS, it->first.second, it->second.object);
            w.put_u32(UBUS_ATTR_STATUS, UBUS_STATUS_NO_DATA);
            w.put_u32(UBUS_ATTR_OBJID, it->second.object);
            emit(caller, w);
        }
        if (caller == client || it->second.owner == client)
            it = calls_.erase(it);
        else
            ++it;
    }
}

void router::emit(uint32_t client, wire_writer &w) {
    if (const std::vector<uint8_t> *frame = w.finish())
        io_.send(client, *frame);
}

void router::status(uint32_t client, const wire_message &msg, int code) {
    wire_writer w(UBUS_MSG_STATUS, msg.seq, 0);
    w.put_u32(UBUS_ATTR_STATUS, uint32_t(code));
    emit(client, w);
}

void router::lookup(uint32_t client, const wire_message &msg) {
    const uint8_t *pattern = msg.attr[UBUS_ATTR_OBJPATH];
    if (pattern && !*wire_string(pattern)) {
        status(client, msg, UBUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    int found = 0;
    for (const auto &entry : paths_) {
        if (pattern && !path_matches(entry.first, wire_string(pattern)))
            continue;
        const object &obj = objects_.at(entry.second);
        if (!obj.type_id)
            continue;
        wire_writer w(UBUS_MSG_DATA, msg.seq, 0);
        w.put_string(UBUS_ATTR_OBJPATH, entry.first.c_str());
        w.put_u32(UBUS_ATTR_OBJID, entry.second);
        w.put_u32(UBUS_ATTR_OBJTYPE, obj.type_id);
        w.put_bytes(UBUS_ATTR_SIGNATURE, obj.signature.data(), obj.signature.size());
        emit(client, w);
        found++;
    }
    status(client, msg, pattern && found == 0 ? UBUS_STATUS_NOT_FOUND : UBUS_STATUS_OK);
}

void router::add_object(uint32_t client, const wire_message &msg) {
    const uint8_t *path = msg.attr[UBUS_ATTR_OBJPATH];
    if (path && (!*wire_string(path) || paths_.count(wire_string(path)))) {
        status(client, msg, UBUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    const uint8_t *sig = msg.attr[UBUS_ATTR_SIGNATURE];
    size_t listed = (path ? wire_payload_len(path) : 0) + (sig ? wire_payload_len(sig) : 0);
    if (listed + LOOKUP_ENTRY_OVERHEAD > UBUS_MAX_MSGLEN) {
        status(client, msg, UBUS_STATUS_INVALID_ARGUMENT); // its lookup entry would not fit
        return;
    }
    // The object's type: one known to the daemon that the message names,
    // else a new one when the message brings a signature, else none. A
    // message that names an unknown type gets an object without one, even
    // with a signature, and only a new type's id is given back: all as the
    // device's daemon does. Objects without a type are not listed.
    uint32_t type_id = 0;
    const std::vector<uint8_t> *type_signature = nullptr;
    if (const uint8_t *type = msg.attr[UBUS_ATTR_OBJTYPE]) {
        for (const auto &o : objects_) {
            if (o.second.type_id && o.second.type_id == wire_u32(type)) {
                type_id = o.second.type_id;
                type_signature = &o.second.signature;
            }
        }
    }
    bool new_type = !type_id && sig && !msg.attr[UBUS_ATTR_OBJTYPE];
    if (new_type)
        type_id = new_id();
    uint32_t id = new_id();
    object obj{client, type_id, path ? wire_string(path) : "", {}};
    if (type_signature)
        obj.signature = *type_signature;
    else if (new_type)
        obj.signature.assign(wire_payload(sig), wire_payload(sig) + wire_payload_len(sig));
    if (!obj.path.empty())
        paths_[obj.path] = id;
    objects_.emplace(id, std::move(obj));

    // The new ids come in a DATA message, then the status, as from the
    // device's daemon, whose library reads them from the DATA message.
    wire_writer w(UBUS_MSG_DATA, msg.seq, 0);
    w.put_u32(UBUS_ATTR_OBJID, id);
    if (new_type)
        w.put_u32(UBUS_ATTR_OBJTYPE, type_id);
    emit(client, w);
    status(client, msg, UBUS_STATUS_OK);
}

bool router::remove_object(uint32_t client, const wire_message &msg) {
    const uint8_t *id_attr = msg.attr[UBUS_ATTR_OBJID];
    if (!id_attr) {
        status(client, msg, UBUS_STATUS_INVALID_ARGUMENT);
        return true;
    }
    auto it = objects_.find(wire_u32(id_attr));
    if (it == objects_.end() || it->second.owner != client) {
        status(client, msg, UBUS_STATUS_NOT_FOUND);
        return true;
    }
    if (!it->second.path.empty())
        paths_.erase(it->second.path);
    objects_.erase(it);
    status(client, msg, UBUS_STATUS_OK);
    return true;
}

bool router::invoke(uint32_t client, const wire_message &msg) {
    const uint8_t *id_attr = msg.attr[UBUS_ATTR_OBJID];
    const uint8_t *method = msg.attr[UBUS_ATTR_METHOD];
    if (!id_attr || !method) {
        status(client, msg, UBUS_STATUS_INVALID_ARGUMENT);
        return true;
    }
    uint32_t id = wire_u32(id_attr);
    auto it = objects_.find(id);
    if (it == objects_.end()) {
        wire_writer w(UBUS_MSG_STATUS, msg.seq, id);
        w.put_u32(UBUS_ATTR_STATUS, UBUS_STATUS_NOT_FOUND);
        w.put_u32(UBUS_ATTR_OBJID, id);
        emit(client, w);
        return true;
    }
    calls_[call_key(client, msg.seq)] = call{it->second.owner, id};
    // The forwarded frame carries exactly the attributes that came in (no
    // empty data added), so it is never larger and always fits the limit.
    wire_writer w(UBUS_MSG_INVOKE, msg.seq, client);
    w.put_u32(UBUS_ATTR_OBJID, id);
    w.put_string(UBUS_ATTR_METHOD, wire_string(method));
    if (msg.attr[UBUS_ATTR_DATA])
        put_payload(w, UBUS_ATTR_DATA, msg.attr[UBUS_ATTR_DATA]);
    emit(it->second.owner, w);
    return true;
}

bool router::reply(uint32_t client, const wire_message &msg) {
    if (msg.type == UBUS_MSG_STATUS && !msg.attr[UBUS_ATTR_STATUS])
        return false;
    auto it = calls_.find(call_key(msg.peer, msg.seq));
    if (it == calls_.end() || it->second.owner != client)
        return true; // late (the caller gave up or left) or not ours: dropped
    uint32_t caller = msg.peer;
    uint32_t object_id = it->second.object;
    // Only attributes that came in go out (the object id corrected to the
    // called one), so a reply at the size limit is still forwarded whole.
    wire_writer w(msg.type, msg.seq, object_id);
    if (msg.type == UBUS_MSG_STATUS) {
        w.put_u32(UBUS_ATTR_STATUS, wire_u32(msg.attr[UBUS_ATTR_STATUS]));
        calls_.erase(it);
    }
    if (msg.attr[UBUS_ATTR_OBJID])
        w.put_u32(UBUS_ATTR_OBJID, object_id);
    if (msg.type == UBUS_MSG_DATA && msg.attr[UBUS_ATTR_DATA])
        put_payload(w, UBUS_ATTR_DATA, msg.attr[UBUS_ATTR_DATA]);
    emit(caller, w);
    return true;
}

void router::ping(uint32_t client, const wire_message &msg) {
    wire_writer w(UBUS_MSG_DATA, msg.seq, 0);
    for (int id = 0; id < int(sizeof(msg.attr) / sizeof(msg.attr[0])); id++) {
        if (msg.attr[id])
            put_payload(w, id, msg.attr[id]);
    }
    emit(client, w);
    status(client, msg, UBUS_STATUS_OK);
}

bool router::handle(uint32_t client, const wire_message &msg) {
    switch (msg.type) {
    case UBUS_MSG_PING:
        ping(client, msg);
        return true;
    case UBUS_MSG_LOOKUP:
        lookup(client, msg);
        return true;
    case UBUS_MSG_ADD_OBJECT:
        add_object(client, msg);
        return true;
    case UBUS_MSG_REMOVE_OBJECT:
        return remove_object(client, msg);
    case UBUS_MSG_INVOKE:
        return invoke(client, msg);
    case UBUS_MSG_DATA:
    case UBUS_MSG_STATUS:
        return reply(client, msg);
    case UBUS_MSG_SUBSCRIBE:
    case UBUS_MSG_UNSUBSCRIBE:
    case UBUS_MSG_NOTIFY:
    case UBUS_MSG_MONITOR:
        // Subscriptions and the monitor are not served here; the device's
        // daemon serves them. A client that tries learns so at once.
        status(client, msg, UBUS_STATUS_NOT_SUPPORTED);
        return true;
    default:
        // HELLO is the daemon's own: refused, as the device's daemon does.
        status(client, msg, UBUS_STATUS_INVALID_COMMAND);
        return true;
    }
}
