#include "inflight.h"

#include <cstdlib>
#include <cstring>

inflight::~inflight() {
    while (head_) {
        record *r = head_;
        head_ = r->next;
        free(r);
    }
}

size_t inflight::cost(size_t topic_length, size_t length) {
    return offsetof(record, topic) + topic_length + 1 + length + 1;
}

bool inflight::has_room(int window, size_t topic_length, size_t length) const {
    if (unacked_ >= window)
        return false;
    return count_ == 0 || bytes_ + cost(topic_length, length) <= max_bytes_;
}

inflight::record *inflight::add(const char *topic, const void *payload, int length) {
    size_t topic_length = strlen(topic);
    size_t n = length > 0 ? size_t(length) : 0;
    size_t c = cost(topic_length, n);
    auto *r = static_cast<record *>(malloc(c));
    if (!r)
        return nullptr;
    r->next = nullptr;
    r->mid = -1;
    r->length = int(n);
    r->cost = c;
    memcpy(r->topic, topic, topic_length + 1);
    r->payload = r->topic + topic_length + 1;
    if (n)
        memcpy(r->payload, payload, n);
    r->payload[n] = '\0';
    if (tail_)
        tail_->next = r;
    else
        head_ = r;
    tail_ = r;
    ++count_;
    bytes_ += c;
    return r;
}

void inflight::sent(record *r, int mid) {
    if (r->mid < 0)
        ++unacked_;
    r->mid = mid;
}

void inflight::remove(record *r) {
    record **at = &head_;
    record *previous = nullptr;
    while (*at && *at != r) {
        previous = *at;
        at = &(*at)->next;
    }
    if (!*at)
        return;
    *at = r->next;
    if (tail_ == r)
        tail_ = previous;
    --count_;
    if (r->mid >= 0)
        --unacked_;
    bytes_ -= r->cost;
    free(r);
}

inflight::record *inflight::find(int mid) const {
    for (record *r = head_; r; r = r->next)
        if (r->mid == mid)
            return r;
    return nullptr;
}

inflight::record *inflight::find_sent() const {
    for (record *r = head_; r; r = r->next)
        if (r->mid >= 0)
            return r;
    return nullptr;
}

void inflight::connection_lost() {
    for (record *r = head_; r; r = r->next)
        r->mid = -1;
    unacked_ = 0;
}

inflight::record *inflight::next_unsent() const {
    for (record *r = head_; r; r = r->next)
        if (r->mid < 0)
            return r;
    return nullptr;
}
