// read_uci_option over a real configuration directory ($UCI_CONFIG_DIR).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "uci_option.h"

namespace fs = std::filesystem;

namespace {

// Runs read_uci_option and read_uci_option_status against real package files and checks both the
// return code and what is left in the destination buffer. The fixture gives each test a new
// temporary directory, points UCI_CONFIG_DIR at it before the body runs, and removes both
// afterwards. Tests put files there with write() and then read options back by package, section
// and option name. The environment variable belongs to the whole process, so these tests can't
// overlap in threads of one process.
class UciOption : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/tav-uciopt-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        setenv("UCI_CONFIG_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("UCI_CONFIG_DIR");
        fs::remove_all(dir_);
    }

    // Fills a dot-prefixed temporary in the same directory, then renames it over the target, so a
    // second write of the same name replaces the whole file in one step.
    void write(const std::string &name, const std::string &text) {
        std::string tmp = dir_ + "/." + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the rename.
        std::ofstream(tmp, std::ios::binary) << text;
        fs::rename(tmp, dir_ + "/" + name);
    }

    std::string dir_;
};

// The name sta0 appears twice, so its options must be merged, while sta1 appears only as a type.
// The values of seven and eight sit on either side of what an 8-byte buffer holds with its
// terminator.
const char wireless[] = "config wifi-device 'radio0'\n"
                        "\toption tavarq 'a b'\n"
                        "config wifi-iface 'sta0'\n"
                        "\toption ifname 'wlan0'\n"
                        "\toption empty ''\n"
                        "\tlist roam_freq '2412'\n"
                        "\toption seven '1234567'\n"
                        "\toption eight '12345678'\n"
                        "config wifi-iface\n"
                        "\toption ifname 'anon0'\n"
                        "config sta1\n"
                        "\toption ifname 'typed'\n"
                        "config wifi-iface 'sta0'\n"
                        "\toption disabled '1'\n";

TEST_F(UciOption, ReadsTable) {
    write("wireless", wireless);
    write("broken", "config t n\n\toption a 'open\n");
    struct row {
        const char *package;
        const char *section;
        const char *option;
        size_t size; // of the destination
        int rc;
        const char *value; // dest afterwards
    } rows[] = {
        {"wireless", "sta0", "ifname", 8, 0, "wlan0"},
        {"wireless", "radio0", "tavarq", 8, 0, "a b"},
        {"wireless", "sta0", "empty", 8, -1, "sentinel"},     // '' sets nothing, as on the device
        {"wireless", "sta0", "disabled", 8, 0, "1"},          // merged second section
        {"wireless", "sta0", "roam_freq", 8, -1, "sentinel"}, // a list reads as missing
        {"wireless", "sta0", "missing", 8, -1, "sentinel"},
        {"wireless", "sta1", "ifname", 8, -1, "sentinel"},       // matched by name, not type
        {"wireless", "wifi-iface", "ifname", 8, -1, "sentinel"}, // likewise
        {"wireless", "nosect", "ifname", 8, -1, "sentinel"},
        {"missing", "sta0", "ifname", 8, -1, "sentinel"},
        {"broken", "n", "a", 8, -1, "sentinel"}, // a package that does not load
        {"bad/name", "sta0", "ifname", 8, -1, "sentinel"},
        // A value longer than the destination is cut to it.
        {"wireless", "sta0", "seven", 8, 0, "1234567"},
        {"wireless", "sta0", "eight", 8, 0, "1234567"},
        {"wireless", "sta0", "ifname", 6, 0, "wlan0"},
        {"wireless", "sta0", "ifname", 5, 0, "wlan"},
        {"wireless", "sta0", "ifname", 1, 0, ""},
        {"wireless", "sta0", "empty", 1, -1, "sentinel"},
        {"wireless", "sta0", "ifname", 0, -1, "sentinel"},
    };
    // The size counts the terminating NUL: wlan0 needs 6 bytes, 5 gives "wlan", and 1 gives an
    // empty string that still returns 0. Size 0 has no room even for the NUL, so it returns -1.
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.package) + "." + r.section + "." + r.option + " size " +
                     std::to_string(r.size));
        // Larger than the size passed, so a write past it would show.
        char dest[16] = "sentinel";
        EXPECT_EQ(r.rc, read_uci_option(r.package, r.section, r.option, dest, r.size));
        EXPECT_STREQ(r.value, dest);
    }
}

