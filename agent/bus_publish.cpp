#include "bus_publish.h"

#include "broker.h"
#include "flow_control.h"
#include "outbox.h"
#include "stats.h"
#include "worker.h"

#include <cstddef>

namespace {

// Each call is a stream of one line, closed at once: freed with its line.
outbox waiting_calls(BUS_OUTBOX_MAX_BYTES, BUS_OUTBOX_MAX_BYTES);

} // namespace

int bus_publish(const char *topic, const char *message, int length) {
    if (waiting_calls.empty() && publish_window_has_room()) {
        mqtt_publish(topic, message, length);
        return 0;
    }
    outbox::stream *call = waiting_calls.open(topic);
    bool kept = call && waiting_calls.push(call, message, size_t(length));
    waiting_calls.close(call);
    if (!kept) {
        ++stats.pub_refused;
        return -1;
    }
    // Goes out as acknowledgements open the window (workers_window_opened).
    return 0;
}

int bus_publications_waiting() {
    return waiting_calls.lines();
}

bool bus_publish_next() {
    return waiting_calls.send_one(mqtt_publish);
}
