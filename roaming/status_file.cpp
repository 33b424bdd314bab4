#include "status_file.h"

#include "log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Appends to a fixed buffer; remembers when something did not fit.
class json_out {
  public:
    json_out(char *buf, size_t size) : buf_(buf), size_(size) {
        if (size_ > 0)
            buf_[0] = '\0';
    }
    void raw(const char *text) { bytes(text, strlen(text)); }
    void bytes(const char *text, size_t len) {
        if (used_ + len >= size_) {
            full_ = true;
            return;
        }
        memcpy(buf_ + used_, text, len);
        used_ += len;
        buf_[used_] = '\0';
    }
    void number(long long value) {
        char text[24];
        snprintf(text, sizeof text, "%lld", value);
        raw(text);
    }
    // A JSON string. An SSID is octets: valid UTF-8 goes through as it is;
    // otherwise each octet above 0x7F is written as the code point of the
    // same value, so the file stays valid JSON whatever the octets.
    void string(const char *text) {
        bool utf8 = valid_utf8(text);
        raw("\"");
        for (const char *p = text; *p; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            char esc[8];
            if (c == '"' || c == '\\') {
                esc[0] = '\\';
                esc[1] = char(c);
                bytes(esc, 2);
            } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
                snprintf(esc, sizeof esc, "\\u%04x", c);
                raw(esc);
            } else {
                bytes(p, 1);
            }
        }
        raw("\"");
    }
    size_t length() const { return full_ ? 0 : used_; }

  private:
    // UTF-8 as RFC 3629 has it: the shortest form of each code point, no
    // surrogates (U+D800 to U+DFFF), nothing above U+10FFFF.
    static bool valid_utf8(const char *s) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
        while (*p) {
            unsigned char c = *p++;
            if (c < 0x80)
                continue;
            int more;
            // The second octet's range; each further one is 80 to BF.
            unsigned char low = 0x80, high = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) {
                more = 1;
            } else if (c >= 0xE0 && c <= 0xEF) {
                more = 2;
                if (c == 0xE0)
                    low = 0xA0; // below: overlong
                else if (c == 0xED)
                    high = 0x9F; // above: surrogates
            } else if (c >= 0xF0 && c <= 0xF4) {
                more = 3;
                if (c == 0xF0)
                    low = 0x90; // below: overlong
                else if (c == 0xF4)
                    high = 0x8F; // above: beyond U+10FFFF
            } else {
                return false; // 80 to C1 (a continuation, overlong), F5 to FF
            }
            if (*p < low || *p > high)
                return false;
            for (++p; --more > 0; ++p) {
                if (*p < 0x80 || *p > 0xBF)
                    return false;
            }
        }
        return true;
    }

    char *buf_;
    size_t size_;
    size_t used_ = 0;
    bool full_ = false;
};

const char *result_name(cycle_result r) {
    switch (r) {
    case cycle_result::first_scan:
        return "waiting for the first scan";
    case cycle_result::no_backend:
        return "no backend";
    case cycle_result::query_failed:
        return "query failed";
    case cycle_result::not_associated:
        return "not associated";
    case cycle_result::idle:
        return "idle";
    case cycle_result::triggered:
        return "triggered";
    case cycle_result::moved:
        return "moved";
    case cycle_result::none:
        break;
    }
    return "none";
}

void key(json_out &o, const char *name) {
    o.raw(",\"");
    o.raw(name);
    o.raw("\":");
}

void text_or_null(json_out &o, const char *name, const char *text) {
    key(o, name);
    if (text[0])
        o.string(text);
    else
        o.raw("null");
}

void time_or_null(json_out &o, const char *name, int64_t seconds) {
    key(o, name);
    if (seconds > 0)
        o.number(seconds);
    else
        o.raw("null");
}

} // namespace

size_t format_station_status(char *buf, size_t size, int index, const station_slot &slot,
                             const roam_state &state, int64_t now) {
    const cycle_report &r = slot.report;
    json_out o(buf, size);
    o.raw("{\"station\":");
    o.string(station_name(index));
    text_or_null(o, "ifname", slot.ifname);
    key(o, "result");
    o.string(result_name(r.result));
    text_or_null(o, "bssid", r.bssid);
    text_or_null(o, "ssid", r.ssid);
    key(o, "signal");
    if (r.signal_known)
        o.number(r.signal);
    else
        o.raw("null");
    key(o, "threshold");
    o.number(r.threshold);
    key(o, "leds");
    static const char *const led_names[] = {"rssi1", "rssi2", "rssi3"};
    o.raw("{");
    for (int i = 0; i < 3; ++i) {
        o.raw(i ? ",\"" : "\"");
        o.raw(led_names[i]);
        o.raw("\":");
        o.raw(r.leds[i] < 0 ? "null" : r.leds[i] ? "\"on\"" : "\"off\"");
    }
    o.raw("}");
    key(o, "candidates");
    o.raw("[");
    for (size_t i = 0; i < kFreqSlots && r.candidates[i] != 0; ++i) {
        if (i)
            o.raw(",");
        o.number(r.candidates[i]);
    }
    o.raw("]");
    key(o, "attempts");
    o.number(state.roam_attempts);
    key(o, "last_trigger_signal");
    if (state.last_signal == -1)
        o.raw("null");
    else
        o.number(state.last_signal);
    key(o, "full_scan_used");
    o.raw(state.full_scan_done ? "true" : "false");
    time_or_null(o, "last_targeted_scan", slot.last_targeted_scan);
    time_or_null(o, "last_move", slot.last_move);
    time_or_null(o, "updated", now);
    o.raw("}\n");
    return o.length();
}

void status_files::cycle_status(int index, const station_slot &slot, const roam_state &state) {
    static char text[kStatusMax];
    size_t len =
        format_station_status(text, sizeof text, index, slot, state, clock_.wall_seconds());
    char path[256], tmp[256];
    snprintf(path, sizeof path, "%s/%s.json", dir_, station_name(index));
    snprintf(tmp, sizeof tmp, "%s/.%s.json.tmp", dir_, station_name(index));
    bool ok = len > 0 && write_file(path, tmp, text, len);
    bool &failing = failing_[index];
    if (ok) {
        failing = false;
        return;
    }
    if (!failing)
        log_message(3, "status %s: %s\n", path, len > 0 ? strerror(errno) : "too long");
    failing = true;
}

bool status_files::write_file(const char *path, const char *tmp, const char *text, size_t len) {
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == ENOENT && mkdir(dir_, 0755) == 0)
        fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = errno;
            close(fd);
            unlink(tmp);
            errno = err;
            return false;
        }
        done += size_t(n);
    }
    if (close(fd) != 0 || rename(tmp, path) != 0) {
        int err = errno;
        unlink(tmp);
        errno = err;
        return false;
    }
    return true;
}
