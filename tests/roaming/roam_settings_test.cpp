/*
 * Runs the settings reader and the station tick against an in-memory option map, so no real
 * configuration or radio is needed. A test fills g_wireless, then calls read() for the settings of
 * one station or tick() for a pass over both, and checks the state, the captured log and the order
 * in which options were asked for. The tick tests first call find_stations, which decides which
 * stations exist; later ticks work only on those. The map and the read list are globals, so SetUp
 * empties them before each test.
 */
#include "log.h"
#include "roam_fakes.h"
#include "roam_settings.h"
#include "roam_tick.h"

#include <gtest/gtest.h>

namespace {

// The UCI package "wireless" as "section.option" -> value; every read is
// recorded in order. A value that does not fit reads as missing.
std::map<std::string, std::string> g_wireless;
std::vector<std::string> g_reads;

// Stands in for the option reader passed to the code under test. It returns 0 with a terminated
// string in dest, or -1 with dest untouched.
int fake_read(const char *package, const char *section, const char *option, char *dest,
              size_t size) {
    EXPECT_STREQ(package, "wireless");
    std::string key = std::string(section) + "." + option;
    // Recorded before the lookup, so options that turn out to be missing also show up in the order
    // checks.
    g_reads.push_back(key);
    auto it = g_wireless.find(key);
    // The size includes the terminator, hence >= and not >: with 8 bytes, "1234567" fits and
    // "12345678" does not.
    if (it == g_wireless.end() || it->second.size() >= size)
        return -1;
    memcpy(dest, it->second.c_str(), it->second.size() + 1);
    return 0;
}

class RoamSettings : public testing::Test {
  protected:
    void SetUp() override {
        log_open("roam_settings_test", 0, 4);
        g_wireless.clear();
        g_reads.clear();
    }

    // Reads one station's options and keeps what was written to descriptor 2 meanwhile. The
    // threshold and frequency list land in the station, the other values in state.settings, which
    // both stations share. It does not clear g_reads, so a second call appends to the list.
    void read(int index) {
        fd_capture err(2);
        read_station_settings(fake_read, index, state.stations[index], state.settings);
        log_text = err.text();
    }

