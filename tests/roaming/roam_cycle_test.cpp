#include "freq_list.h"
#include "log.h"
#include "roam_cycle.h"
#include "roam_fakes.h"

#include <gtest/gtest.h>

namespace {

const char *const kScan = "wpa_cli|-p|/var/run/wpa_supplicant-wlan0|scan|ssid=office";
const char *const kOld = "0A:00:00:00:00:01";
const char *const kNew = "0A:00:00:00:00:02";

class RoamCycle : public testing::Test {
  protected:
    void SetUp() override {
        log_open("roam_cycle_test", 0, 4);
        state.settings.scan_sleep1 = 11;
        state.settings.scan_sleep2 = 22;
        state.settings.scan_sleep3 = 33;
        state.settings.roam_sleep0 = 3;
        state.settings.roam_sleep1 = 2;
        // Most cases look at later cycles; the first scan has tests of its own.
        for (station_slot &s : state.stations)
            s.scan_first_done = true;
    }

    // One cycle; gives the events and keeps the log lines in log_text.
    events run(int index = 0, int32_t threshold = -65, const char *ifname = "wlan0") {
        seen.clear();
        fd_capture err(2);
        roam_cycle(state, io, ifname, threshold, index);
        log_text = err.text();
        return seen;
    }

    bool ran(const std::string &command) const {
        return std::find(seen.begin(), seen.end(), command) != seen.end();
    }
    // The events from the first one equal to from, up to the end.
    events from(const std::string &first) const {
        auto it = std::find(seen.begin(), seen.end(), first);
        return events(it, seen.end());
    }
    std::vector<int32_t> freqs(int index = 0) const {
        std::vector<int32_t> out;
        for (int32_t f : state.stations[index].auto_freq)
            out.push_back(f);
        while (!out.empty() && out.back() == 0)
            out.pop_back();
        return out;
    }

