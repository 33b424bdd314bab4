#include "uci_tree.h"

#include <cstdlib>
#include <cstring>

namespace uci_host {

void uci_list_init(uci_list *l) {
    l->next = l;
    l->prev = l;
}

void uci_list_add_tail(uci_list *head, uci_list *item) {
    item->prev = head->prev;
    item->next = head;
    head->prev->next = item;
    head->prev = item;
}

void uci_list_remove(uci_list *item) {
    item->prev->next = item->next;
    item->next->prev = item->prev;
    uci_list_init(item);
}

namespace {

char *copy_text(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p) {
        memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    return p;
}

uci_element *element_of(uci_element *e) {
    return e;
}
template <typename T>
uci_element *element_of(T *p) {
    return &p->e;
}

// calloc'd T (an element, or a struct that starts with one as e) with the
// element's type and name set and its links initialised; nullptr when out
// of memory.
template <typename T>
T *new_element(uci_type type, const std::string &name) {
    T *p = static_cast<T *>(calloc(1, sizeof(T)));
    if (!p)
        return nullptr;
    uci_element *e = element_of(p);
    uci_list_init(&e->list);
    e->type = type;
    e->name = copy_text(name);
    if (!e->name) {
        free(p);
        return nullptr;
    }
    return p;
}

void free_option(uci_option *o) {
    if (o->type == UCI_TYPE_LIST) {
        uci_element *e, *tmp;
        uci_foreach_element_safe(&o->v.list, tmp, e) {
            free(e->name);
            free(e);
        }
    } else {
        free(o->v.string);
    }
    free(o->e.name);
    free(o);
}

void free_section(uci_section *s) {
    uci_element *e, *tmp;
    uci_foreach_element_safe(&s->options, tmp, e) {
        free_option(uci_to_option(e));
    }
    free(s->type);
    free(s->e.name);
    free(s);
}

bool add_items(uci_option *o, const parsed_option &model) {
    for (const std::string &value : model.values) {
        uci_element *item = new_element<uci_element>(UCI_TYPE_ITEM, value);
        if (!item)
            return false;
        uci_list_add_tail(&o->v.list, &item->list);
    }
    return true;
}

uci_option *build_option(uci_section *s, const parsed_option &model) {
    uci_option *o = new_element<uci_option>(UCI_TYPE_OPTION, model.name);
    if (!o)
        return nullptr;
    o->section = s;
    if (model.is_list) {
        o->type = UCI_TYPE_LIST;
        uci_list_init(&o->v.list);
        if (!add_items(o, model)) {
            free_option(o);
            return nullptr;
        }
    } else {
        o->type = UCI_TYPE_STRING;
        o->v.string = copy_text(model.values.empty() ? std::string() : model.values[0]);
        if (!o->v.string) {
            free_option(o);
            return nullptr;
        }
    }
    return o;
}

uci_section *build_section(uci_package *p, const parsed_section &model) {
    uci_section *s = new_element<uci_section>(UCI_TYPE_SECTION, model.name);
    if (!s)
        return nullptr;
    uci_list_init(&s->options);
    s->package = p;
    s->anonymous = model.anonymous;
    s->type = copy_text(model.type);
    if (!s->type) {
        free_section(s);
        return nullptr;
    }
    for (const parsed_option &om : model.options) {
        uci_option *o = build_option(s, om);
        if (!o) {
            free_section(s);
            return nullptr;
        }
        uci_list_add_tail(&s->options, &o->e.list);
    }
    return s;
}

} // namespace

uci_package *build_package(uci_context *ctx, const char *name, const char *path,
                           const parsed_package &model) {
    uci_package *p = new_element<uci_package>(UCI_TYPE_PACKAGE, name);
    if (!p)
        return nullptr;
    uci_list_init(&p->sections);
    p->ctx = ctx;
    p->path = copy_text(path);
    if (!p->path) {
        free_package(p);
        return nullptr;
    }
    for (const parsed_section &sm : model.sections) {
        uci_section *s = build_section(p, sm);
        if (!s) {
            free_package(p);
            return nullptr;
        }
        uci_list_add_tail(&p->sections, &s->e.list);
    }
    return p;
}

void free_package(uci_package *p) {
    if (!p)
        return;
    uci_list_remove(&p->e.list);
    uci_element *e, *tmp;
    uci_foreach_element_safe(&p->sections, tmp, e) {
        free_section(uci_to_section(e));
    }
    free(p->path);
    free(p->e.name);
    free(p);
}

} // namespace uci_host
