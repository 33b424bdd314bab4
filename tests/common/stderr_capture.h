// Captures what the code under test writes to standard error, byte for byte.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

class stderr_capture {
  public:
    stderr_capture() {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        file_ = tmpfile();
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~stderr_capture() {
        restore();
        fclose(file_);
    }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

    // Everything written so far.
    std::string text() {
        fflush(stderr);
        std::string out;
        rewind(file_);
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        return out;
    }

  private:
    void restore() {
        if (saved_ < 0)
            return;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    FILE *file_ = nullptr;
};