    roam_state state;
    std::string log_text;
};

TEST_F(RoamSettings, DefaultsWhenNothingIsSet) {
    // Every field starts with a value that differs from its default, so a field the reader fails
    // to overwrite is noticed. The old frequency string serves the same purpose.
    state.settings = roam_settings{1, 2, 3, 4, 5, 6, 7, 8};
    strcpy(state.stations[0].roam_freq, "old");
    read(0);
    const roam_settings &s = state.settings;
    EXPECT_EQ(s.scan_sleep1, 10);
    EXPECT_EQ(s.scan_sleep2, 20);
    EXPECT_EQ(s.scan_sleep3, 20);
    EXPECT_EQ(s.roam_sleep0, 6);
    EXPECT_EQ(s.roam_sleep1, 6);
    EXPECT_EQ(s.rssi_diff, 7);
    EXPECT_EQ(s.full_scan_rssi, -85);
    EXPECT_EQ(s.tavroam_age, 180);
    EXPECT_EQ(state.stations[0].roam_rssi, -40);
    EXPECT_STREQ(state.stations[0].roam_freq, "");
    // Comparing the whole log also fixes the order of the lines and shows that an absent roam_freq
    // gets no line, while the other settings are logged with their defaults.
    EXPECT_EQ(log_text, "sta0 roam_rssi -40\n"
                        "sta0 scan_sleep1 10\n"
                        "sta0 scan_sleep2 20\n"
                        "sta0 scan_sleep3 20\n"
                        "sta0 roam_sleep0 6\n"
                        "sta0 roam_sleep1 6\n"
                        "sta0 rssi_diff 7\n"
                        "sta0 full_scan_rssi -85\n"
                        "sta0 tavroam_age 180\n");
}

// Numbers are taken from the start of the text: leading blanks and a plus sign are accepted, so "
// 2" gives 2, and trailing text is dropped, so "+3s" gives 3. Text without a number gives 0, and
// negative values are kept. The sta0 entry must not leak into the settings of sta1.
TEST_F(RoamSettings, ValuesAreReadAndLoggedWithTheStationName) {
    g_wireless = {{"sta1.roam_freq", "2412,5180"},
                  {"sta1.r_r", "-75"},
                  {"sta1.s_s1", "1"},
                  {"sta1.s_s2", " 2"},
                  {"sta1.s_s3", "+3s"},
                  {"sta1.r_s0", "x"},
                  {"sta1.r_s1", "-1"},
                  {"sta1.s_r_d", "9"},
                  {"sta1.s_f_r", "-70"},
                  {"sta1.tavroam_age", "60"},
                  {"sta0.s_s1", "99"}};
    read(1);
    EXPECT_EQ(log_text, "sta1 roam_rssi -65\n"
                        "sta1 roam_freq 2412,5180\n"
                        "sta1 scan_sleep1 1\n"
                        "sta1 scan_sleep2 2\n"
                        "sta1 scan_sleep3 3\n"
                        "sta1 roam_sleep0 0\n"
                        "sta1 roam_sleep1 -1\n"
                        "sta1 rssi_diff 9\n"
                        "sta1 full_scan_rssi -70\n"
                        "sta1 tavroam_age 60\n");
    EXPECT_STREQ(state.stations[1].roam_freq, "2412,5180");
    EXPECT_EQ(state.stations[1].roam_rssi, -65);
    EXPECT_EQ(state.settings.full_scan_rssi, -70);
}

// A missing option acts like "-50", since -50 + 10 = -40. Empty or non-numeric text is not
// missing: it counts as 0 and gives 10.
TEST_F(RoamSettings, RoamThresholdIsTheValuePlusTen) {
    struct {
        const char *r_r; // nullptr: missing
        int32_t threshold;
    } cases[] = {
        {nullptr, -40}, {"-50", -40}, {"abc", 10},       {"-75", -65}, {"0", 10},
        {"-100", -90},  {"", 10},     {"12345678", -40}, // longer than 7 characters: missing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.r_r ? c.r_r : "(missing)");
        g_wireless.clear();
        if (c.r_r)
            g_wireless["sta0.r_r"] = c.r_r;
        // State carries over between the cases. The last one follows a threshold of 10, so its -40
        // shows that the default is written again and not merely left in place.
        read(0);
        EXPECT_EQ(state.stations[0].roam_rssi, c.threshold);
        // The newline ends the match, so a threshold of 10 cannot be satisfied by a longer number
        // such as 100.
        EXPECT_NE(log_text.find("sta0 roam_rssi " + std::to_string(c.threshold) + "\n"),
                  std::string::npos);
    }
}

// The first two reads swap places between the stations; the remaining eight follow in the same
// order for both.
TEST_F(RoamSettings, StationOneReadsTheThresholdBeforeTheFrequencies) {
    const std::vector<std::string> rest = {"s_s1", "s_s2",  "s_s3",  "r_s0",
                                           "r_s1", "s_r_d", "s_f_r", "tavroam_age"};
    read(0);
    std::vector<std::string> expected = {"sta0.roam_freq", "sta0.r_r"};
    for (const auto &o : rest)
        expected.push_back("sta0." + o);
    EXPECT_EQ(g_reads, expected);

    g_reads.clear();
    read(1);
    expected = {"sta1.r_r", "sta1.roam_freq"};
    for (const auto &o : rest)
        expected.push_back("sta1." + o);
    EXPECT_EQ(g_reads, expected);
}

// The tick: which stations run, with what, and the one expiration command.
class RoamTick : public RoamSettings {
  protected:
    // Runs one tick and keeps only its own events, reads and output. The state is not reset, so
    // consecutive calls behave like successive ticks of one running program.
    void tick() {
        seen.clear();
        g_reads.clear();
        fd_capture err(2);
        fd_capture out(1);
        tick_stations(state, io, fake_read);
        log_text = err.text();
        out_text = out.text();
    }
    int count(const std::string &event) const {
        return int(std::count(seen.begin(), seen.end(), event));
    }

