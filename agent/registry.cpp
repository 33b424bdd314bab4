#include "registry.h"

#include "log.h"
#include "ubox.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace {

constexpr size_t key_chars = 12;
// The first 12 characters of an id, zero bytes after them.
using client_key = std::array<unsigned char, key_chars + 1>;

struct key_order {
    bool operator()(const client_key &a, const client_key &b) const {
        return memcmp(a.data(), b.data(), a.size()) < 0;
    }
};

struct text_free {
    void operator()(char *p) const { free(p); }
};
using owned_text = std::unique_ptr<char, text_free>;

struct client_record {
    int32_t online = 0;
    owned_text info;
};

std::map<client_key, client_record, key_order> clients;

client_key key_of(const char *id) {
    client_key key{};
    for (size_t i = 0; i < key_chars && id[i] != '\0'; ++i)
        key[i] = static_cast<unsigned char>(id[i]);
    return key;
}

} // namespace

void clients_init() {
    clients.clear();
}

void client_upsert(const char *id, const char *info) {
    if (!id || !info)
        return;
    client_key key = key_of(id);
    auto found = clients.find(key);
    if (found != clients.end()) {
        log_message(4, "client update %s", id);
        owned_text copy(strdup(info));
        if (!copy) {
            // The old text stays rather than none at all.
            log_message(2, "no memory to add to clients tree(%s)", id);
            return;
        }
        found->second.info = std::move(copy);
        return;
    }
    log_message(4, "client add %s", id);
    client_record record;
    record.info.reset(strdup(info));
    if (!record.info) {
        log_message(2, "no memory to add to clients tree(%s)", id);
        return;
    }
    if (!clients.emplace(key, std::move(record)).second)
        log_message(4, "insert to clients tree(%s) failed", id);
}

void client_delete(const char *id) {
    if (id)
        clients.erase(key_of(id));
}

size_t clients_count() {
    return clients.size();
}

void clients_visit(client_visitor visit, void *context) {
    for (const auto &entry : clients) {
        visit(context, reinterpret_cast<const char *>(entry.first.data()), entry.second.online,
              entry.second.info.get());
    }
}

namespace {

struct list_builder {
    blob_buf *buf;
    uint32_t index;
};

void add_client(void *context, const char *key, int32_t online, const char *info) {
    auto *b = static_cast<list_builder *>(context);
    void *table = blobmsg_open_table(b->buf, "client");
    blobmsg_add_u32(b->buf, "index", b->index++);
    blobmsg_add_string(b->buf, "id", key);
    blobmsg_add_u32(b->buf, "online", static_cast<uint32_t>(online));
    if (info)
        blobmsg_add_string(b->buf, "info", info);
    blobmsg_close_table(b->buf, table);
}

} // namespace

void build_client_list(struct blob_buf *buf) {
    blob_buf_init(buf, 0);
    blobmsg_add_u32(buf, "count", static_cast<uint32_t>(clients.size()));
    if (clients.empty())
        return;
    void *array = blobmsg_open_array(buf, "client");
    list_builder builder{buf, 0};
    clients_visit(add_client, &builder);
    blobmsg_close_array(buf, array);
}
