#include "wait_queue.h"

#include <cstdlib>
#include <cstring>

// One record per message: the link and the text in one allocation.
struct wait_queue::entry {
    entry *next;
    size_t cost;
    char text[1];
};

wait_queue::~wait_queue() {
    while (head_)
        pop();
}

size_t wait_queue::cost(size_t length) {
    return offsetof(entry, text) + length + 1;
}

bool wait_queue::push(const char *text) {
    size_t length = strlen(text);
    size_t c = cost(length);
    if (count_ >= max_messages_ || c > max_bytes_ - bytes_ || bytes_ > max_bytes_)
        return false;
    auto *e = static_cast<entry *>(malloc(c));
    if (!e)
        return false;
    e->next = nullptr;
    e->cost = c;
    memcpy(e->text, text, length + 1);
    if (tail_)
        tail_->next = e;
    else
        head_ = e;
    tail_ = e;
    ++count_;
    bytes_ += c;
    return true;
}

const char *wait_queue::front() const {
    return head_ ? head_->text : nullptr;
}

void wait_queue::pop() {
    entry *e = head_;
    if (!e)
        return;
    head_ = e->next;
    if (!head_)
        tail_ = nullptr;
    --count_;
    bytes_ -= e->cost;
    free(e);
}
