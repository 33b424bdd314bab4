// The simulated radio behind the host libiwinfo: files in $IWINFO_SIM_DIR,
// read afresh on every call.
#include <gtest/gtest.h>

extern "C" {
#include <iwinfo.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class PlatformIwinfoSim : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tav-iwinfo-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        setenv("IWINFO_SIM_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        iwinfo_finish();
        unsetenv("IWINFO_SIM_DIR");
        fs::remove_all(dir_);
    }

    // Replaces the interface's file atomically, as the tests of the
    // programs do.
    void radio(const std::string &ifname, const std::string &text) {
        std::string tmp = dir_ + "/." + ifname + ".tmp";
        std::ofstream(tmp, std::ios::binary) << text;
        ASSERT_EQ(0, rename(tmp.c_str(), (dir_ + "/" + ifname).c_str()));
    }

    std::string dir_;
};

const char full[] = "bssid=0A:1B:2C:3D:4E:5F\n"
                    "ssid=Home Net\n"
                    "frequency=5180\n"
                    "signal=-61\n";

TEST_F(PlatformIwinfoSim, ReadsEveryKey) {
    radio("sta0", full);
    const iwinfo_ops *ops = iwinfo_backend("sta0");
    ASSERT_NE(nullptr, ops);
    EXPECT_STREQ("sim", ops->name);
    char bssid[18];
    char ssid[IWINFO_ESSID_MAX_SIZE + 1];
    int freq = 0, sig = 0;
    EXPECT_EQ(0, ops->bssid("sta0", bssid));
    EXPECT_STREQ("0A:1B:2C:3D:4E:5F", bssid);
    EXPECT_EQ(0, ops->ssid("sta0", ssid));
    EXPECT_STREQ("Home Net", ssid);
    EXPECT_EQ(0, ops->frequency("sta0", &freq));
    EXPECT_EQ(5180, freq);
    EXPECT_EQ(0, ops->signal("sta0", &sig));
    EXPECT_EQ(-61, sig);
    EXPECT_STREQ("sim", iwinfo_type("sta0"));
    EXPECT_EQ(ops, iwinfo_backend_by_name("sim"));
    EXPECT_EQ(nullptr, iwinfo_backend_by_name("nl80211"));
}

TEST_F(PlatformIwinfoSim, NoBackendWithoutAFile) {
    radio("sta0", full);
    const char *names[] = {"sta1", "", "..", ".", "../sta0", "x/sta0"};
    for (const char *n : names) {
        SCOPED_TRACE(n);
        EXPECT_EQ(nullptr, iwinfo_backend(n));
        EXPECT_EQ(nullptr, iwinfo_type(n));
    }
    EXPECT_EQ(nullptr, iwinfo_backend(nullptr));

    setenv("IWINFO_SIM_DIR", (dir_ + "/absent").c_str(), 1);
    EXPECT_EQ(nullptr, iwinfo_backend("sta0"));
}

