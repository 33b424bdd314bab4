// The link reader over the wireless information library (libiwinfo).
//
// The BSSID: a backend's bssid operation answers the access point on the
// device this daemon was first built for, but stock OpenWrt's nl80211
// backend answers a station interface's own hardware address there. When
// bssid gives the interface's own address (from the system), the access
// point is taken from the association list instead: on a station interface
// it holds the one access point the station is associated with, and none
// when it is not ("00:00:00:00:00:00").
#pragma once

#include "roam_io.h"

struct iwinfo_ops;

// The system's per-interface directory: NAME/address holds the interface's
// hardware address.
constexpr const char *kNetClassDir = "/sys/class/net";

class iwinfo_link final : public roam_link {
  public:
    // net_dir: where the interfaces' address files lie; the daemon takes
    // kNetClassDir, a unit test a directory of its own.
    explicit iwinfo_link(const char *net_dir = kNetClassDir) : net_dir_(net_dir) {}

    bool find_backend(const char *ifname) override;
    int bssid(char *buf, size_t size) override;
    int frequency(int32_t *mhz) override;
    int ssid(char *buf, size_t size) override;
    int signal(int32_t *dbm) override;
    void finish() override;

  private:
    // The access point from the association list, as bssid() gives it.
    int associated_bssid(char *buf, size_t size);

    const char *net_dir_;
    const iwinfo_ops *ops_ = nullptr; // the library's static table, not owned
    const char *ifname_ = nullptr;
    // The interface's own address as text, read at find_backend(); empty
    // when the system does not tell it.
    char own_address_[18] = {};
};
