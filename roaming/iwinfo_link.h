// The link reader over the wireless information library (libiwinfo).
#pragma once

#include "roam_io.h"

struct iwinfo_ops;

class iwinfo_link final : public roam_link {
  public:
    bool find_backend(const char *ifname) override;
    int bssid(char *buf, size_t size) override;
    int frequency(int32_t *mhz) override;
    int ssid(char *buf, size_t size) override;
    int signal(int32_t *dbm) override;
    void finish() override;

  private:
    const iwinfo_ops *ops_ = nullptr; // the library's static table, not owned
    const char *ifname_ = nullptr;
};
