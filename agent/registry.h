// The clients tree: known clients by the first 12 characters of their id.
#pragma once

struct blob_buf;

void clients_init();
void client_upsert(const char *id, const char *info);
void client_delete(const char *id);
// Starts buf afresh and fills it with "count" and, when not empty, "client".
void build_client_list(struct blob_buf *buf);
