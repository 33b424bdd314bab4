// Fuzz target: a UCI configuration file. The parser either refuses the text
// with a position and a reason, or gives a package whose names follow the
// naming rules; that package, written back as UCI text, parses to the same
// package again, and the element tree built from it (what uci_load hands to
// the programs) holds exactly the same sections, options and values.
#include "fuzz_check.h"

#include "uci_parse.h"
#include "uci_tree.h"

#include <uci.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace uci_host;

namespace {

bool name_chars(const std::string &s) {
    if (s.empty())
        return false;
    for (char c : s) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

bool type_chars(const std::string &s) {
    if (s.empty())
        return false;
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126)
            return false;
    }
    return true;
}

void check_rules(const parsed_package &p) {
    for (const parsed_section &s : p.sections) {
        FUZZ_CHECK(type_chars(s.type));
        FUZZ_CHECK(name_chars(s.name));
        for (size_t i = 0; i < s.options.size(); ++i) {
            const parsed_option &o = s.options[i];
            FUZZ_CHECK(name_chars(o.name));
            FUZZ_CHECK(o.is_list ? !o.values.empty() : o.values.size() == 1);
            for (const std::string &v : o.values)
                FUZZ_CHECK(v.find('\0') == std::string::npos);
            for (size_t j = 0; j < i; ++j)
                FUZZ_CHECK(s.options[j].name != o.name);
        }
    }
}

// A double-quoted word: only the backslash and the quote need escaping.
void quoted(std::string &out, const std::string &s) {
    out += '"';
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
}

std::string write_back(const parsed_package &p) {
    std::string text;
    for (const parsed_section &s : p.sections) {
        text += "config ";
        quoted(text, s.type);
        if (!s.anonymous) {
            text += ' ';
            quoted(text, s.name);
        }
        text += '\n';
        for (const parsed_option &o : s.options) {
            for (const std::string &v : o.values) {
                text += o.is_list ? "\tlist " : "\toption ";
                text += o.name;
                text += ' ';
                quoted(text, v);
                text += '\n';
            }
        }
    }
    return text;
}

bool same(const parsed_package &a, const parsed_package &b) {
    if (a.sections.size() != b.sections.size())
        return false;
    for (size_t i = 0; i < a.sections.size(); ++i) {
        const parsed_section &x = a.sections[i];
        const parsed_section &y = b.sections[i];
        if (x.type != y.type || x.name != y.name || x.anonymous != y.anonymous ||
            x.options.size() != y.options.size())
            return false;
        for (size_t j = 0; j < x.options.size(); ++j) {
            const parsed_option &o = x.options[j];
            const parsed_option &q = y.options[j];
            if (o.name != q.name || o.is_list != q.is_list || o.values != q.values)
                return false;
        }
    }
    return true;
}

size_t list_length(const uci_list *head) {
    size_t n = 0;
    for (const uci_list *l = head->next; l != head; l = l->next)
        ++n;
    return n;
}

void check_tree(uci_context *ctx, uci_package *pkg, const parsed_package &model) {
    FUZZ_CHECK(list_length(&pkg->sections) == model.sections.size());
    std::vector<uci_section *> built;
    uci_list *sl = pkg->sections.next;
    for (const parsed_section &ms : model.sections) {
        uci_section *s = uci_to_section(list_to_element(sl));
        built.push_back(s);
        FUZZ_CHECK(s->e.type == UCI_TYPE_SECTION && s->package == pkg);
        FUZZ_CHECK(ms.name == s->e.name && ms.type == s->type && ms.anonymous == s->anonymous);
        FUZZ_CHECK(list_length(&s->options) == ms.options.size());
        uci_list *ol = s->options.next;
        for (const parsed_option &mo : ms.options) {
            uci_option *o = uci_to_option(list_to_element(ol));
            FUZZ_CHECK(o->e.type == UCI_TYPE_OPTION && o->section == s && mo.name == o->e.name);
            if (mo.is_list) {
                FUZZ_CHECK(o->type == UCI_TYPE_LIST);
                FUZZ_CHECK(list_length(&o->v.list) == mo.values.size());
                uci_list *il = o->v.list.next;
                for (const std::string &v : mo.values) {
                    FUZZ_CHECK(v == list_to_element(il)->name);
                    il = il->next;
                }
                FUZZ_CHECK(uci_lookup_option_string(ctx, s, mo.name.c_str()) == nullptr);
            } else {
                FUZZ_CHECK(o->type == UCI_TYPE_STRING && mo.values[0] == o->v.string);
            }
            // The first option of that name is this one: names are unique.
            FUZZ_CHECK(uci_lookup_option(ctx, s, mo.name.c_str()) == o);
            ol = ol->next;
        }
        sl = sl->next;
    }
    // A lookup by name finds the first section of that name.
    for (size_t i = 0; i < built.size(); ++i) {
        size_t first = 0;
        while (model.sections[first].name != model.sections[i].name)
            ++first;
        FUZZ_CHECK(uci_lookup_section(ctx, pkg, built[i]->e.name) == built[first]);
    }
}

uci_context *context() {
    static uci_context *ctx = uci_alloc_context();
    FUZZ_CHECK(ctx);
    return ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    parsed_package model;
    parse_error err;
    if (!parse_uci_text(text, size, model, err)) {
        FUZZ_CHECK(model.sections.empty());
        FUZZ_CHECK(err.reason != nullptr && err.line >= 1 && err.byte >= 1);
        // The position lies in the text (or just past its end).
        size_t lines = 1;
        for (size_t i = 0; i < size; ++i)
            lines += text[i] == '\n';
        FUZZ_CHECK(size_t(err.line) <= lines && size_t(err.byte) <= size + 1);
        return 0;
    }
    check_rules(model);

    const std::string again = write_back(model);
    parsed_package reread;
    parse_error reread_err;
    FUZZ_CHECK(parse_uci_text(again.data(), again.size(), reread, reread_err));
    FUZZ_CHECK(same(model, reread));

    uci_context *ctx = context();
    uci_package *pkg = build_package(ctx, "fuzz", "/etc/config/fuzz", model);
    FUZZ_CHECK(pkg);
    FUZZ_CHECK(strcmp(pkg->e.name, "fuzz") == 0 && pkg->e.type == UCI_TYPE_PACKAGE);
    check_tree(ctx, pkg, model);
    free_package(pkg);
    return 0;
}
