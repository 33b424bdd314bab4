// Scripted and recording stand-ins for the roaming cycle's seams. Every
// call lands in one event list, so that a test sees the order of link
// reads, commands and waits.
#pragma once

#include "roam_io.h"
#include "stderr_capture.h"

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using events = std::vector<std::string>;

// Results of one link operation, consumed one per call; the last one
// repeats. std::nullopt is a failing call.
template <typename T>
struct script {
    std::vector<std::optional<T>> results;

    std::optional<T> next() {
        if (results.empty())
            return std::nullopt;
        std::optional<T> r = results.front();
        if (results.size() > 1)
            results.erase(results.begin());
        return r;
    }
};

class fake_link final : public roam_link {
  public:
    explicit fake_link(events &log) : log_(log) {}

    bool has_backend = true;
    script<std::string> bssids{{std::string("0A:00:00:00:00:01")}};
    script<int32_t> frequencies{{2412}};
    script<std::string> ssids{{std::string("office")}};
    script<int32_t> signals{{-50}};

    bool find_backend(const char *ifname) override {
        log_.push_back(std::string("backend ") + ifname);
        return has_backend && ifname[0] != '\0';
    }
    int bssid(char *buf, size_t size) override { return text("bssid", bssids, buf, size); }
    int frequency(int32_t *mhz) override { return number("frequency", frequencies, mhz); }
    int ssid(char *buf, size_t size) override { return text("ssid", ssids, buf, size); }
    int signal(int32_t *dbm) override { return number("signal", signals, dbm); }
    void finish() override { log_.push_back("finish"); }

  private:
    int text(const char *what, script<std::string> &s, char *buf, size_t size) {
        log_.push_back(what);
        std::optional<std::string> r = s.next();
        if (!r)
            return -1;
        snprintf(buf, size, "%s", r->c_str());
        return 0;
    }
    int number(const char *what, script<int32_t> &s, int32_t *out) {
        log_.push_back(what);
        std::optional<int32_t> r = s.next();
        if (!r)
            return -1;
        *out = *r;
        return 0;
    }
    events &log_;
};

// Records each command as its arguments joined by "|"; a program listed
// in outputs prints that text (handed over in chunks of 7 bytes, so that
// pieces never line up with reads).
class recording_commands final : public roam_commands {
  public:
    explicit recording_commands(events &log) : log_(log) {}

    std::map<std::string, std::string> outputs{{"tavbss.sh", "2412\n5180\n"}};

    void run(const char *const *argv) override { log_.push_back(joined(argv)); }
    void run_reading(const char *const *argv, output_sink &sink) override {
        log_.push_back(joined(argv));
        auto it = outputs.find(argv[0]);
        if (it == outputs.end())
            return;
        const std::string &out = it->second;
        for (size_t i = 0; i < out.size(); i += 7)
            sink.take(out.data() + i, std::min<size_t>(7, out.size() - i));
    }

  private:
    static std::string joined(const char *const *argv) {
        std::string s;
        for (size_t i = 0; argv[i] != nullptr; ++i)
            s += (i ? "|" : "") + std::string(argv[i]);
        return s;
    }
    events &log_;
};

class recording_clock final : public roam_clock {
  public:
    explicit recording_clock(events &log) : log_(log) {}
    void sleep_seconds(int32_t seconds) override {
        log_.push_back("sleep " + std::to_string(seconds));
    }
    int64_t wall = 1000; // what wall_seconds() answers
    int64_t wall_seconds() override { return wall; }

  private:
    events &log_;
};

class fake_marker final : public roam_marker {
  public:
    explicit fake_marker(events &log) : log_(log) {}
    bool exists = false;
    bool present() override {
        log_.push_back("marker");
        return exists;
    }

  private:
    events &log_;
};
