// The marker test over the file system.
#pragma once

#include "roam_io.h"

class marker_file final : public roam_marker {
  public:
    // path must outlive the object; the daemon gives kRoamMarker.
    explicit marker_file(const char *path) : path_(path) {}
    // True when path names any kind of file; a symbolic link counts
    // itself, wherever it points.
    bool present() override;

  private:
    const char *path_;
};
