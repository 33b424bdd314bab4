// The clients tree: whole ids up to their limit, memcmp order, the log
// lines and results of each change, the size bound of the "get_client"
// message, and the message built from it.
#include "log.h"
#include "registry.h"
#include "stderr_capture.h"

#include "ubox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct op {
    enum { upsert, remove } kind;
    const char *id;
    const char *info;
    client_result result = CLIENT_DONE;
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
const std::string id_at_limit(client_id_max, 'x');
const std::string id_beyond_limit(client_id_max + 1, 'x');

TEST(Registry, Cases) {
    const registry_case cases[] = {
        {"empty", {}, {}, ""},
        {"update twice keeps one record with the second info",
         {{op::upsert, "dev1", "one"}, {op::upsert, "dev1", "two"}},
         {{"dev1", "two"}},
         "client add dev1client update dev1"},
        {"a long id is kept whole, updated and deleted by the same id",
         {{op::upsert, long_id, "one"},
          {op::upsert, long_id, "two"},
          {op::upsert, "x", "x"},
          {op::remove, long_id, nullptr}},
         {{"x", "x"}},
         std::string("client add ") + long_id + "client update " + long_id + "client add x"},
        {"ids that agree in their first 12 characters are different clients",
         {{op::upsert, "abcdefghijkl-1", "one"},
          {op::upsert, "abcdefghijkl-2", "two"},
          {op::upsert, "abcdefghijkl", "three"}},
         {{"abcdefghijkl", "three"}, {"abcdefghijkl-1", "one"}, {"abcdefghijkl-2", "two"}},
         "client add abcdefghijkl-1client add abcdefghijkl-2client add abcdefghijkl"},
        {"deleting a longer id leaves its prefix alone, and the other way round",
         {{op::upsert, "abcdefghijkl", "short"},
          {op::upsert, long_id, "long"},
          {op::remove, "abcdefghijklXYZ", nullptr},
          {op::remove, "abcdefghijk", nullptr}},
         {{"abcdefghijkl", "short"}, {long_id, "long"}},
         std::string("client add abcdefghijklclient add ") + long_id},
        {"an id at the limit is kept, one beyond it refused everywhere",
         {{op::upsert, id_at_limit.c_str(), "a"},
          {op::upsert, id_beyond_limit.c_str(), "b", CLIENT_BAD_ID},
          {op::remove, id_beyond_limit.c_str(), nullptr, CLIENT_BAD_ID}},
         {{id_at_limit, "a"}},
         "client add " + id_at_limit},
        {"deleting an absent id changes nothing",
         {{op::upsert, "dev1", "one"}, {op::remove, "dev2", nullptr}},
         {{"dev1", "one"}},
         "client add dev1"},
        {"the empty id is a client like any other",
         {{op::upsert, "", "e"}, {op::upsert, "x", "y"}, {op::remove, "", nullptr}},
         {{"x", "y"}},
         "client add client add x"},
        {"missing id or info does nothing",
         {{op::upsert, nullptr, "i", CLIENT_BAD_ID},
          {op::upsert, "dev1", nullptr, CLIENT_BAD_ID},
          {op::remove, nullptr, nullptr, CLIENT_BAD_ID}},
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
                EXPECT_EQ(client_upsert(o.id, o.info), o.result) << (o.id ? o.id : "(null)");
            else
                EXPECT_EQ(client_delete(o.id), o.result) << (o.id ? o.id : "(null)");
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
    const char *ids[] = {"a", long_id, "zz"};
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

// The size the tree accounts for is the size of the message it builds.
size_t built_bytes() {
    blob_buf buf{};
    EXPECT_EQ(build_client_list(&buf), 0);
    size_t bytes = blob_len(buf.head);
    blob_buf_free(&buf);
    return bytes;
}

TEST(Registry, AccountedSizeIsTheBuiltMessagesSize) {
    clients_init();
    log_open("test", 0, 0);
    EXPECT_EQ(client_list_bytes(), built_bytes());
    // Every id and info length modulo the alignment, and the longest id.
    const size_t lengths[] = {0, 1, 2, 3, 4, 5, 150, client_id_max};
    for (size_t id_length : lengths) {
        for (size_t info_length : lengths) {
            std::string id(id_length, 'i');
            id += std::to_string(info_length);
            if (id.size() > client_id_max)
                id.erase(0, id.size() - client_id_max);
            ASSERT_EQ(client_upsert(id.c_str(), std::string(info_length, 'n').c_str()),
                      CLIENT_DONE);
        }
    }
    EXPECT_EQ(client_list_bytes(), built_bytes());
    // Replacing an info by a shorter and a longer one, and deleting.
    client_upsert("i0", "a much longer info text than before");
    client_upsert("i1", "");
    client_delete("i2");
    EXPECT_EQ(client_list_bytes(), built_bytes());
    clients_init();
    EXPECT_EQ(client_list_bytes(), built_bytes());
}

TEST(Registry, FullTreeRefusesWhatWouldNotFitIntoOneReply) {
    clients_init();
    stderr_capture capture;
    log_open("test", 0, 2);
    // Fill with large records, then fill the rest to the byte.
    const std::string big(60000, 'b');
    size_t big_entry = client_list_entry_bytes(4, big.size());
    for (int n = 0; client_list_bytes() + 2 * big_entry <= client_list_budget(); ++n) {
        char id[16];
        snprintf(id, sizeof id, "b%03d", n); // 4 characters, as big_entry counts
        ASSERT_EQ(client_upsert(id, big.c_str()), CLIENT_DONE);
    }
    size_t room = client_list_budget() - client_list_bytes();
    size_t fixed = client_list_entry_bytes(4, 0);
    ASSERT_GT(room, fixed);
    // An info length whose record takes exactly the room left.
    std::string last_info(room - fixed, 'l');
    ASSERT_EQ(client_list_entry_bytes(4, last_info.size()), room);
    EXPECT_EQ(client_upsert("last", last_info.c_str()), CLIENT_DONE);
    EXPECT_EQ(client_list_bytes(), client_list_budget());
    EXPECT_EQ(built_bytes(), client_list_budget());
    EXPECT_TRUE(capture.text().empty()) << capture.text();

    size_t count = clients_count();
    EXPECT_EQ(client_upsert("one-more", ""), CLIENT_FULL);
    EXPECT_NE(capture.text().find("clients tree full: new client one-more refused"),
              std::string::npos)
        << capture.text();
    // A longer info for a known client does not fit either; a shorter one does.
    EXPECT_EQ(client_upsert("last", (last_info + "four").c_str()), CLIENT_FULL);
    EXPECT_EQ(clients_count(), count);
    EXPECT_EQ(client_upsert("last", "short"), CLIENT_DONE);
    EXPECT_EQ(client_upsert("one-more", ""), CLIENT_DONE);
    EXPECT_EQ(client_list_bytes(), built_bytes());
    EXPECT_LE(client_list_bytes(), client_list_budget());
}

} // namespace
