#include "worker_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

worker_output::~worker_output() {
    free(topic_);
}

bool worker_output::on_line(void *context, char *line, size_t length) {
    auto *self = static_cast<worker_output *>(context);
    if (!self->topic_) {
        self->topic_ = strdup(line);
        if (!self->topic_) {
            // Kept, so that the line is tried again with the next output.
            fprintf(stderr, "dup %s failed\n", line);
            return false;
        }
        return true;
    }
    if (self->take_) {
        if (self->take_(self->context_, self->topic_, line, length))
            return true;
        self->held_ = true;
        return false;
    }
    self->publish_(self->topic_, line, static_cast<int>(length));
    return true;
}
