#include "status_reply.h"

#include "counters.h"
#include "event.h"
#include "options.h"
#include "profile.h"

#include <ctime>

int64_t monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec);
}

void put_status(struct blob_buf *b, int64_t now_s) {
    const discovery_counters &c = g_counters;
    blobmsg_add_string(b, "mode", g_tavdis_mode == tavdis_mode_client ? "client" : "controller");
    blobmsg_add_string(b, "interface", g_ifname ? g_ifname : "");
    if (g_request_status == 1) {
        void *t = blobmsg_open_table(b, "controller");
        blobmsg_add_string(b, "ip", g_ac_profile.ip);
        blobmsg_add_string(b, "mac", g_ac_profile.mac);
        blobmsg_add_u32(b, "port", uint32_t(g_ac_profile.port));
        blobmsg_add_string(b, "proto", g_ac_profile.proto);
        blobmsg_add_u64(b, "age", uint64_t(now_s - c.profile_stored_s));
        blobmsg_close_table(b, t);
    } else {
        blobmsg_add_string(b, "controller", "none");
    }
    void *d = blobmsg_open_table(b, "datagrams");
    blobmsg_add_u64(b, "received", c.received);
    blobmsg_add_u64(b, "accepted", c.accepted);
    void *r = blobmsg_open_table(b, "dropped");
    for (int i = 0; i < drop_reasons; ++i)
        blobmsg_add_u64(b, discovery_drop_names[i], c.dropped[i]);
    blobmsg_close_table(b, r);
    blobmsg_close_table(b, d);
    void *s = blobmsg_open_table(b, "sent");
    blobmsg_add_u64(b, "requests", c.requests_sent);
    blobmsg_add_u64(b, "announcements", c.announcements_sent);
    blobmsg_add_u64(b, "requests_answered", c.requests_answered);
    blobmsg_add_u64(b, "failed", c.sends_failed);
    blobmsg_close_table(b, s);
    void *e = blobmsg_open_table(b, "events");
    blobmsg_add_u32(b, "raised", c.events_raised);
    blobmsg_add_u32(b, "coalesced", discovery_events_coalesced());
    blobmsg_add_u32(b, "lost", c.events_lost);
    blobmsg_add_u32(b, "killed", c.events_killed);
    int64_t started = 0;
    const bool running = discovery_event_running(&started);
    blobmsg_add_u8(b, "running", running);
    if (running)
        blobmsg_add_u64(b, "running_for", uint64_t(now_s - started));
    blobmsg_close_table(b, e);
}
