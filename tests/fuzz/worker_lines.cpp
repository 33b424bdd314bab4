// Fuzz target: a worker's output as the agent reads it from the pipe, in
// pieces whose sizes the input chooses. Every message published must be the
// one that the output protocol gives for the whole byte stream, whatever
// the pieces: the first complete line names the topic, every later line is
// one message, a line that does not fit with its newline into one buffer is
// dropped whole, and output after the last newline is never published.
//
// Input: a run of pieces, each led by a control byte c. Below 0x80, c & 0x3f
// bytes follow and are taken as they are; from 0x80 on, a length byte and a
// fill byte follow, standing for ((c & 0x3f) << 8 | length) copies of the
// fill byte, so that lines around the buffer size need no large inputs.
// With bit 0x40 set the piece is read straight into space()/commit(), as the
// agent's pipe reader does; otherwise it goes through feed().
#include "fuzz_check.h"

#include "line_splitter.h"
#include "worker_output.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Room for a line longer than the buffer and lines after it; longer streams
// only slow the runs down.
constexpr size_t stream_max = 2 * line_splitter::capacity + 256;

struct piece {
    size_t offset; // into the stream
    size_t length;
    bool direct;
};

// The whole stream the pieces make, and where each piece lies in it.
struct output {
    std::string stream;
    std::vector<piece> pieces;
};

output split(const uint8_t *data, size_t size) {
    output out;
    size_t i = 0;
    while (i < size && out.stream.size() < stream_max) {
        const uint8_t c = data[i++];
        const bool direct = (c & 0x40) != 0;
        const size_t offset = out.stream.size();
        if (c < 0x80) {
            const size_t want = c & 0x3f;
            const size_t n = want < size - i ? want : size - i;
            out.stream.append(reinterpret_cast<const char *>(data + i), n);
            out.pieces.push_back({offset, n, direct});
            i += n;
            continue;
        }
        if (size - i < 2)
            break;
        const size_t n = size_t(c & 0x3f) << 8 | data[i];
        out.stream.append(n, char(data[i + 1]));
        out.pieces.push_back({offset, n, direct});
        i += 2;
    }
    return out;
}

struct line {
    size_t offset; // into the stream
    size_t length; // without the newline
};

// The protocol over the whole stream, line by line.
struct expectation {
    bool has_topic = false;
    std::string topic;
    std::vector<line> messages;
    size_t pending = 0;
    bool discarding = false;
};

expectation expect(const std::string &stream) {
    expectation e;
    size_t start = 0;
    for (;;) {
        const size_t newline = stream.find('\n', start);
        if (newline == std::string::npos)
            break;
        const size_t length = newline - start;
        if (length + 1 <= line_splitter::capacity) {
            if (!e.has_topic) {
                // The topic is kept as a C text: up to its first zero byte.
                e.topic.assign(stream.c_str() + start, strnlen(stream.c_str() + start, length));
                e.has_topic = true;
            } else {
                e.messages.push_back({start, length});
            }
        }
        start = newline + 1;
    }
    const size_t rest = stream.size() - start;
    e.discarding = rest >= line_splitter::capacity;
    e.pending = e.discarding ? 0 : rest;
    return e;
}

// What the publisher compares each message with.
const std::string *g_stream;
const expectation *g_expected;
size_t g_published;

int check_publish(const char *topic, const void *payload, int length) {
    FUZZ_CHECK(g_published < g_expected->messages.size());
    const line &want = g_expected->messages[g_published++];
    FUZZ_CHECK(g_expected->topic == topic);
    FUZZ_CHECK(length >= 0 && size_t(length) == want.length);
    FUZZ_CHECK(memcmp(payload, g_stream->data() + want.offset, want.length) == 0);
    return 0;
}

void put_direct(worker_output &out, const char *bytes, size_t n) {
    size_t taken = 0;
    while (taken < n) {
        size_t room = 0;
        char *to = out.space(&room);
        // Nothing keeps a line here (the copy of the topic does not fail),
        // so there is always room.
        FUZZ_CHECK(room > 0 && room <= line_splitter::capacity);
        const size_t piece = n - taken < room ? n - taken : room;
        memcpy(to, bytes + taken, piece);
        out.commit(piece);
        taken += piece;
    }
    out.commit(0);
}

bool count_line(void *context, char *text, size_t length) {
    FUZZ_CHECK(text[length] == '\0' && length < line_splitter::capacity);
    ++*static_cast<size_t *>(context);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const output o = split(data, size);
    const expectation e = expect(o.stream);
    g_stream = &o.stream;
    g_expected = &e;
    g_published = 0;
    {
        worker_output out(check_publish);
        for (const piece &p : o.pieces) {
            const char *bytes = o.stream.data() + p.offset;
            if (p.direct)
                put_direct(out, bytes, p.length);
            else
                FUZZ_CHECK(out.feed(bytes, p.length) == p.length);
        }
        FUZZ_CHECK(e.has_topic == (out.topic() != nullptr));
        if (e.has_topic)
            FUZZ_CHECK(e.topic == out.topic());
        FUZZ_CHECK(g_published == e.messages.size());
    }
    // The splitter alone, fed the stream in one go, holds what is left.
    line_splitter lines;
    size_t count = 0;
    FUZZ_CHECK(lines.feed(o.stream.data(), o.stream.size(), count_line, &count) == o.stream.size());
    FUZZ_CHECK(count == e.messages.size() + (e.has_topic ? 1 : 0));
    FUZZ_CHECK(lines.pending() == e.pending);
    FUZZ_CHECK(lines.discarding() == e.discarding);
    return 0;
}
