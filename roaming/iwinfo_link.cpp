#include "iwinfo_link.h"

// A firmware build finds OpenWrt's headers through -I (the staging
// directory in CFLAGS), not as system headers: iwinfo/utils.h declares
// functions that return a const pointer by const value, which -Wextra
// reports in its code, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
extern "C" {
#include <iwinfo.h>
}
#pragma GCC diagnostic pop

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr size_t kMacTextLength = 17;

// The association list's buffer, as the library asks for. Static: far
// larger than a stack frame should be, and one cycle uses it at a time.
char assoc_buf[IWINFO_BUFSIZE];

// The hardware address of ifname ("0a:1b:2c:3d:4e:5f" and a line end in
// NET_DIR/IFNAME/address) into out; empty when it cannot be read.
void read_own_address(const char *net_dir, const char *ifname, char (&out)[18]) {
    out[0] = '\0';
    char path[512];
    int n = snprintf(path, sizeof path, "%s/%s/address", net_dir, ifname);
    if (n < 0 || size_t(n) >= sizeof path || ifname[0] == '\0' || strchr(ifname, '/'))
        return;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char text[32] = {};
    ssize_t got;
    do {
        got = read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got >= ssize_t(kMacTextLength) && (got == ssize_t(kMacTextLength) || text[17] == '\n')) {
        memcpy(out, text, kMacTextLength);
        out[kMacTextLength] = '\0';
    }
}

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
    if (ops_ != nullptr)
        read_own_address(net_dir_, ifname, own_address_);
    return ops_ != nullptr;
}

int iwinfo_link::bssid(char *buf, size_t size) {
    char raw[kRawSize] = {};
    if (ops_ == nullptr || ops_->bssid == nullptr || ops_->bssid(ifname_, raw) != 0)
        return -1;
    // Backends write the hex digits in either case.
    if (own_address_[0] != '\0' && strcasecmp(raw, own_address_) == 0)
        return associated_bssid(buf, size);
    return copy_text(raw, buf, size);
}

int iwinfo_link::associated_bssid(char *buf, size_t size) {
    int len = 0;
    if (ops_->assoclist == nullptr || ops_->assoclist(ifname_, assoc_buf, &len) != 0)
        return -1;
    if (len < int(sizeof(iwinfo_assoclist_entry)))
        return copy_text("00:00:00:00:00:00", buf, size);
    iwinfo_assoclist_entry first;
    memcpy(&first, assoc_buf, sizeof first);
    const uint8_t *m = first.mac;
    snprintf(buf, size, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return 0;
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
    own_address_[0] = '\0';
    iwinfo_finish();
}
