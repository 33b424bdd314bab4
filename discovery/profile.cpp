#include "profile.h"

#include <cstring>

ac_profile g_ac_profile;
int32_t g_request_status = 0;

namespace {

void store(char (&field)[64], const char *text) {
    const size_t n = strnlen(text, sizeof field - 1);
    memcpy(field, text, n);
    field[n] = '\0';
}

} // namespace

void profile_store(ac_profile *p, const char *mac, const char *ip, const char *proto,
                   int32_t port) {
    store(p->mac, mac);
    store(p->ip, ip);
    store(p->proto, proto);
    p->port = port;
}

bool profile_take(const char *mac, const char *ip, const char *proto, int32_t port) {
    ac_profile &p = g_ac_profile;
    if (g_request_status == 0) {
        profile_store(&p, mac, ip, proto, port);
        g_request_status = 1;
        return true;
    }
    return profile_differs(mac, ip, proto, port);
}

bool profile_differs(const char *mac, const char *ip, const char *proto, int32_t port) {
    const ac_profile &p = g_ac_profile;
    return g_request_status == 0 || strcmp(p.mac, mac) != 0 || strcmp(p.ip, ip) != 0 ||
           strcmp(p.proto, proto) != 0 || p.port != port;
}

int request_period_ms() {
    return g_request_status == 1 ? 30000 : 5000;
}
