#include "registry.h"

#include "bus.h"
#include "log.h"
#include "ubox.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// One record and its id in one allocation: the id text follows the record.
struct client_record {
    avl_node node; // keyed by the id
    int32_t online;
    char *info; // owned
    size_t list_bytes;
};

char *id_of(client_record *record) {
    return reinterpret_cast<char *>(record + 1);
}

void release(client_record *record) {
    free(record->info);
    free(record);
}

struct record_deleter {
    void operator()(client_record *record) const { release(record); }
};
using record_handle = std::unique_ptr<client_record, record_deleter>;

avl_tree clients;
bool clients_ready = false;
size_t list_bytes;

size_t aligned(size_t n) {
    return (n + BLOB_ATTR_ALIGN - 1) & ~size_t(BLOB_ATTR_ALIGN - 1);
}

// A named attribute of the message with a value of value_bytes.
size_t member_bytes(size_t name_length, size_t value_bytes) {
    return aligned(sizeof(blob_attr) + blobmsg_hdrlen(name_length) + value_bytes);
}

constexpr size_t name_length(const char *name) {
    return *name ? 1 + name_length(name + 1) : 0;
}

// "count", and the array "client" around the records.
const size_t list_frame_bytes =
    member_bytes(name_length("count"), sizeof(uint32_t)) + member_bytes(name_length("client"), 0);

// The message content a reply may hold: a bus message is at most
// bus_message_max bytes (1 MiB), and the reply's own frame around this
// content (message header, object id and the data attribute: 24 bytes
// today) must fit beside it; 1 KiB leaves room for that frame to grow.
constexpr size_t header_room = 1024;
constexpr size_t list_budget = bus_message_max - header_room;
// With "index", "online" and an empty info a record takes at least 84
// bytes, so the tree holds at most about 12,400 clients; with the usual
// info of about 150 bytes, some 4,300; its memory stays near the budget.

client_record *find(const char *id) {
    avl_node *node = avl_find(&clients, id);
    return node ? container_of(node, client_record, node) : nullptr;
}

bool id_fits(const char *id) {
    return strnlen(id, client_id_max + 1) <= client_id_max;
}

void log_full(const char *what, const char *id, size_t more) {
    log_message(
        2, "clients tree full: %s %s refused (%u clients, the list would take %zu of %zu bytes)",
        what, id, clients.count, list_bytes + more, list_budget);
}

} // namespace

size_t client_list_entry_bytes(size_t id_length, size_t info_length) {
    size_t members = member_bytes(name_length("index"), sizeof(uint32_t)) +
                     member_bytes(name_length("id"), id_length + 1) +
                     member_bytes(name_length("online"), sizeof(uint32_t)) +
                     member_bytes(name_length("info"), info_length + 1);
    return member_bytes(name_length("client"), members);
}

size_t client_list_bytes() {
    // An empty tree is answered with "count" alone.
    return clients.count ? list_bytes : member_bytes(name_length("count"), sizeof(uint32_t));
}

size_t client_list_budget() {
    return list_budget;
}

void clients_init() {
    if (clients_ready) {
        client_record *record, *next;
        avl_remove_all_elements(&clients, record, node, next) release(record);
    }
    avl_init(&clients, avl_strcmp, false, nullptr);
    clients_ready = true;
    list_bytes = list_frame_bytes;
}

client_result client_upsert(const char *id, const char *info) {
    if (!id || !info || !id_fits(id))
        return CLIENT_BAD_ID;
    size_t id_length = strlen(id);
    size_t entry = client_list_entry_bytes(id_length, strlen(info));
    client_record *found = find(id);
    if (found) {
        log_message(4, "client update %s", id);
        if (entry > found->list_bytes && list_bytes + (entry - found->list_bytes) > list_budget) {
            log_full("new info for", id, entry - found->list_bytes);
            return CLIENT_FULL;
        }
        char *copy = strdup(info);
        if (!copy) {
            // The old text stays rather than none at all.
            log_message(2, "no memory to add to clients tree(%s)", id);
            return CLIENT_NO_MEMORY;
        }
        free(found->info);
        found->info = copy;
        list_bytes = list_bytes - found->list_bytes + entry;
        found->list_bytes = entry;
        return CLIENT_DONE;
    }
    log_message(4, "client add %s", id);
    if (list_bytes + entry > list_budget) {
        log_full("new client", id, entry);
        return CLIENT_FULL;
    }
    record_handle record(
        static_cast<client_record *>(calloc(1, sizeof(client_record) + id_length + 1)));
    if (!record || !(record->info = strdup(info))) {
        log_message(2, "no memory to add to clients tree(%s)", id);
        return CLIENT_NO_MEMORY;
    }
    memcpy(id_of(record.get()), id, id_length + 1);
    record->node.key = id_of(record.get());
    record->list_bytes = entry;
    // The lookup above found no record of this id.
    avl_insert(&clients, &record->node);
    list_bytes += entry;
    record.release(); // the tree holds it now
    return CLIENT_DONE;
}

client_result client_delete(const char *id) {
    if (!id || !id_fits(id))
        return CLIENT_BAD_ID;
    client_record *record = find(id);
    if (record) {
        avl_delete(&clients, &record->node);
        list_bytes -= record->list_bytes;
        release(record);
    }
    return CLIENT_DONE;
}

size_t clients_count() {
    return clients.count;
}

void clients_visit(client_visitor visit, void *context) {
    client_record *record;
    avl_for_each_element(&clients, record, node) {
        visit(context, id_of(record), record->online, record->info);
    }
}

namespace {

struct list_builder {
    blob_buf *buf;
    uint32_t index;
    bool failed;
};

void add_client(void *context, const char *id, int32_t online, const char *info) {
    auto *b = static_cast<list_builder *>(context);
    void *table = blobmsg_open_table(b->buf, "client");
    if (!table) {
        b->failed = true;
        return;
    }
    b->failed |= blobmsg_add_u32(b->buf, "index", b->index++) != 0;
    b->failed |= blobmsg_add_string(b->buf, "id", id) != 0;
    b->failed |= blobmsg_add_u32(b->buf, "online", static_cast<uint32_t>(online)) != 0;
    if (info)
        b->failed |= blobmsg_add_string(b->buf, "info", info) != 0;
    blobmsg_close_table(b->buf, table);
}

} // namespace

int build_client_list(struct blob_buf *buf) {
    if (blob_buf_init(buf, 0) != 0)
        return -1;
    if (blobmsg_add_u32(buf, "count", static_cast<uint32_t>(clients.count)) != 0)
        return -1;
    if (clients.count == 0)
        return 0;
    void *array = blobmsg_open_array(buf, "client");
    if (!array)
        return -1;
    list_builder builder{buf, 0, false};
    clients_visit(add_client, &builder);
    blobmsg_close_array(buf, array);
    return builder.failed ? -1 : 0;
}
