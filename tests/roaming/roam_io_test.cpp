// The real side of the daemon's seams: processes, waits, the marker test
// and the link reader over the host's simulated radio.
#include "emulator.h"
#include "exec_commands.h"
#include "iwinfo_link.h"
#include "log.h"
#include "marker_file.h"
#include "roam_fakes.h"
#include "sleep_clock.h"
#include "status_file.h"
#include "term_signal.h"
#include "ubox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

class collected final : public output_sink {
  public:
    void take(const char *data, size_t len) override { text.append(data, len); }
    std::string text;
};

// A fresh directory, removed with everything in it at the end.
class temp_dir {
  public:
    temp_dir() {
        char tmpl[] = "/tmp/roam-io-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~temp_dir() { (void)!system(("rm -rf '" + path_ + "'").c_str()); }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

void write(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// Puts dir in front of PATH while the object lives.
class path_prefix {
  public:
    explicit path_prefix(const std::string &dir) : old_(getenv("PATH") ? getenv("PATH") : "") {
        setenv("PATH", (dir + ":" + old_).c_str(), 1);
    }
    ~path_prefix() { setenv("PATH", old_.c_str(), 1); }

  private:
    std::string old_;
};

TEST(RoamExec, EachValueIsOneArgumentAndTheProgramIsFoundOnPath) {
    temp_dir dir;
    write(dir / "show-args", "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done\n",
          0755);
    path_prefix path(dir.path());
    exec_commands commands;
    collected out;
    const char *argv[] = {"show-args", "my net; rm -rf /", "", "$HOME", "*", nullptr};
    commands.run_reading(argv, out);
    EXPECT_EQ(out.text, "[" + (dir / "show-args") + "][my net; rm -rf /][][$HOME][*]");
}

TEST(RoamExec, RunWaitsForTheEndAndIgnoresTheStatus) {
    temp_dir dir;
    std::string done = dir / "done";
    exec_commands commands;
    const char *slow[] = {"sh", "-c", "sleep 0.3; echo > \"$0\"; exit 3", done.c_str(), nullptr};
    commands.run(slow);
    struct stat st;
    EXPECT_EQ(stat(done.c_str(), &st), 0);
    const char *fails[] = {"false", nullptr};
    commands.run(fails);
}

TEST(RoamExec, ReadsAllOfALargeOutput) {
    exec_commands commands;
    collected out;
    // More than a pipe holds: the reader must drain while the child runs.
    const char *argv[] = {"sh", "-c", "i=0; while [ $i -lt 20000 ]; do echo 5180; i=$((i+1)); done",
                          nullptr};
    commands.run_reading(argv, out);
    EXPECT_EQ(out.text.size(), 20000u * 5);
}

TEST(RoamExec, AProgramThatCannotStartIsReportedAndSkipped) {
#ifdef __GLIBC__
    // musl's posix_spawn sends the child's exec error through a pipe, which
    // reaches the parent under qemu-user too.
    TAV_SKIP_UNDER_EMULATOR("qemu-user runs the CLONE_VM|CLONE_VFORK child of glibc's "
                            "posix_spawn as a plain fork, so the child's exec error never "
                            "reaches the parent");
#endif
    exec_commands commands;
    collected out;
    log_open("tavstaroam", 0, 3);
    fd_capture err(2);
    const char *argv[] = {"no-such-program-for-roam", "x", nullptr};
    commands.run(argv);
    commands.run_reading(argv, out);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(err.text(), "cannot run no-such-program-for-roam: No such file or directory\n"
                          "cannot run no-such-program-for-roam: No such file or directory\n");
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool process_alive(pid_t pid) {
    return kill(pid, 0) == 0;
}

// A command that hangs is killed at its limit with whatever it started, its
// output up to then is kept, and the next command runs as usual.
TEST(RoamExec, AHungCommandIsKilledAtItsLimit) {
    log_open("tavstaroam", 0, 3);
    temp_dir dir;
    std::string pid_file = dir / "sleeper";
    struct {
        const char *what;
        bool reading;
        const char *script;
        const char *out;
    } cases[] = {
        {"waited for", false, "sleep 1000 & echo $! > \"$0\"; wait", ""},
        {"read from", true, "echo 5180; sleep 1000 & echo $! > \"$0\"; wait", "5180\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        exec_commands commands(300);
        collected out;
        fd_capture err(2);
        const char *argv[] = {"sh", "-c", c.script, pid_file.c_str(), nullptr};
        auto start = std::chrono::steady_clock::now();
        if (c.reading)
            commands.run_reading(argv, out);
        else
            commands.run(argv);
        double took = seconds_since(start);
        EXPECT_GE(took, 0.3);
        EXPECT_LT(took, 5.0);
        EXPECT_EQ(out.text, c.out);
        EXPECT_EQ(err.text(), "sh killed after 300 ms\n");
        pid_t sleeper = 0;
        std::ifstream(pid_file) >> sleeper;
        ASSERT_GT(sleeper, 0);
        // Killed with its group; reaped by whoever adopted it.
        for (int i = 0;
             i < 100 && process_alive(sleeper) && waitpid(sleeper, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(process_alive(sleeper) && waitpid(sleeper, nullptr, WNOHANG) == 0);

        const char *quick[] = {"sh", "-c", "echo quick", nullptr};
        collected more;
        commands.run_reading(quick, more);
        EXPECT_EQ(more.text, "quick\n");
    }
}

// A command that ends at once but leaves a child holding its output is
// done after the grace: what it wrote is read, nothing is killed or logged,
// and the child lives on.
TEST(RoamExec, ACommandEndsWithItselfNotWithTheChildItLeaves) {
    log_open("tavstaroam", 0, 3);
    temp_dir dir;
    std::string pid_file = dir / "helper";
    exec_commands commands(5000);
    collected out;
    fd_capture err(2);
    // More than a pipe takes in one read, all written before the exit.
    const char *argv[] = {"sh", "-c",
                          "sleep 1000 & echo $! > \"$0\"; seq 2000 | tr -d '\\n'; echo; echo 2412",
                          pid_file.c_str(), nullptr};
    auto start = std::chrono::steady_clock::now();
    commands.run_reading(argv, out);
    double took = seconds_since(start);
    EXPECT_GE(took, kLeftoverGraceMs / 1000.0);
    EXPECT_LT(took, 5.0); // the helper runs for 1000 s
    std::string numbers;
    for (int i = 1; i <= 2000; ++i)
        numbers += std::to_string(i);
    EXPECT_EQ(out.text, numbers + "\n2412\n");
    EXPECT_EQ(err.text(), "");
    pid_t helper = 0;
    std::ifstream(pid_file) >> helper;
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(process_alive(helper));
    kill(helper, SIGKILL);
}

// A SIGTERM while a command hangs ends it within the stop budget; a quick
// command in flight or after it still runs, and none starts once the budget
// is spent.
TEST(RoamExec, TermSignalEndsAHungCommandWithinTheStopBudget) {
    log_open("tavstaroam", 0, 3);
    install_signals();
    uloop_cancelled = false;
    std::atomic<bool> returned{false};
    pthread_t runner = pthread_self();
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        while (!returned) {
            pthread_kill(runner, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    exec_commands commands; // the real limit: far beyond the test's time
    fd_capture err(2);
    const char *quick[] = {"sh", "-c", "sleep 0.3; echo quick", nullptr};
    collected out;
    commands.run_reading(quick, out); // the signal comes while it runs
    const char *hang[] = {"sleep", "1000", nullptr};
    auto start = std::chrono::steady_clock::now();
    commands.run(hang);
    returned = true;
    signaller.join();
    double took = seconds_since(start);
    EXPECT_LT(took, kStopBudgetMs / 1000.0);
    EXPECT_TRUE(uloop_cancelled);
    commands.run(hang);
    EXPECT_EQ(out.text, "quick\n");
    EXPECT_EQ(err.text(), "sleep killed: stopping\n"
                          "sleep not run: stopping\n");
    uloop_cancelled = false;
    signal(SIGTERM, SIG_DFL);
}

TEST(RoamSleepClock, NoWaitOnceTheLoopIsCancelled) {
    sleep_clock clock;
    uloop_cancelled = true;
    clock.sleep_seconds(100000); // would hang the test
    uloop_cancelled = false;
    clock.sleep_seconds(0);
    clock.sleep_seconds(-5);
}

TEST(RoamSleepClock, TermSignalCutsAWaitShort) {
    install_signals();
    uloop_cancelled = false;
    std::atomic<bool> returned{false};
    pthread_t sleeper = pthread_self();
    std::thread signaller([&] {
        // Most likely the wait has begun by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Aimed at the sleeping thread; repeated in case the first one
        // comes before the wait has begun (the flag then ends it at once).
        while (!returned) {
            pthread_kill(sleeper, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    sleep_clock clock;
    clock.sleep_seconds(100000);
    returned = true;
    signaller.join();
    EXPECT_TRUE(uloop_cancelled);
    uloop_cancelled = false;
    signal(SIGTERM, SIG_DFL);
}

TEST(RoamMarkerFile, AnyKindOfFileCounts) {
    temp_dir dir;
    write(dir / "file", "");
    mkdir((dir / "dir").c_str(), 0755);
    (void)!symlink("nowhere", (dir / "dangling").c_str());
    mkfifo((dir / "fifo").c_str(), 0644);
    struct {
        const char *name;
        bool present;
    } cases[] = {{"file", true}, {"dir", true},      {"dangling", true},
                 {"fifo", true}, {"missing", false}, {"missing/below", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / c.name;
        marker_file marker(path.c_str());
        EXPECT_EQ(marker.present(), c.present);
    }
}

TEST(RoamIwinfoLink, ReadsTheSimulatedRadio) {
    temp_dir dir;
    setenv("IWINFO_SIM_DIR", dir.path().c_str(), 1);
    write(dir / "wlan0", "bssid=0A:00:00:00:00:01\nssid=" + std::string(32, 's') +
                             "\nfrequency=5180\nsignal=-61\n");
    write(dir / "wlan1", "bssid=0A:00:00:00:00:02\n");
    iwinfo_link link;
    EXPECT_FALSE(link.find_backend("wlan9"));
    EXPECT_FALSE(link.find_backend(""));
    char bssid[18] = "x", ssid[33] = "x";
    EXPECT_EQ(link.bssid(bssid, sizeof bssid), -1); // no backend
    int32_t mhz = 0, dbm = 0;

    ASSERT_TRUE(link.find_backend("wlan0"));
    EXPECT_EQ(link.bssid(bssid, sizeof bssid), 0);
    EXPECT_STREQ(bssid, "0A:00:00:00:00:01");
    EXPECT_EQ(link.ssid(ssid, sizeof ssid), 0);
    EXPECT_EQ(std::string(ssid), std::string(32, 's'));
    EXPECT_EQ(link.frequency(&mhz), 0);
    EXPECT_EQ(mhz, 5180);
    EXPECT_EQ(link.signal(&dbm), 0);
    EXPECT_EQ(dbm, -61);
    link.finish();

    ASSERT_TRUE(link.find_backend("wlan1"));
    EXPECT_EQ(link.bssid(bssid, sizeof bssid), 0);
    EXPECT_STREQ(bssid, "0A:00:00:00:00:02");
    EXPECT_EQ(link.ssid(ssid, sizeof ssid), -1);
    EXPECT_EQ(link.frequency(&mhz), -1);
    EXPECT_EQ(link.signal(&dbm), -1);
    link.finish();
    unsetenv("IWINFO_SIM_DIR");
}

// Where bssid answers the interface's own address (stock nl80211 on a
// station), the access point comes from the association list; elsewhere
// bssid stands.
TEST(RoamIwinfoLink, OwnAddressAsBssidMeansTheAssociationListNamesTheAccessPoint) {
    temp_dir dir;
    mkdir((dir / "net").c_str(), 0755);
    mkdir((dir / "net/wlan0").c_str(), 0755);
    setenv("IWINFO_SIM_DIR", dir.path().c_str(), 1);
    struct {
        const char *what;
        const char *radio;
        const char *address_file; // nullptr: none
        int rc;
        const char *bssid;
    } cases[] = {
        {"access point answered", "bssid=0A:00:00:00:00:01\nassoclist=0B:00:00:00:00:02\n",
         "0a:1b:2c:3d:4e:60\n", 0, "0A:00:00:00:00:01"},
        {"own address answered",
         "bssid=own\naddress=0a:1b:2c:3d:4e:60\nassoclist=0b:00:00:00:00:02\n",
         "0a:1b:2c:3d:4e:60\n", 0, "0B:00:00:00:00:02"},
        {"own address, not associated", "bssid=own\naddress=0a:1b:2c:3d:4e:60\nassoclist=\n",
         "0a:1b:2c:3d:4e:60\n", 0, "00:00:00:00:00:00"},
        {"own address, no association list", "bssid=own\naddress=0a:1b:2c:3d:4e:60\n",
         "0a:1b:2c:3d:4e:60\n", -1, ""},
        {"own address, first entry",
         "bssid=own\naddress=0a:1b:2c:3d:4e:60\n"
         "assoclist=0c:00:00:00:00:03 0b:00:00:00:00:02\n",
         "0a:1b:2c:3d:4e:60\n", 0, "0C:00:00:00:00:03"},
        {"system does not tell the address", "bssid=own\naddress=0a:1b:2c:3d:4e:60\nassoclist=\n",
         nullptr, 0, "0A:1B:2C:3D:4E:60"},
        {"address file malformed", "bssid=own\naddress=0a:1b:2c:3d:4e:60\nassoclist=\n",
         "0a:1b:2c:3d:4e:60:77\n", 0, "0A:1B:2C:3D:4E:60"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write(dir / "wlan0", c.radio);
        remove((dir / "net/wlan0/address").c_str());
        if (c.address_file)
            write(dir / "net/wlan0/address", c.address_file);
        std::string net = dir / "net";
        iwinfo_link link(net.c_str());
        ASSERT_TRUE(link.find_backend("wlan0"));
        char bssid[18] = "untouched";
        EXPECT_EQ(link.bssid(bssid, sizeof bssid), c.rc);
        EXPECT_STREQ(bssid, c.rc == 0 ? c.bssid : "untouched");
        link.finish();
    }
    unsetenv("IWINFO_SIM_DIR");
}

// SSIDs are octets: the file stays valid JSON whatever they hold.
TEST(RoamStatusFile, SsidIsEscapedIntoValidJson) {
    struct {
        const char *ssid;
        const char *json;
    } cases[] = {
        {"office", "\"office\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\x7f", "\"tab\\u0009here\\u007f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                    // UTF-8 goes through
        {"caf\xe9 \xc3\xa9", "\"caf\\u00e9 \\u00c3\\u00a9\""}, // not UTF-8: code points
        {"\xc0\xaf", "\"\\u00c0\\u00af\""},                    // an overlong form is not UTF-8
        // RFC 3629 at its edges: the last code point, the last before the
        // surrogates, the first after them, the first of four octets.
        {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},
        {"\xee\x80\x80", "\"\xee\x80\x80\""},
        {"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},
        // Not UTF-8: above U+10FFFF, overlong forms of three and four octets,
        // a surrogate, a lead octet beyond F4, a sequence cut short.
        {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
        {"\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\""},
        {"\xf0\x8f\xbf\xbf", "\"\\u00f0\\u008f\\u00bf\\u00bf\""},
        {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
        {"\xf7\xbf\xbf\xbf", "\"\\u00f7\\u00bf\\u00bf\\u00bf\""},
        {"a\xe2\x82", "\"a\\u00e2\\u0082\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ssid);
        station_slot slot;
        snprintf(slot.report.ssid, sizeof slot.report.ssid, "%s", c.ssid);
        roam_state state;
        char buf[kStatusMax];
        size_t len = format_station_status(buf, sizeof buf, 0, slot, state, 0);
        ASSERT_GT(len, 0u);
        std::string text(buf, len);
        EXPECT_NE(text.find(std::string(",\"ssid\":") + c.json + ","), std::string::npos) << text;
    }
}

// A file that cannot be written is logged once per station, until a write
// of it works again; the other station's file is written all the while.
TEST(RoamStatusFile, AFailureIsLoggedOncePerStation) {
    log_open("tavstaroam", 0, 3);
    temp_dir dir;
    mkdir((dir / "sta0.json").c_str(), 0755);
    events log;
    recording_clock clock(log);
    status_files files(dir.path().c_str(), clock);
    station_slot slot;
    roam_state state;
    fd_capture err(2);
    for (int tick = 0; tick < 5; ++tick) {
        files.cycle_status(0, slot, state);
        files.cycle_status(1, slot, state);
    }
    struct stat st;
    EXPECT_EQ(stat((dir / "sta1.json").c_str(), &st), 0);
    rmdir((dir / "sta0.json").c_str());
    files.cycle_status(0, slot, state);
    mkdir((dir / ".sta0.json.tmp").c_str(), 0755); // the next write fails again
    files.cycle_status(0, slot, state);
    files.cycle_status(0, slot, state);
    std::string failed = "status " + (dir / "sta0.json");
    EXPECT_EQ(err.text(), failed + ": Is a directory\n" + failed + ": Is a directory\n");
}

// The largest status there can be fits the file's buffer, and a buffer too
// small gives nothing rather than a cut file.
TEST(RoamStatusFile, LargestStatusFitsAndASmallBufferGivesNothing) {
    station_slot slot;
    memset(slot.ifname, 'i', sizeof slot.ifname - 1);
    memset(slot.report.ssid, 0x01, sizeof slot.report.ssid - 1);
    memset(slot.report.bssid, 'b', sizeof slot.report.bssid - 1);
    for (size_t i = 0; i < kFreqSlots; ++i)
        slot.report.candidates[i] = -2147483647 + int32_t(i);
    slot.report.signal_known = true;
    slot.report.signal = INT32_MIN;
    slot.last_targeted_scan = slot.last_move = INT64_MAX;
    roam_state state;
    state.roam_attempts = INT32_MIN;
    state.last_signal = INT32_MIN;
    char buf[kStatusMax];
    size_t len = format_station_status(buf, sizeof buf, 1, slot, state, INT64_MAX);
    ASSERT_GT(len, 0u);
    EXPECT_LT(len, kStatusMax / 2);
    EXPECT_EQ(format_station_status(buf, len, 1, slot, state, INT64_MAX), 0u);
    EXPECT_EQ(format_station_status(buf, len + 1, 1, slot, state, INT64_MAX), len);
}

} // namespace