TEST_F(UciOption, StatusTellsTooLongFromMissing) {
    write("wireless", wireless);
    char dest[8] = "x";
    // Eight characters plus the NUL need 9 bytes. Where read_uci_option cuts this value and
    // returns 0, the status call refuses it and leaves dest alone.
    EXPECT_EQ(uci_option_too_long, read_uci_option_status("wireless", "sta0", "eight", dest, 8));
    EXPECT_STREQ("x", dest);
    EXPECT_EQ(uci_option_missing, read_uci_option_status("wireless", "sta0", "none", dest, 8));
    EXPECT_EQ(uci_option_missing, read_uci_option_status("wireless", "sta0", "roam_freq", dest, 8));
    EXPECT_EQ(uci_option_missing, read_uci_option_status("nopkg", "sta0", "ifname", dest, 8));
    EXPECT_STREQ("x", dest);
    EXPECT_EQ(uci_option_found, read_uci_option_status("wireless", "sta0", "seven", dest, 8));
    EXPECT_STREQ("1234567", dest);
}

TEST_F(UciOption, EveryReadSeesTheFileAsItIsNow) {
    write("wireless", "config wifi-iface sta0\n\toption ifname wlan0\n");
    char dest[16] = "";
    ASSERT_EQ(0, read_uci_option("wireless", "sta0", "ifname", dest, sizeof dest));
    EXPECT_STREQ("wlan0", dest);

    // The new text has the same length as the old, so a cached result checked only by file size
    // would still give wlan0.
    write("wireless", "config wifi-iface sta0\n\toption ifname wlan9\n");
    ASSERT_EQ(0, read_uci_option("wireless", "sta0", "ifname", dest, sizeof dest));
    EXPECT_STREQ("wlan9", dest);

    write("wireless", "config wifi-iface sta0\n");
    // dest still holds wlan9 from the last read; a different text shows that the failed read wrote
    // nothing.
    strcpy(dest, "kept");
    EXPECT_EQ(-1, read_uci_option("wireless", "sta0", "ifname", dest, sizeof dest));
    EXPECT_STREQ("kept", dest);

    // A file broken mid-edit reads as missing, and the next good one reads.
    write("wireless", "config wifi-iface sta0\n\toption ifname 'wlan\n");
    EXPECT_EQ(-1, read_uci_option("wireless", "sta0", "ifname", dest, sizeof dest));
    write("wireless", "config wifi-iface sta0\n\toption ifname wlan2\n");
    EXPECT_EQ(0, read_uci_option("wireless", "sta0", "ifname", dest, sizeof dest));
    EXPECT_STREQ("wlan2", dest);
}

TEST_F(UciOption, ManyReadsKeepNothing) {
    // Each read opens and frees its own context: thousands of reads leave
    // no descriptor open (and no leak under the sanitizers).
    write("wireless", wireless);
    // The iterator's own descriptor is counted in both passes, so it cancels out in the
    // comparison.
    size_t before = 0;
    for (auto &e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++before;
    }
    char dest[16];
    // Alternates a hit with a miss so that both ways out of the reader are exercised, 4000 reads
    // in all.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(0, read_uci_option("wireless", "sta0", "ifname", dest, sizeof dest));
        ASSERT_EQ(-1, read_uci_option("wireless", "sta0", "none", dest, sizeof dest));
    }
    size_t after = 0;
    for (auto &e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++after;
    }
    EXPECT_EQ(before, after);
}

} // namespace
