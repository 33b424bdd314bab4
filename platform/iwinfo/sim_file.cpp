#include "sim_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace iwinfo_sim {

bool find_value(const std::string &text, const char *key, std::string &value) {
    size_t key_len = strlen(key);
    bool found = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        size_t len = end - pos;
        if (len > key_len && text.compare(pos, key_len, key) == 0 && text[pos + key_len] == '=') {
            size_t start = pos + key_len + 1;
            size_t stop = end;
            if (stop > start && text[stop - 1] == '\r')
                --stop;
            value.assign(text, start, stop - start);
            found = true;
        }
        pos = end + 1;
    }
    return found;
}

bool parse_int(const std::string &text, int &out) {
    const char *s = text.c_str();
    if (text.empty() || text.size() != strlen(s))
        return false;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (s[i] == '\0')
        return false;
    for (; s[i]; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
    }
    errno = 0;
    long v = strtol(s, nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

bool interface_path(const char *dir, const char *ifname, std::string &path) {
    if (!ifname || !*ifname || strchr(ifname, '/') || strcmp(ifname, ".") == 0 ||
        strcmp(ifname, "..") == 0)
        return false;
    path = dir;
    path += '/';
    path += ifname;
    return true;
}

} // namespace iwinfo_sim