// One value per row, the others left out; what each operation gives.
TEST_F(PlatformIwinfoSim, ValuesTable) {
    struct row {
        const char *what;
        const char *file;
        int bssid_rc;
        const char *bssid;
        int ssid_rc;
        const char *ssid;
        int freq_rc;
        int freq;
        int signal_rc;
        int signal;
    } rows[] = {
        {"empty file", "", -1, "", -1, "", -1, 0, -1, 0},
        {"bssid only, copied as written", "bssid=00:00:00:00:00:00\n", 0, "00:00:00:00:00:00", -1,
         "", -1, 0, -1, 0},
        {"lower-case bssid stays", "bssid=aa:bb:cc:dd:ee:ff\n", 0, "aa:bb:cc:dd:ee:ff", -1, "", -1,
         0, -1, 0},
        {"bssid too long", "bssid=0A:1B:2C:3D:4E:5F0\n", -1, "", -1, "", -1, 0, -1, 0},
        {"empty ssid", "ssid=\n", -1, "", 0, "", -1, 0, -1, 0},
        {"ssid of 32 bytes", "ssid=0123456789abcdef0123456789ABCDEF\n", -1, "", 0,
         "0123456789abcdef0123456789ABCDEF", -1, 0, -1, 0},
        {"ssid of 33 bytes", "ssid=0123456789abcdef0123456789ABCDEFx\n", -1, "", -1, "", -1, 0, -1,
         0},
        {"ssid keeps blanks and '='", "ssid= a=b \n", -1, "", 0, " a=b ", -1, 0, -1, 0},
        {"CR LF line end", "ssid=net\r\nsignal=-70\r\n", -1, "", 0, "net", -1, 0, 0, -70},
        {"no final line end", "signal=-50", -1, "", -1, "", -1, 0, 0, -50},
        {"last value wins", "signal=-50\nsignal=-80\n", -1, "", -1, "", -1, 0, 0, -80},
        {"plus sign", "frequency=+2412\n", -1, "", -1, "", 0, 2412, -1, 0},
        {"number with junk fails", "frequency=2412MHz\nsignal= -60\n", -1, "", -1, "", -1, 0, -1,
         0},
        {"empty number fails", "frequency=\nsignal=-\n", -1, "", -1, "", -1, 0, -1, 0},
        {"number out of range fails", "signal=-99999999999\n", -1, "", -1, "", -1, 0, -1, 0},
        {"comments, junk and unknown keys", "# signal=-1\nnoise=-90\njunk\nSIGNAL=-2\nsignal=-3\n",
         -1, "", -1, "", -1, 0, 0, -3},
        {"key must start the line", " signal=-40\nxsignal=-41\n", -1, "", -1, "", -1, 0, -1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        radio("sta0", r.file);
        const iwinfo_ops *ops = iwinfo_backend("sta0");
        ASSERT_NE(nullptr, ops);
        char bssid[18] = "untouched";
        char ssid[IWINFO_ESSID_MAX_SIZE + 1] = "untouched";
        int freq = 12345, sig = 12345;
        EXPECT_EQ(r.bssid_rc, ops->bssid("sta0", bssid));
        EXPECT_STREQ(r.bssid_rc == 0 ? r.bssid : "untouched", bssid);
        EXPECT_EQ(r.ssid_rc, ops->ssid("sta0", ssid));
        EXPECT_STREQ(r.ssid_rc == 0 ? r.ssid : "untouched", ssid);
        EXPECT_EQ(r.freq_rc, ops->frequency("sta0", &freq));
        EXPECT_EQ(r.freq_rc == 0 ? r.freq : 12345, freq);
        EXPECT_EQ(r.signal_rc, ops->signal("sta0", &sig));
        EXPECT_EQ(r.signal_rc == 0 ? r.signal : 12345, sig);
    }
}

TEST_F(PlatformIwinfoSim, EveryCallReadsAfresh) {
    radio("sta0", full);
    const iwinfo_ops *ops = iwinfo_backend("sta0");
    ASSERT_NE(nullptr, ops);
    char bssid[18];
    ASSERT_EQ(0, ops->bssid("sta0", bssid));
    EXPECT_STREQ("0A:1B:2C:3D:4E:5F", bssid);

    // The station moves to another access point.
    radio("sta0", "bssid=11:22:33:44:55:66\nssid=Home Net\nfrequency=2412\nsignal=-40\n");
    int sig = 0;
    ASSERT_EQ(0, ops->bssid("sta0", bssid));
    EXPECT_STREQ("11:22:33:44:55:66", bssid);
    ASSERT_EQ(0, ops->signal("sta0", &sig));
    EXPECT_EQ(-40, sig);

    // A key goes away: that operation fails, the others still work.
    radio("sta0", "bssid=11:22:33:44:55:66\nfrequency=2412\n");
    EXPECT_EQ(-1, ops->signal("sta0", &sig));
    EXPECT_EQ(0, ops->bssid("sta0", bssid));

    // The file goes away: every operation fails, and there is no backend.
    ASSERT_EQ(0, remove((dir_ + "/sta0").c_str()));
    int freq = 0;
    EXPECT_EQ(-1, ops->bssid("sta0", bssid));
    EXPECT_EQ(-1, ops->frequency("sta0", &freq));
    EXPECT_EQ(nullptr, iwinfo_backend("sta0"));
}

TEST_F(PlatformIwinfoSim, InterfacesAreSeparate) {
    radio("sta0", "signal=-50\n");
    radio("sta1", "signal=-80\n");
    const iwinfo_ops *ops = iwinfo_backend("sta1");
    ASSERT_NE(nullptr, ops);
    int a = 0, b = 0;
    EXPECT_EQ(0, ops->signal("sta0", &a));
    EXPECT_EQ(0, ops->signal("sta1", &b));
    EXPECT_EQ(-50, a);
    EXPECT_EQ(-80, b);
    EXPECT_EQ(-1, ops->signal("sta2", &a));
}

// The station's own address as its BSSID (stock nl80211 on a station
// interface), and the association list that names the access point.
TEST_F(PlatformIwinfoSim, OwnAddressAndAssociationList) {
    struct row {
        const char *what;
        const char *file;
        int bssid_rc;
        const char *bssid;
        int assoc_rc;
        std::vector<std::string> peers;
    } rows[] = {
        {"own address, upper-case",
         "bssid=own\naddress=0a:1b:2c:3d:4e:60\nassoclist=0A:00:00:00:00:01\n",
         0,
         "0A:1B:2C:3D:4E:60",
         0,
         {"0a:00:00:00:00:01"}},
        {"own without an address", "bssid=own\nassoclist=\n", -1, "", 0, {}},
        {"own with a bad address", "bssid=own\naddress=0a:1b:2c:3d:4e\n", -1, "", -1, {}},
        {"empty list", "bssid=aa:bb:cc:dd:ee:ff\nassoclist=\n", 0, "aa:bb:cc:dd:ee:ff", 0, {}},
        {"two peers, blanks and commas",
         "assoclist= 0a:00:00:00:00:01,0B:00:00:00:00:02 \n",
         -1,
         "",
         0,
         {"0a:00:00:00:00:01", "0b:00:00:00:00:02"}},
        {"a bad entry fails the list",
         "assoclist=0a:00:00:00:00:01 zz:00:00:00:00:02\n",
         -1,
         "",
         -1,
         {}},
        {"dashes are not colons", "assoclist=0a-00-00-00-00-01\n", -1, "", -1, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        radio("sta0", std::string(r.file) + "signal=-61\n");
        const iwinfo_ops *ops = iwinfo_backend("sta0");
        ASSERT_NE(nullptr, ops);
        char bssid[18] = "untouched";
        EXPECT_EQ(r.bssid_rc, ops->bssid("sta0", bssid));
        EXPECT_STREQ(r.bssid_rc == 0 ? r.bssid : "untouched", bssid);
        static char buf[IWINFO_BUFSIZE];
        int len = -7;
        ASSERT_NE(nullptr, ops->assoclist);
        EXPECT_EQ(r.assoc_rc, ops->assoclist("sta0", buf, &len));
        if (r.assoc_rc != 0) {
            EXPECT_EQ(-7, len);
            continue;
        }
        ASSERT_EQ(r.peers.size() * sizeof(iwinfo_assoclist_entry), size_t(len));
        for (size_t i = 0; i < r.peers.size(); ++i) {
            iwinfo_assoclist_entry e;
            memcpy(&e, buf + i * sizeof e, sizeof e);
            char text[18];
            snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", e.mac[0], e.mac[1],
                     e.mac[2], e.mac[3], e.mac[4], e.mac[5]);
            EXPECT_EQ(r.peers[i], text);
            EXPECT_EQ(-61, e.signal);
        }
    }
    // Without the key the operation fails, as on a backend that lacks it.
    radio("sta0", "signal=-61\n");
    static char buf[IWINFO_BUFSIZE];
    int len = 0;
    EXPECT_EQ(-1, iwinfo_backend("sta0")->assoclist("sta0", buf, &len));
}

} // namespace
