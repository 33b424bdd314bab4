// The command runner over real processes: started without a shell, found
// through PATH, waited for one at a time.
#pragma once

#include "roam_io.h"

class exec_commands final : public roam_commands {
  public:
    // A program that cannot be started gets one line on standard error,
    // and the caller goes on as after any other failed command.
    void run(const char *const *argv) override;
    void run_reading(const char *const *argv, output_sink &sink) override;
};