    // All the fakes append to this one list, which lets a test compare the order of events across
    // them. It is declared first because members are constructed in declaration order and the
    // fakes are built from it.
    events seen;
    fake_link link{seen};
    recording_commands commands{seen};
    recording_clock clock{seen};
    fake_marker marker{seen};
    roam_io io{&link, &commands, &clock, &marker, nullptr};
    std::string out_text;
};

// Presence depends on the interface name alone. A disabled station is still found, and is skipped
// only when the tick reads its disabled option.
TEST_F(RoamTick, FindsTheStationsWithAnInterfaceName) {
    struct {
        const char *name;
        std::map<std::string, std::string> wireless;
        bool sta0, sta1;
    } cases[] = {
        {"none", {}, false, false},
        {"sta0", {{"sta0.ifname", "wlan0"}}, true, false},
        {"sta1", {{"sta1.ifname", "wlan1"}, {"sta1.disabled", "1"}}, false, true},
        {"both", {{"sta0.ifname", "wlan0"}, {"sta1.ifname", "wlan1"}}, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        state = roam_state();
        g_wireless = c.wireless;
        find_stations(state, fake_read);
        EXPECT_EQ(state.stations[0].present, c.sta0);
        EXPECT_EQ(state.stations[1].present, c.sta1);
        tick();
        EXPECT_EQ(count("backend wlan0"), c.sta0 ? 1 : 0);
        EXPECT_EQ(count("backend wlan1"), c.sta1 && !c.wireless.count("sta1.disabled") ? 1 : 0);
    }
}

// Only the first character counts. Blanks are not skipped here, so " 1" leaves the station
// enabled, and so do words such as "true".
TEST_F(RoamTick, DisabledWhenTheValueBeginsWithOne) {
    struct {
        const char *disabled;
        bool skipped;
    } cases[] = {{"1", true},    {"10", true}, {"1abc", true}, {"true", false},
                 {"yes", false}, {"0", false}, {"", false},    {" 1", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.disabled);
        state = roam_state();
        g_wireless = {{"sta0.ifname", "wlan0"}, {"sta0.disabled", c.disabled}};
        find_stations(state, fake_read);
        tick();
        if (c.skipped) {
            // The disabled option is the first read of a station's turn, and a skipped station
            // reads nothing more.
            EXPECT_EQ(g_reads, (std::vector<std::string>{"sta0.disabled"}));
            EXPECT_TRUE(seen.empty());
            EXPECT_EQ(log_text, "sta0 disabled, skip\n");
        } else {
            EXPECT_EQ(count("backend wlan0"), 1);
            EXPECT_EQ(log_text.find("disabled"), std::string::npos);
        }
    }
}

TEST_F(RoamTick, DisabledStationKeepsItsState) {
    g_wireless = {{"sta0.ifname", "wlan0"},
                  {"sta0.disabled", "1"},
                  {"sta1.ifname", "wlan1"},
                  {"sta1.s_s1", "4"}};
    find_stations(state, fake_read);
    state.stations[0].auto_freq[0] = 2412;
    // Differs from the default of -40, so reading the settings of the skipped station would
    // overwrite it and fail the check.
    state.stations[0].roam_rssi = -55;
    tick();
    EXPECT_EQ(state.stations[0].auto_freq[0], 2412);
    EXPECT_EQ(state.stations[0].roam_rssi, -55);
    EXPECT_STREQ(state.stations[0].ifname, "wlan0");
    // Station 1 ran with its own values.
    EXPECT_EQ(state.settings.scan_sleep1, 4);
    EXPECT_EQ(count("backend wlan1"), 1);
    EXPECT_EQ(count("backend wlan0"), 0);
}

// The tick takes the radio's section name from the station's device option and reads tavarq there.
// Without a device there is neither a second read nor a log line; a radio lacking the option still
// gets a line with an empty value.
TEST_F(RoamTick, RadioTavarqIsLogged) {
    struct {
        const char *name;
        std::map<std::string, std::string> wireless;
        const char *log;
        std::vector<std::string> reads;
    } cases[] = {
        {"radio with tavarq",
         {{"sta0.device", "radio0"}, {"radio0.tavarq", "auto"}},
         "sta0 tavarq auto\n",
         {"sta0.disabled", "sta0.device", "radio0.tavarq", "sta0.roam_freq"}},
        {"radio without it",
         {{"sta0.device", "radio1"}},
         "sta0 tavarq \n",
         {"sta0.disabled", "sta0.device", "radio1.tavarq", "sta0.roam_freq"}},
        {"no device", {}, nullptr, {"sta0.disabled", "sta0.device", "sta0.roam_freq"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        state = roam_state();
        g_wireless = c.wireless;
        g_wireless["sta0.ifname"] = "wlan0";
        find_stations(state, fake_read);
        tick();
        // Guards the iterator range below, which would run past the end if fewer reads were
        // recorded.
        ASSERT_GE(g_reads.size(), c.reads.size());
        EXPECT_EQ(std::vector<std::string>(g_reads.begin(), g_reads.begin() + c.reads.size()),
                  c.reads);
        if (c.log)
            EXPECT_EQ(log_text.find(c.log), 0u) << log_text;
        else
            EXPECT_EQ(log_text.find("tavarq"), std::string::npos);
        // The interface name is read again after the settings, which is how a renamed or removed
        // interface reaches a running program.
        EXPECT_EQ(g_reads.back(), "sta0.ifname");
    }
}

// The disabled station does not use up the command. In the first tick it goes to sta1 with that
// station's own age of 90, and enabling sta0 afterwards does not bring it back.
TEST_F(RoamTick, ExpirationAgeGoesOnceToTheFirstStationWhoseCycleRuns) {
    g_wireless = {{"sta0.ifname", "wlan0"},
                  {"sta0.disabled", "1"},
                  {"sta1.ifname", "wlan1"},
                  {"sta1.tavroam_age", "90"}};
    find_stations(state, fake_read);
    const std::string age = "wpa_cli|-p|/var/run/wpa_supplicant-wlan1|bss_expiration_age|90";
    tick();
    EXPECT_EQ(seen.back(), age);
    EXPECT_EQ(count("finish"), 1);
    EXPECT_FALSE(state.expiration_age_pending);
    g_wireless.erase("sta0.disabled");
    tick();
    tick();
    EXPECT_EQ(count(age), 0);
    // Searches for the option name in any command, since one sent to sta0 would carry another
    // interface and the default age of 180, which the exact match above would miss.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const std::string &e) {
                                return e.find("bss_expiration_age") != std::string::npos;
                            }),
              0);
}

// Without a backend the cycle prints "error" and finishes early, yet the command is still sent,
// with the default age.
TEST_F(RoamTick, ExpirationAgeFollowsEvenAFailedCycle) {
    g_wireless = {{"sta0.ifname", "wlan0"}};
    find_stations(state, fake_read);
    link.has_backend = false;
    tick();
    EXPECT_EQ(seen, (events{"backend wlan0", "finish",
                            "wpa_cli|-p|/var/run/wpa_supplicant-wlan0|bss_expiration_age|180"}));
    EXPECT_EQ(out_text, "error\n");
}

TEST_F(RoamTick, RemovedInterfaceNameGivesAnErrorEachTick) {
    g_wireless = {{"sta0.ifname", "wlan0"}};
    find_stations(state, fake_read);
    // This first tick spends the one expiration command, so the later ticks should show just the
    // backend attempt and the finish.
    tick();
    g_wireless.erase("sta0.ifname");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        tick();
        EXPECT_TRUE(state.stations[0].present);
        EXPECT_STREQ(state.stations[0].ifname, "");
        EXPECT_EQ(seen, (events{"backend ", "finish"}));
        EXPECT_EQ(out_text, "error\n");
    }
}

// find_stations is called once; the new values take effect because each tick reads the options
// again.
TEST_F(RoamTick, ChangedOptionIsUsedAtTheNextTick) {
    g_wireless = {{"sta0.ifname", "wlan0"}, {"sta0.r_r", "-75"}};
    find_stations(state, fake_read);
    link.signals = {{-60}};
    tick();
    EXPECT_EQ(count("marker"), 0); // -60 is not below -65
    g_wireless["sta0.r_r"] = "-50";
    tick();
    EXPECT_EQ(count("marker"), 1); // but below -40
    g_wireless["sta0.ifname"] = "wlan5";
    tick();
    // The new name is already used in the tick that reads it, so that read comes before the
    // backend is opened.
    EXPECT_EQ(count("backend wlan5"), 1);
}

// The interface name appears only after find_stations has run. Ticks do not look for new stations,
// so not even the disabled option is read.
TEST_F(RoamTick, AStationAbsentAtStartUpStaysAbsent) {
    find_stations(state, fake_read);
    g_wireless = {{"sta0.ifname", "wlan0"}};
    tick();
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(g_reads.empty());
}

} // namespace
