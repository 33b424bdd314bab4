#include "profile.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

struct step {
    const char *name;
    const char *mac;
    const char *ip;
    const char *proto;
    int32_t port;
    bool raises;
};

class DiscoveryProfile : public ::testing::Test {
  protected:
    void SetUp() override {
        memset(&g_ac_profile, 0, sizeof g_ac_profile);
        g_request_status = 0;
    }

    void run(const step *steps, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(steps[i].name);
            EXPECT_EQ(profile_take(steps[i].mac, steps[i].ip, steps[i].proto, steps[i].port),
                      steps[i].raises);
            EXPECT_EQ(g_request_status, 1);
        }
    }

    void expect_profile(const char *mac, const char *ip, const char *proto, int32_t port) {
        EXPECT_STREQ(g_ac_profile.mac, mac);
        EXPECT_STREQ(g_ac_profile.ip, ip);
        EXPECT_STREQ(g_ac_profile.proto, proto);
        EXPECT_EQ(g_ac_profile.port, port);
    }
};

TEST_F(DiscoveryProfile, FirstIsKeptAndEveryDifferenceRaises) {
    const step steps[] = {
        {"first", "02:00:00:00:00:01", "10.0.0.1", "mqtt", 1883, true},
        {"equal", "02:00:00:00:00:01", "10.0.0.1", "mqtt", 1883, false},
        {"other mac", "02:00:00:00:00:02", "10.0.0.1", "mqtt", 1883, true},
        {"mac differs in case", "02:00:00:00:00:0A", "10.0.0.1", "mqtt", 1883, true},
        {"other ip", "02:00:00:00:00:01", "10.0.0.2", "mqtt", 1883, true},
        {"other proto", "02:00:00:00:00:01", "10.0.0.1", "mqtts", 1883, true},
        {"proto prefix", "02:00:00:00:00:01", "10.0.0.1", "mqt", 1883, true},
        {"other port", "02:00:00:00:00:01", "10.0.0.1", "mqtt", 8883, true},
        {"same port change again", "02:00:00:00:00:01", "10.0.0.1", "mqtt", 8883, true},
        {"first again is silent", "02:00:00:00:00:01", "10.0.0.1", "mqtt", 1883, false},
    };
    run(steps, sizeof steps / sizeof steps[0]);
    expect_profile("02:00:00:00:00:01", "10.0.0.1", "mqtt", 1883);
}

TEST_F(DiscoveryProfile, PortZeroAndLongestTextsAreStoredExactly) {
    const std::string longest(63, 'z');
    const step steps[] = {
        {"first", longest.c_str(), longest.c_str(), longest.c_str(), 0, true},
        {"equal", longest.c_str(), longest.c_str(), longest.c_str(), 0, false},
    };
    run(steps, 2);
    expect_profile(longest.c_str(), longest.c_str(), longest.c_str(), 0);
}

} // namespace
