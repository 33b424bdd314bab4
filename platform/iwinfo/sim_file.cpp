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

bool parse_mac(const std::string &text, uint8_t (&mac)[6]) {
    if (text.size() != 17)
        return false;
    for (size_t i = 0; i < 6; ++i) {
        unsigned value = 0;
        for (size_t j = 0; j < 2; ++j) {
            char c = text[i * 3 + j];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0)
                return false;
            value = value * 16 + unsigned(digit);
        }
        if (i < 5 && text[i * 3 + 2] != ':')
            return false;
        mac[i] = static_cast<uint8_t>(value);
    }
    return true;
}

bool parse_mac_list(const std::string &text, std::vector<mac_address> &out) {
    out.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(" \t,", pos);
        if (end == std::string::npos)
            end = text.size();
        if (end > pos) {
            mac_address m;
            if (!parse_mac(text.substr(pos, end - pos), m.bytes))
                return false;
            out.push_back(m);
        }
        pos = end + 1;
    }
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
