// The real side of the daemon's seams: processes, waits, the marker test
// and the link reader over the host's simulated radio.
#include "emulator.h"
#include "exec_commands.h"
#include "iwinfo_link.h"
#include "marker_file.h"
#include "roam_fakes.h"
#include "sleep_clock.h"
#include "term_signal.h"
#include "ubox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <pthread.h>
#include <sys/stat.h>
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
    TAV_SKIP_UNDER_EMULATOR("qemu-user runs the CLONE_VM|CLONE_VFORK child of glibc's "
                            "posix_spawn as a plain fork, so the child's exec error never "
                            "reaches the parent");
    exec_commands commands;
    collected out;
    fd_capture err(2);
    const char *argv[] = {"no-such-program-for-roam", "x", nullptr};
    commands.run(argv);
    commands.run_reading(argv, out);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(err.text(), "tavstaroam: cannot run no-such-program-for-roam: No such file or "
                          "directory\n"
                          "tavstaroam: cannot run no-such-program-for-roam: No such file or "
                          "directory\n");
}

TEST(RoamExec, ChildrenGetSigpipeBackAtItsDefault) {
    struct sigaction old;
    signal(SIGPIPE, SIG_IGN);
    sigaction(SIGPIPE, nullptr, &old);
    exec_commands commands;
    collected out;
    const char *argv[] = {"sh", "-c", "grep SigIgn /proc/$$/status", nullptr};
    commands.run_reading(argv, out);
    signal(SIGPIPE, SIG_DFL);
    ASSERT_EQ(out.text.rfind("SigIgn:", 0), 0u) << out.text;
    unsigned long long ignored = strtoull(out.text.c_str() + 7, nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

// The loop reaps every child at the top of an iteration; a command run and
// waited for inside a callback keeps its own status.
TEST(RoamExec, WaitsInsideALoopCallbackDespiteTheLoopsReaping) {
    ASSERT_EQ(uloop_init(), 0);
    static temp_dir dir;
    static bool done;
    done = false;
    uloop_timeout timer = {};
    timer.cb = [](uloop_timeout *) {
        exec_commands commands;
        std::string file = dir / "late";
        for (int i = 0; i < 3; ++i) {
            const char *argv[] = {"sh", "-c", "sleep 0.1; echo > \"$0\"", file.c_str(), nullptr};
            commands.run(argv);
        }
        struct stat st;
        done = stat(file.c_str(), &st) == 0;
        uloop_end();
    };
    uloop_timeout_set(&timer, 0);
    uloop_run();
    uloop_done();
    EXPECT_TRUE(done);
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

} // namespace
