#include "outbox.h"

#include <cstdlib>
#include <cstring>

struct outbox::stream {
    size_t waiting; // bytes of its lines here
    int lines;      // and how many
    bool closed;    // the worker is done with it
    bool shared;    // bound by max_stream_bytes_ (until lift_share)
    size_t cost;    // of this record, against the total
    char topic[1];
};

// One record per line: the link, its stream and the text in one allocation.
struct outbox::entry {
    entry *next;
    stream *owner;
    int length;
    char line[1];
};

outbox::~outbox() {
    while (head_) {
        entry *e = head_;
        head_ = e->next;
        stream *s = e->owner;
        free(e);
        if (--s->lines == 0 && s->closed)
            free(s);
    }
}

size_t outbox::cost(size_t length) {
    return offsetof(entry, line) + length + 1;
}

size_t outbox::stream_cost(size_t length) {
    return offsetof(stream, topic) + length + 1;
}

size_t outbox::waiting(const stream *s) {
    return s ? s->waiting : 0;
}

outbox::stream *outbox::open(const char *topic) {
    size_t length = strlen(topic);
    size_t c = stream_cost(length);
    if (c > max_bytes_ - bytes_ || bytes_ > max_bytes_)
        return nullptr;
    auto *s = static_cast<stream *>(malloc(c));
    if (!s)
        return nullptr;
    s->waiting = 0;
    s->lines = 0;
    s->closed = false;
    s->shared = true;
    s->cost = c;
    memcpy(s->topic, topic, length + 1);
    bytes_ += c;
    return s;
}

void outbox::free_if_done(stream *s) {
    if (s->closed && s->lines == 0) {
        bytes_ -= s->cost;
        free(s);
    }
}

void outbox::lift_share(stream *s) {
    if (s)
        s->shared = false;
}

void outbox::close(stream *s) {
    if (!s)
        return;
    s->closed = true;
    free_if_done(s);
}

bool outbox::push(stream *s, const char *line, size_t length) {
    size_t c = cost(length);
    // An 8 KiB line fits any bound chosen here; the check keeps the
    // length an int for the library.
    if (!s || length > 0x7fffffff || c > max_bytes_ - bytes_ || bytes_ > max_bytes_ ||
        (s->shared && s->waiting + c > max_stream_bytes_))
        return false;
    auto *e = static_cast<entry *>(malloc(c));
    if (!e)
        return false;
    e->next = nullptr;
    e->owner = s;
    e->length = static_cast<int>(length);
    memcpy(e->line, line, length);
    e->line[length] = '\0';
    if (tail_)
        tail_->next = e;
    else
        head_ = e;
    tail_ = e;
    ++lines_;
    bytes_ += c;
    s->waiting += c;
    ++s->lines;
    return true;
}

int outbox::send(gate may_publish, publisher publish) {
    int sent = 0;
    while (head_ && may_publish() && send_one(publish))
        ++sent;
    return sent;
}

bool outbox::send_one(publisher publish) {
    entry *e = head_;
    if (!e)
        return false;
    head_ = e->next;
    if (!head_)
        tail_ = nullptr;
    size_t c = cost(size_t(e->length));
    --lines_;
    bytes_ -= c;
    stream *s = e->owner;
    s->waiting -= c;
    --s->lines;
    publish(s->topic, e->line, e->length);
    free(e);
    free_if_done(s);
    return true;
}
