// Turns a parsed package model into the C element tree of uci.h, and frees
// such trees. Every element, name and value is one malloc'd block owned by
// the package.
#pragma once

#include <uci.h>

#include "uci_parse.h"

namespace uci_host {

void uci_list_init(uci_list *l);
void uci_list_add_tail(uci_list *head, uci_list *item);
void uci_list_remove(uci_list *item);

// A new package called name, loaded from path, with the model's sections;
// not yet linked into ctx->root. nullptr when out of memory (nothing left
// allocated).
uci_package *build_package(uci_context *ctx, const char *name, const char *path,
                           const parsed_package &model);

// Frees the package and everything under it; unlinks it first when linked.
void free_package(uci_package *p);

} // namespace uci_host
