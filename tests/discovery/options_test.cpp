#include "options.h"

#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct options_case {
    const char *name;
    std::vector<std::string> args;
    int rc;
    int32_t mode = 0;
    std::string ifname = "";
    int32_t port = 0;
    const char *proto = nullptr;
    bool foreground = false;
};

TEST(DiscoveryOptions, ParsesTheTable) {
    const options_case cases[] = {
        {"defaults", {}, 0, 0, "br-lan", 0, nullptr},
        {"client", {"-c"}, 0, 1, "br-lan", 0, nullptr},
        {"controller settings",
         {"-i", "eth0", "-p", "1883", "-P", "mqtt"},
         0,
         0,
         "eth0",
         1883,
         "mqtt"},
        {"joined values", {"-ieth1", "-p8883", "-Pmqtts"}, 0, 0, "eth1", 8883, "mqtts"},
        {"later replaces earlier",
         {"-i", "a", "-i", "b", "-p", "1", "-p", "2", "-P", "x", "-P", "y"},
         0,
         0,
         "b",
         2,
         "y"},
        {"port not a number", {"-p", "abc"}, 0, 0, "br-lan", 0, nullptr},
        {"port leading digits", {"-p", "12abc"}, 0, 0, "br-lan", 12, nullptr},
        {"port negative", {"-p", "-5"}, 0, 0, "br-lan", -5, nullptr},
        {"port leading blanks", {"-p", "  42"}, 0, 0, "br-lan", 42, nullptr},
        {"port beyond 32 bits", {"-p", "99999999999"}, 0, 0, "br-lan", INT32_MAX, nullptr},
        {"port below 32 bits", {"-p", "-99999999999"}, 0, 0, "br-lan", INT32_MIN, nullptr},
        {"empty proto", {"-P", ""}, 0, 0, "br-lan", 0, ""},
        {"foreground", {"-f", "-c"}, 0, 1, "br-lan", 0, nullptr, true},
        {"foreground joined", {"-cf", "-i", "eth0"}, 0, 1, "eth0", 0, nullptr, true},
        {"unknown option", {"-x"}, -1},
        {"help", {"-h"}, tavdis_options_help},
        {"help ends the parsing", {"-h", "-x"}, tavdis_options_help},
        {"help after settings", {"-c", "-i", "eth0", "-h"}, tavdis_options_help},
        {"refusal before help", {"-x", "-h"}, -1},
        {"end of options", {"-c", "--"}, 0, 1, "br-lan", 0, nullptr},
        // No operands, and none lets an option after it count: GNU getopt
        // would move "-h" forward, musl's stops at the operand.
        {"operand", {"eth0"}, -1},
        {"operand after options", {"-c", "eth0"}, -1},
        {"option after an operand", {"eth0", "-h"}, -1},
        {"option after the end of options", {"--", "-c"}, -1},
        {"interface without value", {"-i"}, -1},
        {"port without value", {"-c", "-p"}, -1},
        {"proto without value", {"-P"}, -1},
    };
    opterr = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> storage = {"tavdis"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (auto &s : storage)
            argv.push_back(&s[0]);
        argv.push_back(nullptr);
        optind = 0; // glibc: start afresh
        tavdis_options o;
        ASSERT_EQ(parse_options(int(storage.size()), argv.data(), &o), c.rc);
        if (c.rc != 0)
            continue;
        EXPECT_EQ(o.mode, c.mode);
        EXPECT_EQ(o.ifname, c.ifname);
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.foreground, c.foreground);
        if (c.proto)
            EXPECT_STREQ(o.proto, c.proto);
        else
            EXPECT_EQ(o.proto, nullptr);
    }
    opterr = 1;
}

TEST(DiscoveryOptions, GlobalsHoldOwnedCopies) {
    std::string ifname = "eth0";
    std::string proto = "mqtt";
    tavdis_options o;
    o.mode = tavdis_mode_client;
    o.ifname = ifname.c_str();
    o.port = 1883;
    o.proto = proto.c_str();
    ASSERT_EQ(apply_options(o), 0);
    ifname[0] = 'X';
    proto[0] = 'X';
    EXPECT_EQ(g_tavdis_mode, 1);
    EXPECT_STREQ(g_ifname, "eth0");
    EXPECT_EQ(g_port, 1883);
    EXPECT_STREQ(g_proto, "mqtt");
    o.proto = nullptr;
    ASSERT_EQ(apply_options(o), 0);
    EXPECT_EQ(g_proto, nullptr);
    release_options();
    EXPECT_EQ(g_ifname, nullptr);
}

} // namespace
