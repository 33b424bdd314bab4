#include "iwinfo_link.h"

extern "C" {
#include <iwinfo.h>
}

#include <cstdio>

namespace {

// Room for what a backend writes: a BSSID needs 18 bytes, an SSID up to
// 32 octets that the backend need not terminate, so the buffer starts
// zeroed and is larger than either.
constexpr size_t kRawSize = 64;

int copy_text(const char *raw, char *buf, size_t size) {
    snprintf(buf, size, "%s", raw);
    return 0;
}

} // namespace

bool iwinfo_link::find_backend(const char *ifname) {
    ifname_ = ifname;
    ops_ = iwinfo_backend(ifname);
    return ops_ != nullptr;
}

int iwinfo_link::bssid(char *buf, size_t size) {
    char raw[kRawSize] = {};
    if (ops_ == nullptr || ops_->bssid == nullptr || ops_->bssid(ifname_, raw) != 0)
        return -1;
    return copy_text(raw, buf, size);
}

int iwinfo_link::ssid(char *buf, size_t size) {
    char raw[kRawSize] = {};
    if (ops_ == nullptr || ops_->ssid == nullptr || ops_->ssid(ifname_, raw) != 0)
        return -1;
    return copy_text(raw, buf, size);
}

int iwinfo_link::frequency(int32_t *mhz) {
    int value = 0;
    if (ops_ == nullptr || ops_->frequency == nullptr || ops_->frequency(ifname_, &value) != 0)
        return -1;
    *mhz = value;
    return 0;
}

int iwinfo_link::signal(int32_t *dbm) {
    int value = 0;
    if (ops_ == nullptr || ops_->signal == nullptr || ops_->signal(ifname_, &value) != 0)
        return -1;
    *dbm = value;
    return 0;
}

void iwinfo_link::finish() {
    ops_ = nullptr;
    ifname_ = nullptr;
    iwinfo_finish();
}
