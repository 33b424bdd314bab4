// The clients tree: known clients by their whole id, in the order of the
// ids' bytes compared as unsigned values (as memcmp orders them, a shorter
// id before every longer one it begins), each with one info text.
//
// The tree is bounded by what its "get_client" reply may take: every record
// is counted with the bytes it adds to that message, and a change that would
// make the reply larger than one bus message can carry is refused.
#pragma once

#include <cstddef>
#include <cstdint>

struct blob_buf;

// The longest id kept: "pub" cuts its topic at 254 characters, and "rpc/"
// followed by 250 characters still reaches the client the id names.
constexpr size_t client_id_max = 250;

enum client_result {
    CLIENT_DONE,      // changed as asked (or nothing to delete)
    CLIENT_BAD_ID,    // no id, no info, or an id longer than client_id_max
    CLIENT_FULL,      // the reply would no longer fit into one bus message
    CLIENT_NO_MEMORY, // a copy could not be made; nothing changed
};

void clients_init();
client_result client_upsert(const char *id, const char *info);
client_result client_delete(const char *id);

// Starts buf afresh and fills it with "count" and, when not empty, "client".
// 0, or -1 when the message could not be built whole.
int build_client_list(struct blob_buf *buf);

// The bytes build_client_list() puts into the message (blob_len of its
// head), and the most it may put there.
size_t client_list_bytes();
size_t client_list_budget();
// What one record adds to that message.
size_t client_list_entry_bytes(size_t id_length, size_t info_length);

// Number of records, and each record in tree order; info is null when the
// record has none.
size_t clients_count();
using client_visitor = void (*)(void *context, const char *id, int32_t online, const char *info);
void clients_visit(client_visitor visit, void *context);
