// The worker output protocol as plain code: whatever the chunking, the same
// topic and the same messages come out.
#include "line_splitter.h"
#include "worker_output.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<std::pair<std::string, std::string>> published;

int record_publish(const char *topic, const void *payload, int length) {
    published.emplace_back(topic, std::string(static_cast<const char *>(payload), length));
    return 0;
}

struct protocol_case {
    const char *name;
    std::string output;
    std::optional<std::string> topic; // none: no topic line
    std::vector<std::string> messages;
};

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

std::vector<protocol_case> protocol_cases() {
    return {
        {"topic plus two lines", "t/1\nA\nB\n", "t/1", {"A", "B"}},
        {"one line only", "t/1\n", "t/1", {}},
        {"nothing at all", "", std::nullopt, {}},
        {"first line without newline", "t/1", std::nullopt, {}},
        {"last line without newline", "t/1\nA\nB", "t/1", {"A"}},
        {"empty line", "t/1\n\nB\n", "t/1", {"", "B"}},
        {"empty topic line", "\nA\n", "", {"A"}},
        {"8192 bytes with newline",
         "t\n" + repeat('x', 8191) + "\nnext\n",
         "t",
         {repeat('x', 8191), "next"}},
        {"8193 bytes with newline", "t\n" + repeat('y', 8192) + "\nnext\n", "t", {"next"}},
        {"far overlong line", "t\n" + repeat('q', 20000) + "\nA\n", "t", {"A"}},
        {"overlong line at the end", "t\nA\n" + repeat('q', 9000), "t", {"A"}},
        {"overlong first line", repeat('z', 8192) + "\nt\nA\n", "t", {"A"}},
        {"8192-byte topic line", repeat('z', 8191) + "\nA\n", repeat('z', 8191), {"A"}},
        {"zero byte inside a line", std::string("t\nA\0B\n", 6), "t", {std::string("A\0B", 3)}},
        {"carriage return kept", "t\nA\r\n", "t", {"A\r"}},
        {"two overlong lines in a row",
         "t\n" + repeat('a', 8200) + "\n" + repeat('b', 8192) + "\nC\n",
         "t",
         {"C"}},
    };
}

// Feeds output in pieces of the given sizes (the last size repeats).
void feed(worker_output &out, const std::string &data, const std::vector<size_t> &sizes) {
    size_t at = 0, i = 0;
    while (at < data.size()) {
        size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], data.size() - at);
        ASSERT_EQ(out.feed(data.data() + at, n), n);
        at += n;
        ++i;
    }
}

void expect_result(const worker_output &out, const protocol_case &c) {
    if (c.topic)
        EXPECT_STREQ(out.topic(), c.topic->c_str());
    else
        EXPECT_EQ(out.topic(), nullptr);
    std::vector<std::string> got;
    for (const auto &p : published) {
        EXPECT_EQ(p.first, c.topic.value_or("(none)"));
        got.push_back(p.second);
    }
    EXPECT_EQ(got, c.messages);
}

TEST(RoutingLines, SameResultForEveryChunking) {
    const std::vector<std::vector<size_t>> chunkings = {
        {1 << 20}, {1}, {2}, {3}, {7}, {4095}, {4096}, {8191}, {8192}, {8193}, {1, 8192}, {5, 1}};
    for (const auto &c : protocol_cases()) {
        for (const auto &sizes : chunkings) {
            SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << sizes[0]);
            published.clear();
            worker_output out(record_publish);
            feed(out, c.output, sizes);
            expect_result(out, c);
        }
    }
}

TEST(RoutingLines, SameResultForASplitAtEveryByte) {
    for (const auto &c : protocol_cases()) {
        if (c.output.size() > 64)
            continue; // the long ones get their boundaries below
        for (size_t at = 0; at <= c.output.size(); ++at) {
            SCOPED_TRACE(testing::Message() << c.name << ", split at " << at);
            published.clear();
            worker_output out(record_publish);
            feed(out, c.output, {at == 0 ? c.output.size() + 1 : at, c.output.size()});
            expect_result(out, c);
        }
    }
}

TEST(RoutingLines, SameResultForSplitsAroundTheBufferBoundaries) {
    for (const auto &c : protocol_cases()) {
        if (c.output.size() <= 64)
            continue;
        for (size_t at : {size_t(1), size_t(2), size_t(3), size_t(8190), size_t(8191), size_t(8192),
                          size_t(8193), size_t(8194), size_t(8195), size_t(16385)}) {
            SCOPED_TRACE(testing::Message() << c.name << ", split at " << at);
            published.clear();
            worker_output out(record_publish);
            feed(out, c.output, {at, c.output.size()});
            expect_result(out, c);
        }
    }
}

TEST(RoutingLines, LineIsPublishedTheMomentItsNewlineArrives) {
    published.clear();
    worker_output out(record_publish);
    out.feed("t\nfir", 5);
    EXPECT_TRUE(published.empty());
    out.feed("st", 2);
    EXPECT_TRUE(published.empty());
    out.feed("\nsec", 4);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].second, "first");
    out.feed("ond\n", 4);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[1].second, "second");
}

struct refusing_handler {
    int refusals_left;
    std::vector<std::string> lines;
    static bool take(void *context, char *line, size_t length) {
        auto *self = static_cast<refusing_handler *>(context);
        if (self->refusals_left > 0) {
            --self->refusals_left;
            return false;
        }
        self->lines.emplace_back(line, length);
        return true;
    }
};

TEST(RoutingLines, KeptLineIsOfferedAgainFirst) {
    line_splitter lines;
    refusing_handler h{1, {}};
    lines.feed("one\ntwo\n", 8, refusing_handler::take, &h);
    EXPECT_TRUE(h.lines.empty());
    EXPECT_EQ(lines.pending(), 8u);
    lines.feed("three\n", 6, refusing_handler::take, &h);
    EXPECT_EQ(h.lines, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(lines.pending(), 0u);
}

TEST(RoutingLines, KeptLineFillingTheBufferBlocksUntilTaken) {
    line_splitter lines;
    refusing_handler h{1, {}};
    std::string full = repeat('k', 8191) + "\n";
    EXPECT_EQ(lines.feed(full.data(), full.size(), refusing_handler::take, &h), full.size());
    size_t room;
    lines.space(&room);
    EXPECT_EQ(room, 0u);
    // The next attempt offers the kept line again, and then there is room.
    EXPECT_EQ(lines.feed("x\n", 2, refusing_handler::take, &h), 2u);
    EXPECT_EQ(h.lines, (std::vector<std::string>{repeat('k', 8191), "x"}));
}

TEST(RoutingLines, DiscardingLastsUntilTheNextNewline) {
    line_splitter lines;
    refusing_handler h{0, {}};
    std::string big = repeat('d', 8192);
    lines.feed(big.data(), big.size(), refusing_handler::take, &h);
    EXPECT_TRUE(lines.discarding());
    EXPECT_EQ(lines.pending(), 0u);
    lines.feed("more", 4, refusing_handler::take, &h);
    EXPECT_TRUE(lines.discarding());
    lines.feed("\nkept\n", 6, refusing_handler::take, &h);
    EXPECT_FALSE(lines.discarding());
    EXPECT_EQ(h.lines, (std::vector<std::string>{"kept"}));
}

} // namespace
