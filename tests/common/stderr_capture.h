// Captures what the code under test writes to one descriptor (standard
// error or output), byte for byte, while the object lives.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

class fd_capture {
  public:
    explicit fd_capture(int fd) : fd_(fd) {
        // Whatever C streams hold so far belongs before the capture.
        fflush(nullptr);
        saved_ = dup(fd_);
        file_ = tmpfile();
        dup2(fileno(file_), fd_);
    }
    ~fd_capture() {
        restore();
        fclose(file_);
    }
    fd_capture(const fd_capture &) = delete;
    fd_capture &operator=(const fd_capture &) = delete;

    // Everything written so far.
    std::string text() {
        fflush(nullptr);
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
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    int fd_;
    int saved_ = -1;
    FILE *file_ = nullptr;
};

class stderr_capture : public fd_capture {
  public:
    stderr_capture() : fd_capture(STDERR_FILENO) {}
};

class stdout_capture : public fd_capture {
  public:
    stdout_capture() : fd_capture(STDOUT_FILENO) {}
};
