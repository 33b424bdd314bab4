// Captures what the code under test writes to standard output, byte for byte.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

class stdout_capture {
  public:
    stdout_capture() {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        file_ = tmpfile();
        dup2(fileno(file_), STDOUT_FILENO);
    }
    ~stdout_capture() {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        fclose(file_);
    }
    stdout_capture(const stdout_capture &) = delete;
    stdout_capture &operator=(const stdout_capture &) = delete;

    std::string text() {
        fflush(stdout);
        std::string out;
        rewind(file_);
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        return out;
    }

  private:
    int saved_ = -1;
    FILE *file_ = nullptr;
};
