// The clients tree: known clients by the first 12 characters of their id.
// Every operation keys an id the same way: its first 12 characters, so that
// a longer id finds the record that was made for it.
#pragma once

#include <cstddef>
#include <cstdint>

struct blob_buf;

void clients_init();
void client_upsert(const char *id, const char *info);
void client_delete(const char *id);
// Starts buf afresh and fills it with "count" and, when not empty, "client".
void build_client_list(struct blob_buf *buf);

// Number of records, and each record in tree order (key bytes compared as
// unsigned, first byte first); info is null when the record has none.
size_t clients_count();
using client_visitor = void (*)(void *context, const char *key, int32_t online, const char *info);
void clients_visit(client_visitor visit, void *context);
