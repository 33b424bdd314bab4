// Owning holders for what the discovery code gets from C allocators: malloc
// blocks and json-c objects. Move-only; each releases its one handle.
#pragma once

#include <cstdlib>
#include <json-c/json.h>
#include <memory>

struct free_deleter {
    void operator()(void *p) const { free(p); }
};

// A block from malloc (or from a function documented to give one).
template <typename T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;

struct json_deleter {
    void operator()(json_object *o) const { json_object_put(o); }
};

// One reference to a json-c object; dropping it releases the object and
// every text that json-c handed out from it.
using json_ptr = std::unique_ptr<json_object, json_deleter>;
