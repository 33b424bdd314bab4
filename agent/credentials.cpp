#include "credentials.h"

#include "base64.h"
#include "log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char DEFAULT_USERNAME[] = "root";

// Closes a descriptor when it goes out of scope.
class file_descriptor {
  public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    ~file_descriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    file_descriptor(const file_descriptor &) = delete;
    file_descriptor &operator=(const file_descriptor &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Reads the first line of path (without its line end) into a new text.
// Stops at the first line end, so a long file is never read to its end.
// Null, with the reason logged, when there is no usable password.
char *read_password_file(const char *path) {
    file_descriptor file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        log_message(0, "Error: cannot read mqtt password file %s (%s)", path, strerror(errno));
        return nullptr;
    }
    // One byte more than the longest password tells a too long one apart.
    char *text = static_cast<char *>(malloc(MAX_PASSWORD_LENGTH + 2));
    if (!text) {
        log_message(0, "Error: Out of memory(mqtt password file %s)", path);
        return nullptr;
    }
    size_t length = 0;
    bool line_end = false;
    while (!line_end && length < size_t(MAX_PASSWORD_LENGTH) + 1) {
        ssize_t got = read(file.get(), text + length, MAX_PASSWORD_LENGTH + 1 - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            log_message(0, "Error: cannot read mqtt password file %s (%s)", path, strerror(errno));
            free(text);
            return nullptr;
        }
        if (got == 0)
            break;
        char *end = static_cast<char *>(memchr(text + length, '\n', size_t(got)));
        if (end) {
            line_end = true;
            length = size_t(end - text);
        } else {
            length += size_t(got);
        }
    }
    text[length] = '\0';

    const char *problem = nullptr;
    if (length > size_t(MAX_PASSWORD_LENGTH))
        problem = "is longer than 65535 bytes";
    else if (length == 0)
        problem = "is empty";
    else if (strlen(text) != length)
        problem = "holds a zero byte";
    if (problem) {
        log_message(0, "Error: the password in mqtt password file %s %s", path, problem);
        free(text);
        return nullptr;
    }
    return text;
}

} // namespace

int credentials_make(const char *client_id, const char *username_value,
                     const char *password_file_value, mqtt_credentials *credentials) {
    credentials_release(credentials);
    if (username_value && !*username_value) {
        log_message(0, "Error: TAVAC_MQTT_USERNAME is set but empty");
        return -1;
    }
    const char *username = username_value ? username_value : DEFAULT_USERNAME;
    char *username_copy = strdup(username);
    if (!username_copy) {
        log_message(0, "Error: Out of memory(strdup %s)", username);
        return -1;
    }

    char *password;
    if (password_file_value)
        password = read_password_file(password_file_value);
    else
        password = base64_encode(reinterpret_cast<const unsigned char *>(client_id),
                                 int32_t(strlen(client_id)));
    if (!password) {
        free(username_copy);
        return -1;
    }
    credentials->username = username_copy;
    credentials->password = password;
    return 0;
}

int credentials_from_environment(const char *client_id, mqtt_credentials *credentials) {
    return credentials_make(client_id, getenv("TAVAC_MQTT_USERNAME"),
                            getenv("TAVAC_MQTT_PASSWORD_FILE"), credentials);
}

void credentials_release(mqtt_credentials *credentials) {
    free(credentials->username);
    free(credentials->password);
    credentials->username = nullptr;
    credentials->password = nullptr;
}