    events seen;
    fake_link link{seen};
    recording_commands commands{seen};
    recording_clock clock{seen};
    fake_marker marker{seen};
    roam_io io{&link, &commands, &clock, &marker, nullptr};
    roam_state state;
    std::string log_text;
};

TEST_F(RoamCycle, TriggeredCycleRunsTheStepsInOrder) {
    state.stations[0].scan_first_done = false;
    link.signals = {{-80}};
    EXPECT_EQ(run(), (events{
                         "backend wlan0",
                         "bssid",
                         "frequency",
                         "ssid",
                         "tavbss.sh|wlan0|office",
                         kScan,
                         "sleep 4",
                         "signal",
                         "tavled|rssi1|on",
                         "tavled|rssi2|off",
                         "tavled|rssi3|off",
                         "marker",
                         std::string(kScan) + "|freq=2412,5180",
                         "sleep 11",
                         "bssid",
                         "finish",
                     }));
    EXPECT_EQ(log_text, "ssid: office\n"
                        "scan first : wpa_cli -p /var/run/wpa_supplicant-wlan0 scan ssid=office\n"
                        "signal -80 11\n"
                        "scan auto_freq: 2412,5180\n");
    EXPECT_EQ(state.roam_attempts, 1);
    EXPECT_EQ(state.last_signal, -80);
    EXPECT_TRUE(freqs().empty());
    EXPECT_TRUE(state.stations[0].scan_first_done);
}

TEST_F(RoamCycle, FirstScanLogTextDiffersBetweenStationsAndRunsWhateverTheSignal) {
    struct {
        int index;
        const char *ifname;
        std::optional<int32_t> signal;
        const char *log;
    } cases[] = {
        {0, "wlan0", -30,
         "scan first : wpa_cli -p /var/run/wpa_supplicant-wlan0 scan ssid=office\n"},
        {1, "wlan1", -30,
         "scan first: wpa_cli -p /var/run/wpa_supplicant-wlan1 scan ssid=office\n"},
        {0, "wlan0", std::nullopt,
         "scan first : wpa_cli -p /var/run/wpa_supplicant-wlan0 scan ssid=office\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        state = roam_state();
        link.signals = {{c.signal}};
        run(c.index, -65, c.ifname);
        std::string scan =
            std::string("wpa_cli|-p|/var/run/wpa_supplicant-") + c.ifname + "|scan|ssid=office";
        EXPECT_EQ(from(scan), c.signal ? (events{scan, "sleep 4", "signal", "tavled|rssi1|on",
                                                 "tavled|rssi2|on", "tavled|rssi3|on", "finish"})
                                       : (events{scan, "sleep 4", "signal", "finish"}));
        EXPECT_NE(log_text.find(c.log), std::string::npos) << log_text;
        EXPECT_TRUE(state.stations[c.index].scan_first_done);
        EXPECT_FALSE(state.stations[1 - c.index].scan_first_done);
        // Once per station and run.
        run(c.index, -65, c.ifname);
        EXPECT_FALSE(ran(scan));
    }
}

TEST_F(RoamCycle, LedThresholds) {
    struct {
        int32_t signal;
        const char *rssi1, *rssi2, *rssi3;
    } cases[] = {
        {-89, "on", "off", "off"}, {-90, "off", "off", "off"},  {-74, "on", "on", "off"},
        {-75, "on", "off", "off"}, {-59, "on", "on", "on"},     {-60, "on", "on", "off"},
        {0, "on", "on", "on"},     {-127, "off", "off", "off"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signal);
        link.signals = {{c.signal}};
        run(0, -200);
        EXPECT_EQ(from("signal"), (events{"signal", std::string("tavled|rssi1|") + c.rssi1,
                                          std::string("tavled|rssi2|") + c.rssi2,
                                          std::string("tavled|rssi3|") + c.rssi3, "finish"}));
    }
}

TEST_F(RoamCycle, TriggerNeedsWeakSignalAndEnoughChange) {
    struct {
        int32_t threshold, last_signal, rssi_diff, signal;
        bool triggered;
    } cases[] = {
        {-65, -1, 7, -65, false}, // equal to the threshold
        {-65, -1, 7, -66, true},  // one below, no earlier attempt
        {-60, -70, 7, -77, true},  {-60, -70, 7, -63, true},  {-60, -70, 7, -76, false},
        {-60, -70, 7, -64, false}, {-60, -70, 7, -60, false}, {-60, -70, 7, -70, false},
        {-60, -70, 0, -70, true},  {-60, -70, -3, -70, true}, {-60, -90, 7, -61, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << " last " << c.last_signal
                                        << " diff " << c.rssi_diff << " signal " << c.signal);
        state.last_signal = c.last_signal;
        state.roam_attempts = 0;
        state.settings.rssi_diff = c.rssi_diff;
        link.signals = {{c.signal}};
        run(0, c.threshold);
        EXPECT_EQ(ran("marker"), c.triggered);
        EXPECT_EQ(state.last_signal, c.triggered ? c.signal : c.last_signal);
        EXPECT_EQ(state.roam_attempts, c.triggered ? 1 : 0);
        EXPECT_NE(log_text.find("signal " + std::to_string(c.signal) + " 11\n"), std::string::npos);
    }
}

TEST_F(RoamCycle, WaitAfterTheTargetedScanFollowsTheAttemptCount) {
    const int32_t expected[] = {11, 11, 11, 11, 22, 22, 22, 33, 33, 33};
    for (int32_t attempts = 0; attempts < 10; ++attempts) {
        SCOPED_TRACE(attempts);
        state.roam_attempts = attempts;
        state.last_signal = -1;
        link.signals = {{-80}}; // above full_scan_rssi: never a full scan
        run();
        EXPECT_EQ(from("marker"),
                  (events{"marker", std::string(kScan) + "|freq=2412,5180",
                          "sleep " + std::to_string(expected[attempts]), "bssid", "finish"}));
        EXPECT_EQ(state.roam_attempts, attempts + 1);
    }
}

TEST_F(RoamCycle, OneFullScanPerRunAfterTheEighthWeakAttempt) {
    // Alternating signals keep every cycle triggered.
    auto attempt = [&](int n) {
        link.signals = {{n % 2 ? -90 : -97}};
        run();
        return ran(kScan);
    };
    for (int n = 1; n <= 7; ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(attempt(n));
        EXPECT_EQ(state.roam_attempts, n);
    }
    ASSERT_TRUE(attempt(8));
    EXPECT_EQ(from(std::string(kScan) + "|freq=2412,5180"),
              (events{std::string(kScan) + "|freq=2412,5180", "sleep 33", "bssid", kScan, "sleep 5",
                      "finish"}));
    EXPECT_NE(
        log_text.find("full scan: wpa_cli -p /var/run/wpa_supplicant-wlan0 scan ssid=office\n"),
        std::string::npos);
    EXPECT_EQ(state.roam_attempts, 0);
    EXPECT_TRUE(state.full_scan_done);
    for (int n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n + 8);
        EXPECT_FALSE(attempt(n));
        EXPECT_EQ(state.roam_attempts, n);
    }
}

TEST_F(RoamCycle, NoFullScanAtOrAboveFullScanRssi) {
    state.settings.full_scan_rssi = -90;
    for (int n = 1; n <= 10; ++n) {
        SCOPED_TRACE(n);
        link.signals = {{n % 2 ? -90 : -83}};
        run();
        EXPECT_FALSE(ran(kScan));
        EXPECT_EQ(state.roam_attempts, n);
    }
    EXPECT_FALSE(state.full_scan_done);
}

TEST_F(RoamCycle, MoveAfterTheTargetedScanResets) {
    state.roam_attempts = 5;
    link.signals = {{-80}};
    link.bssids = {{std::string(kOld), std::string(kNew)}};
    run();
    EXPECT_EQ(from("marker"), (events{"marker", std::string(kScan) + "|freq=2412,5180", "sleep 22",
                                      "bssid", "sleep 2", "finish"}));
    EXPECT_NE(log_text.find(std::string("new bssid: ") + kOld + "/" + kNew + "\n"),
              std::string::npos);
    EXPECT_EQ(state.roam_attempts, 0);
    EXPECT_EQ(state.last_signal, -1);
    EXPECT_TRUE(freqs().empty());
}

TEST_F(RoamCycle, FailingReadAfterTheTargetedScanCountsAsNoMove) {
    link.signals = {{-80}};
    link.bssids = {{std::string(kOld), std::nullopt}};
    run();
    EXPECT_EQ(state.roam_attempts, 1);
    EXPECT_EQ(state.last_signal, -80);
    EXPECT_EQ(log_text.find("new bssid"), std::string::npos);
}

TEST_F(RoamCycle, MarkerFileMeansAMoveIsUnderWay) {
    struct {
        const char *name;
        std::optional<std::string> after;
        bool moved;
    } cases[] = {
        {"moved", std::string(kNew), true},
        {"same access point", std::string(kOld), false},
        {"read fails", std::nullopt, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        marker.exists = true;
        state.roam_attempts = 2;
        state.last_signal = -1;
        freq_list_clear(state.stations[0].auto_freq);
        link.signals = {{-80}};
        link.bssids = {{std::string(kOld), c.after}};
        run();
        events tail{"marker", "sleep 3", "rm|-rf|/tmp/wpa_roaming", "bssid"};
        if (c.moved)
            tail.push_back("sleep 2");
        tail.push_back("finish");
        EXPECT_EQ(from("marker"), tail);
        EXPECT_NE(log_text.find("sta is roaming\n"), std::string::npos);
        EXPECT_EQ(log_text.find("scan auto_freq"), std::string::npos);
        EXPECT_EQ(state.roam_attempts, c.moved ? 0 : 2);
        EXPECT_EQ(state.last_signal, c.moved ? -1 : -80);
        EXPECT_EQ(freqs(), c.moved ? std::vector<int32_t>() : (std::vector<int32_t>{2412, 5180}));
    }
}

TEST_F(RoamCycle, MoveSeenAfterTheMarkerIsLoggedAtInfoLevel) {
    log_open("roam_cycle_test", 0, 3);
    marker.exists = true;
    link.signals = {{-80}};
    link.bssids = {{std::string(kOld), std::string(kNew)}};
    run();
    EXPECT_EQ(log_text, std::string("new bssid: ") + kOld + "/" + kNew + "\n");
}

TEST_F(RoamCycle, TheMarkerIsTheFixedPath) {
    EXPECT_STREQ(kRoamMarker, "/tmp/wpa_roaming");
}

TEST_F(RoamCycle, NotAssociatedDoesNothing) {
    state.roam_attempts = 3;
    state.last_signal = -70;
    state.stations[0].scan_first_done = false;
    link.bssids = {{std::string("00:00:00:00:00:00")}};
    EXPECT_EQ(run(), (events{"backend wlan0", "bssid", "finish"}));
    EXPECT_EQ(log_text, "");
    EXPECT_EQ(state.roam_attempts, 3);
    EXPECT_EQ(state.last_signal, -70);
    EXPECT_FALSE(state.stations[0].scan_first_done);
}

TEST_F(RoamCycle, FailingReadsAndWhichOnesReset) {
    struct {
        const char *name;
        bool backend;
        bool bssid, frequency, ssid, signal;
        events expected;
        bool reset;
        const char *out;
    } cases[] = {
        {"no backend",
         false,
         true,
         true,
         true,
         true,
         {"backend wlan0", "finish"},
         false,
         "error\n"},
        {"bssid", true, false, true, true, true, {"backend wlan0", "bssid", "finish"}, true, ""},
        {"frequency",
         true,
         true,
         false,
         true,
         true,
         {"backend wlan0", "bssid", "frequency", "finish"},
         false,
         ""},
        {"ssid",
         true,
         true,
         true,
         false,
         true,
         {"backend wlan0", "bssid", "frequency", "ssid", "finish"},
         true,
         ""},
        {"signal",
         true,
         true,
         true,
         true,
         false,
         {"backend wlan0", "bssid", "frequency", "ssid", "tavbss.sh|wlan0|office", "signal",
          "finish"},
         false,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        state.roam_attempts = 4;
        state.last_signal = -70;
        freq_list_clear(state.stations[0].auto_freq);
        link.has_backend = c.backend;
        link.bssids = {{c.bssid ? std::optional<std::string>(kOld) : std::nullopt}};
        link.frequencies = {{c.frequency ? std::optional<int32_t>(2412) : std::nullopt}};
        link.ssids = {{c.ssid ? std::optional<std::string>("office") : std::nullopt}};
        link.signals = {{c.signal ? std::optional<int32_t>(-80) : std::nullopt}};
        fd_capture out(1);
        EXPECT_EQ(run(), c.expected);
        EXPECT_EQ(out.text(), c.out);
        EXPECT_EQ(state.roam_attempts, c.reset ? 0 : 4);
        EXPECT_EQ(state.last_signal, c.reset ? -1 : -70);
    }
}

TEST_F(RoamCycle, EmptyInterfaceNameHasNoBackend) {
    fd_capture out(1);
    EXPECT_EQ(run(0, -65, ""), (events{"backend ", "finish"}));
    EXPECT_EQ(out.text(), "error\n");
}

TEST_F(RoamCycle, ScriptOutputBecomesTheCandidateList) {
    struct {
        const char *name;
        std::string output;
        std::vector<int32_t> list;
        const char *freq_text;
    } cases[] = {
        {"duplicates, text and zero", "500\n240\n500\nabc\n0\n", {240, 500}, "240,500"},
        {"nothing", "", {}, ""},
        {"blanks and signs", "  5180\n+2412\n-5\n 2412x\n", {-5, 2412, 5180}, "-5,2412,5180"},
        {"last line without a line end", "5180\n5500", {5180, 5500}, "5180,5500"},
        // 28 blanks and "2412": the first piece ends after "241".
        {"long line in pieces", std::string(28, ' ') + "24125180\n", {241, 25180}, "241,25180"},
        {"31 characters and the line end", std::string(27, ' ') + "5180\n7\n", {7, 5180}, "7,5180"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        state = roam_state();
        for (station_slot &s : state.stations)
            s.scan_first_done = true;
        commands.outputs["tavbss.sh"] = c.output;
        link.signals = {{-80}};
        link.bssids = {{std::string(kOld)}};
        // Not triggered: the list stays for inspection.
        state.last_signal = -80;
        run();
        EXPECT_EQ(freqs(), c.list);
        // Triggered: the text of the targeted scan, then the list is cleared.
        state.last_signal = -1;
        run();
        EXPECT_TRUE(ran(std::string(kScan) + "|freq=" + c.freq_text));
        EXPECT_NE(log_text.find(std::string("scan auto_freq: ") + c.freq_text + "\n"),
                  std::string::npos);
        EXPECT_TRUE(freqs().empty());
    }
}

TEST_F(RoamCycle, ListKeepsGrowingOverUntriggeredCyclesUpToThirtyTwo) {
    commands.outputs["tavbss.sh"] = "5180\n2412\n";
    link.signals = {{-50}};
    run();
    commands.outputs["tavbss.sh"] = "5500\n2412\n";
    run();
    EXPECT_EQ(freqs(), (std::vector<int32_t>{2412, 5180, 5500}));

    std::string forty;
    for (int i = 0; i < 40; ++i)
        forty += std::to_string(6000 - 10 * i) + "\n";
    commands.outputs["tavbss.sh"] = forty;
    state = roam_state();
    state.stations[0].scan_first_done = true;
    run();
    std::vector<int32_t> first32;
    for (int i = 31; i >= 0; --i)
        first32.push_back(6000 - 10 * i);
    EXPECT_EQ(freqs(), first32);
    commands.outputs["tavbss.sh"] = "1000\n";
    run();
    EXPECT_EQ(freqs(), first32); // full: dropped
}

TEST_F(RoamCycle, FrequencyTextStopsAtTheLastWholeEntryThatFits) {
    std::string forty;
    for (int i = 0; i < 40; ++i)
        forty += std::to_string(5000 + i) + "\n";
    commands.outputs["tavbss.sh"] = forty;
    link.signals = {{-80}};
    run();
    // 25 entries of four digits and 24 commas: 124 characters; a 26th
    // would need 129.
    std::string text = "5000";
    for (int i = 1; i < 25; ++i)
        text += "," + std::to_string(5000 + i);
    ASSERT_EQ(text.size(), 124u);
    EXPECT_TRUE(ran(std::string(kScan) + "|freq=" + text));
}

TEST_F(RoamCycle, RoamFreqIsUsedVerbatimWhileTheScriptStillRuns) {
    strcpy(state.stations[0].roam_freq, "2412, 5180 ,x");
    link.signals = {{-80}};
    run();
    EXPECT_TRUE(ran("tavbss.sh|wlan0|office"));
    EXPECT_TRUE(ran(std::string(kScan) + "|freq=2412, 5180 ,x"));
    EXPECT_NE(log_text.find("scan uci_freq: 2412, 5180 ,x\n"), std::string::npos);
    EXPECT_EQ(log_text.find("auto_freq"), std::string::npos);
    EXPECT_TRUE(freqs().empty());
}

TEST_F(RoamCycle, OverlongRoamFreqIsCutAfterItsLastWholeEntry) {
    std::string text = "2412";
    while (text.size() < 200)
        text += ",2412";
    snprintf(state.stations[0].roam_freq, sizeof state.stations[0].roam_freq, "%s", text.c_str());
    link.signals = {{-80}};
    run();
    // Entries of five characters: 25 of them, 124 characters.
    EXPECT_TRUE(ran(std::string(kScan) + "|freq=" + text.substr(0, 124)));
}

// "freq=" alone would ask for every channel: when even the first entry of
// roam_freq is too long, there is no targeted scan in that cycle, only a
// line in the log; the attempt does not count.
TEST_F(RoamCycle, RoamFreqWhoseFirstEntryDoesNotFitSkipsTheTargetedScan) {
    struct {
        const char *what;
        std::string roam_freq;
        bool scans;
    } cases[] = {
        {"first entry of 127", std::string(127, '1') + ",2412", true},
        {"first entry of 128", std::string(128, '1') + ",2412", false},
        {"no comma at all", std::string(200, '5'), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        state = roam_state();
        state.stations[0].scan_first_done = true;
        snprintf(state.stations[0].roam_freq, sizeof state.stations[0].roam_freq, "%s",
                 c.roam_freq.c_str());
        link.signals = {{-80}};
        run();
        bool targeted = std::any_of(seen.begin(), seen.end(), [](const std::string &e) {
            return e.find("|freq=") != std::string::npos;
        });
        EXPECT_EQ(targeted, c.scans);
        EXPECT_EQ(state.roam_attempts, c.scans ? 1 : 0);
        EXPECT_EQ(state.last_signal, -80);
        EXPECT_EQ(freqs(), std::vector<int32_t>{});
        bool logged = log_text.find("sta0 roam_freq: first entry over 127 characters, no "
                                    "targeted scan\n") != std::string::npos;
        EXPECT_EQ(logged, !c.scans);
    }
}

TEST_F(RoamCycle, EmptyListAndNoRoamFreqGiveFreqAlone) {
    commands.outputs.erase("tavbss.sh"); // the script cannot be started
    link.signals = {{-80}};
    run();
    EXPECT_TRUE(ran(std::string(kScan) + "|freq="));
    EXPECT_NE(log_text.find("scan auto_freq: \n"), std::string::npos);
}

TEST_F(RoamCycle, EachValueIsOneArgument) {
    link.ssids = {{std::string("my net; rm -rf /")}};
    link.signals = {{-80}};
    state.stations[0].scan_first_done = false;
    run(0, -65, "wl an0");
    EXPECT_TRUE(ran("tavbss.sh|wl an0|my net; rm -rf /"));
    EXPECT_TRUE(ran("wpa_cli|-p|/var/run/wpa_supplicant-wl an0|scan|ssid=my net; rm -rf /"));
}

TEST_F(RoamCycle, TwoStationsActOnTheSharedState) {
    link.signals = {{-80}};
    run(0);
    EXPECT_EQ(state.last_signal, -80);
    EXPECT_EQ(state.roam_attempts, 1);

    // Station 1 is measured against station 0's attempt: a change of 2 dB
    // is not enough.
    link.signals = {{-82}};
    run(1, -65, "wlan1");
    EXPECT_FALSE(ran("marker"));
    EXPECT_EQ(state.roam_attempts, 1);

    // A failing SSID read on station 1 resets what station 0 sees next.
    link.ssids = {{std::nullopt}};
    run(1, -65, "wlan1");
    EXPECT_EQ(state.last_signal, -1);
    EXPECT_EQ(state.roam_attempts, 0);
    link.ssids = {{std::string("office")}};
    link.signals = {{-80}};
    run(0);
    EXPECT_TRUE(ran("marker"));
    EXPECT_EQ(state.roam_attempts, 1);

    // Each station has its own list and first-scan flag.
    state.stations[1].scan_first_done = false;
    commands.outputs["tavbss.sh"] = "5745\n";
    link.signals = {{-50}};
    run(1, -65, "wlan1");
    // Station 1 kept what its untriggered cycle collected; station 0's list
    // went with its attempt.
    EXPECT_EQ(freqs(1), (std::vector<int32_t>{2412, 5180, 5745}));
    EXPECT_TRUE(freqs(0).empty());
    EXPECT_TRUE(ran("wpa_cli|-p|/var/run/wpa_supplicant-wlan1|scan|ssid=office"));
}

// Records each status it is told, with the result so far, as an event.
class recording_status final : public roam_status {
  public:
    explicit recording_status(events &log) : log_(log) {}
    void cycle_status(int index, const station_slot &slot, const roam_state &) override {
        log_.push_back("status " + std::to_string(index) + " " +
                       std::to_string(int(slot.report.result)));
    }

  private:
    events &log_;
};

std::string status_event(cycle_result result) {
    return "status 0 " + std::to_string(int(result));
}

// The status is told before each wait of a cycle, with what the cycle has
// seen so far: the first result shows without waiting for the cycle's end.
TEST_F(RoamCycle, StatusIsToldBeforeEachWait) {
    recording_status status(seen);
    io.status = &status;
    state.stations[0].scan_first_done = false;
    link.signals = {{-80, -90}};
    link.bssids = {{std::string(kOld), std::string(kOld), std::string(kOld), std::string(kNew)}};
    run();
    EXPECT_EQ(from(kScan),
              (events{kScan, status_event(cycle_result::first_scan), "sleep 4", "signal",
                      "tavled|rssi1|on", "tavled|rssi2|off", "tavled|rssi3|off", "marker",
                      std::string(kScan) + "|freq=2412,5180", status_event(cycle_result::triggered),
                      "sleep 11", "bssid", "finish"}));
    EXPECT_EQ(state.stations[0].report.result, cycle_result::triggered);
    run(); // moves
    EXPECT_EQ(
        from(std::string(kScan) + "|freq=2412,5180"),
        (events{std::string(kScan) + "|freq=2412,5180", status_event(cycle_result::triggered),
                "sleep 11", "bssid", status_event(cycle_result::moved), "sleep 2", "finish"}));
    // The signal read fails after the first scan: the cycle ends with that.
    state.stations[0].scan_first_done = false;
    link.signals = {{std::nullopt}};
    run();
    EXPECT_EQ(state.stations[0].report.result, cycle_result::query_failed);
    io.status = nullptr;
}

// The report for the status file: how each cycle ended, and what it read.
TEST_F(RoamCycle, ReportTellsHowTheCycleEnded) {
    using opt_text = std::optional<std::string>;
    using opt_num = std::optional<int32_t>;
    struct {
        const char *what;
        bool backend;
        std::vector<opt_text> bssids;
        opt_num frequency;
        opt_text ssid;
        opt_num signal;
        bool marker;
        cycle_result result;
        const char *bssid;
        bool leds_set;
    } cases[] = {
        {"no backend",
         false,
         {kOld},
         2412,
         "office",
         -50,
         false,
         cycle_result::no_backend,
         "",
         false},
        {"bssid fails",
         true,
         {std::nullopt},
         2412,
         "office",
         -50,
         false,
         cycle_result::query_failed,
         "",
         false},
        {"not associated",
         true,
         {"00:00:00:00:00:00"},
         2412,
         "office",
         -50,
         false,
         cycle_result::not_associated,
         "00:00:00:00:00:00",
         false},
        {"frequency fails",
         true,
         {kOld},
         std::nullopt,
         "office",
         -50,
         false,
         cycle_result::query_failed,
         kOld,
         false},
        {"ssid fails",
         true,
         {kOld},
         2412,
         std::nullopt,
         -50,
         false,
         cycle_result::query_failed,
         kOld,
         false},
        {"signal fails",
         true,
         {kOld},
         2412,
         "office",
         std::nullopt,
         false,
         cycle_result::query_failed,
         kOld,
         false},
        {"strong signal", true, {kOld}, 2412, "office", -50, false, cycle_result::idle, kOld, true},
        {"weak, no move",
         true,
         {kOld},
         2412,
         "office",
         -80,
         false,
         cycle_result::triggered,
         kOld,
         true},
        {"weak, moved",
         true,
         {kOld, kNew},
         2412,
         "office",
         -80,
         false,
         cycle_result::moved,
         kNew,
         true},
        {"marker, no move",
         true,
         {kOld},
         2412,
         "office",
         -80,
         true,
         cycle_result::triggered,
         kOld,
         true},
        {"marker, moved",
         true,
         {kOld, kNew},
         2412,
         "office",
         -80,
         true,
         cycle_result::moved,
         kNew,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        state = roam_state();
        state.stations[0].scan_first_done = true;
        link.has_backend = c.backend;
        link.bssids = {c.bssids};
        link.frequencies = {{c.frequency}};
        link.ssids = {{c.ssid}};
        link.signals = {{c.signal}};
        marker.exists = c.marker;
        run();
        const cycle_report &r = state.stations[0].report;
        EXPECT_EQ(int(r.result), int(c.result));
        EXPECT_STREQ(r.bssid, c.bssid);
        EXPECT_EQ(r.threshold, -65);
        EXPECT_EQ(r.signal_known, c.leds_set);
        EXPECT_EQ(r.leds[0], c.leds_set ? 1 : -1);
        bool scanned = c.result == cycle_result::triggered || c.result == cycle_result::moved;
        EXPECT_EQ(state.stations[0].last_targeted_scan != 0, scanned && !c.marker);
        EXPECT_EQ(state.stations[0].last_move != 0, c.result == cycle_result::moved);
    }
}

} // namespace
