// The clients tree: keys of 12 characters, memcmp order, the log lines of
// each change, and the "get_client" message built from it.
#include "log.h"
#include "registry.h"
#include "stderr_capture.h"

#include "ubox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct op {
    enum { upsert, remove } kind;
    const char *id;
    const char *info;
};

struct record {
    std::string key;
    std::string info;
    bool operator==(const record &o) const { return key == o.key && info == o.info; }
};

std::ostream &operator<<(std::ostream &os, const record &r) {
    return os << "{" << r.key << ", " << r.info << "}";
}

std::vector<record> records() {
    std::vector<record> out;
    clients_visit(
        [](void *context, const char *key, int32_t online, const char *info) {
            EXPECT_EQ(online, 0);
            static_cast<std::vector<record> *>(context)->push_back({key, info ? info : "(none)"});
        },
        &out);
    return out;
}

struct registry_case {
    const char *name;
    std::vector<op> ops;
    std::vector<record> expected;
    std::string log; // at threshold 4, on standard error
};

const char long_id[] = "abcdefghijklmnop";

TEST(Registry, Cases) {
    const registry_case cases[] = {
        {"empty", {}, {}, ""},
        {"update twice keeps one record with the second info",
         {{op::upsert, "dev1", "one"}, {op::upsert, "dev1", "two"}},
         {{"dev1", "two"}},
         "client add dev1client update dev1"},
        {"a 12-character id",
         {{op::upsert, "abcdefghijkl", "one"}, {op::upsert, "abcdefghijkl", "two"}},
         {{"abcdefghijkl", "two"}},
         "client add abcdefghijklclient update abcdefghijkl"},
        {"a long id is updated by the same id",
         {{op::upsert, long_id, "one"}, {op::upsert, long_id, "two"}},
         {{"abcdefghijkl", "two"}},
         std::string("client add ") + long_id + "client update " + long_id},
        {"a long id is deleted by the same id",
         {{op::upsert, long_id, "one"}, {op::remove, long_id, nullptr}},
         {},
         std::string("client add ") + long_id},
        {"ids that agree in 12 characters share a record",
         {{op::upsert, "abcdefghijklX", "one"}, {op::upsert, "abcdefghijklY", "two"}},
         {{"abcdefghijkl", "two"}},
         "client add abcdefghijklXclient update abcdefghijklY"},
        {"the 12-character id finds the record of a longer one",
         {{op::upsert, long_id, "one"}, {op::remove, "abcdefghijkl", nullptr}},
         {},
         std::string("client add ") + long_id},
        {"a shorter prefix is another client",
         {{op::upsert, "abcdefghijkl", "one"}, {op::upsert, "abcdefghijk", "two"}},
         {{"abcdefghijk", "two"}, {"abcdefghijkl", "one"}},
         "client add abcdefghijklclient add abcdefghijk"},
        {"deleting an absent id changes nothing",
         {{op::upsert, "dev1", "one"}, {op::remove, "dev2", nullptr}},
         {{"dev1", "one"}},
         "client add dev1"},
        {"the empty id is a client like any other",
         {{op::upsert, "", "e"}, {op::upsert, "x", "y"}, {op::remove, "", nullptr}},
         {{"x", "y"}},
         "client add client add x"},
        {"missing id or info does nothing",
         {{op::upsert, nullptr, "i"},
          {op::upsert, "dev1", nullptr},
          {op::remove, nullptr, nullptr}},
         {},
         ""},
        {"memcmp order of unsigned bytes",
         {{op::upsert, "b", "1"},
          {op::upsert, "\xff", "2"},
          {op::upsert, "ab", "3"},
          {op::upsert, "a", "4"},
          {op::upsert, "A", "5"}},
         {{"A", "5"}, {"a", "4"}, {"ab", "3"}, {"b", "1"}, {"\xff", "2"}},
         "client add bclient add \xff"
         "client add abclient add aclient add A"},
        {"an empty info text is kept",
         {{op::upsert, "dev1", ""}},
         {{"dev1", ""}},
         "client add dev1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clients_init();
        stderr_capture capture;
        log_open("test", 0, 4);
        for (const auto &o : c.ops) {
            if (o.kind == op::upsert)
                client_upsert(o.id, o.info);
            else
                client_delete(o.id);
        }
        EXPECT_EQ(records(), c.expected);
        EXPECT_EQ(clients_count(), c.expected.size());
        EXPECT_EQ(capture.text(), c.log);
    }
}

// One element of the "client" array, read back from the message.
struct listed {
    std::string table_name;
    int32_t index = -1;
    std::string id;
    int32_t online = -1;
    bool has_info = false;
    std::string info;
    std::vector<std::string> members;
};

std::vector<listed> read_list(blob_buf *buf, int32_t *count, bool *has_array,
                              std::vector<std::string> *top) {
    std::vector<listed> out;
    *has_array = false;
    blob_attr *attr;
    size_t rem;
    blob_for_each_attr(attr, buf->head, rem) {
        top->push_back(blobmsg_name(attr));
        if (!strcmp(blobmsg_name(attr), "count") && blobmsg_type(attr) == BLOBMSG_TYPE_INT32)
            *count = static_cast<int32_t>(blobmsg_get_u32(attr));
        if (strcmp(blobmsg_name(attr), "client") || blobmsg_type(attr) != BLOBMSG_TYPE_ARRAY)
            continue;
        *has_array = true;
        blob_attr *table;
        size_t trem;
        blobmsg_for_each_attr(table, attr, trem) {
            EXPECT_EQ(blobmsg_type(table), BLOBMSG_TYPE_TABLE);
            listed l;
            l.table_name = blobmsg_name(table);
            blob_attr *m;
            size_t mrem;
            blobmsg_for_each_attr(m, table, mrem) {
                std::string name = blobmsg_name(m);
                l.members.push_back(name);
                if (name == "index")
                    l.index = static_cast<int32_t>(blobmsg_get_u32(m));
                else if (name == "online")
                    l.online = static_cast<int32_t>(blobmsg_get_u32(m));
                else if (name == "id")
                    l.id = blobmsg_get_string(m);
                else if (name == "info") {
                    l.has_info = true;
                    l.info = blobmsg_get_string(m);
                }
            }
            out.push_back(l);
        }
    }
    return out;
}

TEST(Registry, EmptyListHasOnlyCount) {
    clients_init();
    blob_buf buf{};
    build_client_list(&buf);
    int32_t count = -1;
    bool has_array;
    std::vector<std::string> top;
    EXPECT_TRUE(read_list(&buf, &count, &has_array, &top).empty());
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(has_array);
    EXPECT_EQ(top, (std::vector<std::string>{"count"}));
    blob_buf_free(&buf);
}

TEST(Registry, ListHoldsEveryRecordInTreeOrder) {
    clients_init();
    log_open("test", 0, 0);
    client_upsert("zz", "last");
    client_upsert(long_id, "long");
    client_upsert("a", "first");
    blob_buf buf{};
    // A used buffer is started afresh.
    blob_buf_init(&buf, 0);
    blobmsg_add_string(&buf, "stale", "x");
    build_client_list(&buf);
    int32_t count = -1;
    bool has_array;
    std::vector<std::string> top;
    auto list = read_list(&buf, &count, &has_array, &top);
    EXPECT_EQ(top, (std::vector<std::string>{"count", "client"}));
    EXPECT_EQ(count, 3);
    ASSERT_EQ(list.size(), 3u);
    const char *ids[] = {"a", "abcdefghijkl", "zz"};
    const char *infos[] = {"first", "long", "last"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].table_name, "client");
        EXPECT_EQ(list[i].members, (std::vector<std::string>{"index", "id", "online", "info"}));
        EXPECT_EQ(list[i].index, i);
        EXPECT_EQ(list[i].id, ids[i]);
        EXPECT_EQ(list[i].online, 0);
        EXPECT_EQ(list[i].info, infos[i]);
    }
    blob_buf_free(&buf);
}

} // namespace
