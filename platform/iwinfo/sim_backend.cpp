// The simulated backend: every operation reads the interface's file afresh.
extern "C" {
#include <iwinfo.h>
}

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim_file.h"

namespace {

const char default_sim_dir[] = "/var/run/iwinfo-sim";
// An interface file is a few lines; more than this is not one.
const size_t max_file_size = 64 * 1024;

const char *sim_dir() {
    const char *dir = getenv("IWINFO_SIM_DIR");
    return dir && *dir ? dir : default_sim_dir;
}

// The interface file's text; false when it cannot be read.
bool read_interface(const char *ifname, std::string &text) {
    std::string path;
    if (!iwinfo_sim::interface_path(sim_dir(), ifname, path))
        return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    char buf[1024];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > max_file_size) {
            ok = false;
            break;
        }
    }
    close(fd);
    return ok;
}

bool read_key(const char *ifname, const char *key, std::string &value) {
    std::string text;
    return read_interface(ifname, text) && iwinfo_sim::find_value(text, key, value);
}

int sim_probe(const char *ifname) {
    std::string text;
    return read_interface(ifname, text) ? 1 : 0;
}

// Copies a value of at most max bytes, and a terminator, into buf.
int copy_text(const char *ifname, const char *key, size_t max, char *buf) {
    std::string value;
    if (!buf || !read_key(ifname, key, value) || value.size() > max)
        return -1;
    memcpy(buf, value.c_str(), value.size() + 1);
    return 0;
}

int read_number(const char *ifname, const char *key, int *out) {
    std::string value;
    int v = 0;
    if (!out || !read_key(ifname, key, value) || !iwinfo_sim::parse_int(value, v))
        return -1;
    *out = v;
    return 0;
}

// "own" answers the interface's own address, upper-case, as stock
// nl80211 does on a station interface.
int sim_bssid(const char *ifname, char *buf) {
    std::string value;
    if (!buf || !read_key(ifname, "bssid", value))
        return -1;
    if (value != "own") {
        if (value.size() > 17)
            return -1;
        memcpy(buf, value.c_str(), value.size() + 1);
        return 0;
    }
    uint8_t mac[6];
    if (!read_key(ifname, "address", value) || !iwinfo_sim::parse_mac(value, mac))
        return -1;
    snprintf(buf, 18, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    return 0;
}

int sim_assoclist(const char *ifname, char *buf, int *len) {
    std::string value;
    std::vector<iwinfo_sim::mac_address> peers;
    if (!buf || !len || !read_key(ifname, "assoclist", value) ||
        !iwinfo_sim::parse_mac_list(value, peers))
        return -1;
    int signal = 0;
    read_number(ifname, "signal", &signal);
    const size_t room = (IWINFO_BUFSIZE) / sizeof(iwinfo_assoclist_entry);
    size_t n = 0;
    for (; n < peers.size() && n < room; ++n) {
        iwinfo_assoclist_entry e;
        memset(&e, 0, sizeof e);
        memcpy(e.mac, peers[n].bytes, sizeof e.mac);
        e.signal = static_cast<int8_t>(signal);
        e.signal_avg = e.signal;
        memcpy(buf + n * sizeof e, &e, sizeof e);
    }
    *len = static_cast<int>(n * sizeof(iwinfo_assoclist_entry));
    return 0;
}

int sim_ssid(const char *ifname, char *buf) {
    return copy_text(ifname, "ssid", IWINFO_ESSID_MAX_SIZE, buf);
}

int sim_frequency(const char *ifname, int *mhz) {
    return read_number(ifname, "frequency", mhz);
}

int sim_signal(const char *ifname, int *dbm) {
    return read_number(ifname, "signal", dbm);
}

void sim_close() {}

iwinfo_ops make_ops() {
    iwinfo_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.name = "sim";
    ops.probe = sim_probe;
    ops.bssid = sim_bssid;
    ops.ssid = sim_ssid;
    ops.frequency = sim_frequency;
    ops.signal = sim_signal;
    ops.assoclist = sim_assoclist;
    ops.close = sim_close;
    return ops;
}

const iwinfo_ops sim_ops = make_ops();

} // namespace

extern "C" {

const iwinfo_ops *iwinfo_backend(const char *ifname) {
    return sim_probe(ifname) ? &sim_ops : nullptr;
}

const iwinfo_ops *iwinfo_backend_by_name(const char *name) {
    return name && strcmp(name, sim_ops.name) == 0 ? &sim_ops : nullptr;
}

const char *iwinfo_type(const char *ifname) {
    const iwinfo_ops *ops = iwinfo_backend(ifname);
    return ops ? ops->name : nullptr;
}

void iwinfo_finish(void) {
    sim_ops.close();
}

} // extern "C"
