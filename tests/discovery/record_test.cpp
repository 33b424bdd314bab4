#include "b64.h"
#include "record.h"

#include <gtest/gtest.h>
#include <climits>
#include <string>

namespace {

std::string serialised(const json_ptr &o) {
    EXPECT_NE(o, nullptr);
    return o ? json_object_to_json_string(o.get()) : "";
}

TEST(DiscoveryRecord, SenderRecordKeepsOrderAndLeavesOutUnsetMembers) {
    const struct {
        const char *proto;
        int32_t port;
        std::string json;
    } cases[] = {
        {"mqtt", 1883,
         R"({ "ip": "192.168.1.1", "mac": "02:00:00:00:00:01", "proto": "mqtt", "port": 1883 })"},
        {nullptr, 1883, R"({ "ip": "192.168.1.1", "mac": "02:00:00:00:00:01", "port": 1883 })"},
        {"mqtt", 0, R"({ "ip": "192.168.1.1", "mac": "02:00:00:00:00:01", "proto": "mqtt" })"},
        {"", -5, R"({ "ip": "192.168.1.1", "mac": "02:00:00:00:00:01", "proto": "" })"},
        {nullptr, 0, R"({ "ip": "192.168.1.1", "mac": "02:00:00:00:00:01" })"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(serialised(make_record("192.168.1.1", "02:00:00:00:00:01", c.proto, c.port)),
                  c.json);
    }
}

struct record_case {
    const char *name;
    std::string json;
    bool accepted;
    const char *mac = nullptr;
    const char *ip = nullptr;
    const char *proto = nullptr;
    int32_t port = 0;
};

void expect_record(const record_case &c) {
    SCOPED_TRACE(c.name);
    malloc_ptr<char> text(b64_encode(c.json.c_str()));
    ASSERT_NE(text, nullptr);
    announcement_record r;
    const int rc = read_record(text.get(), strlen(text.get()), &r);
    ASSERT_EQ(rc, c.accepted ? 0 : -1);
    if (!c.accepted) {
        EXPECT_EQ(r.json, nullptr);
        EXPECT_EQ(r.decoded, nullptr);
        return;
    }
    EXPECT_STREQ(r.mac, c.mac);
    EXPECT_STREQ(r.ip, c.ip);
    EXPECT_STREQ(r.proto, c.proto);
    EXPECT_EQ(r.port, c.port);
}

std::string with(const std::string &members) {
    return R"({ "ip": "10.0.0.1", "mac": "02:00:00:00:00:01", )" + members + " }";
}

TEST(DiscoveryRecord, ReadsTheFourMembersOrDrops) {
    const char *ip = "10.0.0.1";
    const char *mac = "02:00:00:00:00:01";
    const record_case cases[] = {
        {"complete", with(R"("proto": "mqtt", "port": 1883)"), true, mac, ip, "mqtt", 1883},
        {"spacing does not matter",
         R"({"port":1,"proto":"p","mac":"02:00:00:00:00:01","ip":"10.0.0.1","extra":[1,2]})", true,
         mac, ip, "p", 1},
        {"port 0 received", with(R"("proto": "mqtt", "port": 0)"), true, mac, ip, "mqtt", 0},
        {"no proto", with(R"("port": 1883)"), false},
        {"no port", with(R"("proto": "mqtt")"), false},
        {"no ip", R"({ "mac": "m", "proto": "p", "port": 1 })", false},
        {"no mac", R"({ "ip": "i", "proto": "p", "port": 1 })", false},
        {"null proto", with(R"("proto": null, "port": 1883)"), false},
        {"null port", with(R"("proto": "mqtt", "port": null)"), false},
        {"null mac", R"({ "ip": "i", "mac": null, "proto": "p", "port": 1 })", false},
        {"null ip", R"({ "ip": null, "mac": "m", "proto": "p", "port": 1 })", false},
        {"array", R"([ "ip", "mac", "proto", "port" ])", false},
        {"string", R"("ip mac proto port")", false},
        {"number", "5", false},
        {"null", "null", false},
        {"true", "true", false},
        {"not JSON", R"({ "ip": )", false},
        {"garbage", "\x01\x02\x03", false},
        {"empty", "", false},
    };
    for (const auto &c : cases)
        expect_record(c);
}

TEST(DiscoveryRecord, OtherTypesConvertAsJsonCDoes) {
    const char *ip = "10.0.0.1";
    const char *mac = "02:00:00:00:00:01";
    const record_case cases[] = {
        {"port as text", with(R"("proto": "p", "port": "1883")"), true, mac, ip, "p", 1883},
        {"port text not a number", with(R"("proto": "p", "port": "abc")"), true, mac, ip, "p", 0},
        {"port fraction", with(R"("proto": "p", "port": 18.9)"), true, mac, ip, "p", 18},
        {"port true", with(R"("proto": "p", "port": true)"), true, mac, ip, "p", 1},
        {"port false", with(R"("proto": "p", "port": false)"), true, mac, ip, "p", 0},
        {"port array", with(R"("proto": "p", "port": [ 7 ])"), true, mac, ip, "p", 0},
        {"port object", with(R"("proto": "p", "port": { "a": 7 })"), true, mac, ip, "p", 0},
        {"port negative", with(R"("proto": "p", "port": -5)"), true, mac, ip, "p", -5},
        {"port above 32 bits", with(R"("proto": "p", "port": 99999999999)"), true, mac, ip, "p",
         INT32_MAX},
        {"port below 32 bits", with(R"("proto": "p", "port": -99999999999)"), true, mac, ip, "p",
         INT32_MIN},
        {"proto number", with(R"("proto": 5, "port": 1)"), true, mac, ip, "5", 1},
        {"proto fraction", with(R"("proto": 1.5, "port": 1)"), true, mac, ip, "1.5", 1},
        {"proto bool", with(R"("proto": true, "port": 1)"), true, mac, ip, "true", 1},
        {"proto object", with(R"("proto": {"a":1}, "port": 1)"), true, mac, ip, R"({ "a": 1 })", 1},
        {"proto array", with(R"("proto": [], "port": 1)"), true, mac, ip, "[ ]", 1},
        {"proto empty", with(R"("proto": "", "port": 1)"), true, mac, ip, "", 1},
    };
    for (const auto &c : cases)
        expect_record(c);
}

// "ip" and "mac" go into the environment of root scripts: only the forms a
// controller sends pass.
TEST(DiscoveryRecord, IpAndMacMustHaveTheFormsThatControllersSend) {
    struct form_case {
        const char *text;
        bool ip;
        bool mac;
    };
    const form_case cases[] = {
        {"10.0.0.1", true, false},
        {"0.0.0.0", true, false},
        {"255.255.255.255", true, false},
        {"192.168.1.256", false, false},
        {"192.168.01.1", false, false},
        {"192.168.1", false, false},
        {"192.168.1.1.1", false, false},
        {"192.168.1.1 ", false, false},
        {" 192.168.1.1", false, false},
        {"192.168..1", false, false},
        {"1000.1.1.1", false, false},
        {"0x7f.0.0.1", false, false},
        {"host.example", false, false},
        {"10.0.0.1;reboot", false, false},
        {"", false, false},
        {"02:00:00:00:00:01", false, true},
        {"AA:bb:CC:dd:EE:ff", false, true},
        {"02:00:00:00:00", false, false},
        {"02:00:00:00:00:01:02", false, false},
        {"02-00-00-00-00-01", false, false},
        {"2:0:0:0:0:1", false, false},
        {"02:00:00:00:00:0g", false, false},
        {"02:00:00:00:00:01\n", false, false},
        {"x\"\n$(id)", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_dotted_ipv4(c.text), c.ip);
        EXPECT_EQ(is_colon_mac(c.text), c.mac);
    }
    const record_case records[] = {
        {"ip number", R"({ "ip": 10, "mac": "02:00:00:00:00:01", "proto": "p", "port": 1 })",
         false},
        {"forged mac", R"j({ "ip": "10.0.0.1", "mac": "x\"\n$(id)", "proto": "p", "port": 1 })j",
         false},
        {"forged ip",
         R"j({ "ip": "$(reboot)", "mac": "02:00:00:00:00:01", "proto": "p", "port": 1 })j", false},
    };
    for (const auto &c : records)
        expect_record(c);
}

TEST(DiscoveryRecord, TextsLongerThanTheProfileFieldAreDropped) {
    // A valid "ip" or "mac" is short; only "proto" can reach the field size.
    const std::string fits(63, 'x');
    const std::string over(64, 'x');
    const auto rec = [](const std::string &proto) {
        return R"({ "ip": "10.0.0.1", "mac": "02:00:00:00:00:01", "proto": ")" + proto +
               R"(", "port": 1 })";
    };
    const record_case cases[] = {
        {"proto of 63", rec(fits), true, "02:00:00:00:00:01", "10.0.0.1", fits.c_str(), 1},
        {"proto of 64", rec(over), false},
        {"proto object over 63 when serialised",
         R"({ "ip": "10.0.0.1", "mac": "02:00:00:00:00:01", "port": 1, "proto": { "k": ")" +
             std::string(60, 'y') + R"(" } })",
         false},
    };
    for (const auto &c : cases)
        expect_record(c);
}

TEST(DiscoveryRecord, DecodedTextEndsAtItsFirstZeroByte) {
    // Four "A" give three zero bytes, so the record after them is not read.
    const std::string json =
        R"({ "ip": "10.0.0.1", "mac": "02:00:00:00:00:01", "proto": "p", "port": 1 })";
    malloc_ptr<char> text(b64_encode(json.c_str()));
    ASSERT_NE(text, nullptr);
    const std::string cut = "AAAA" + std::string(text.get());
    announcement_record r;
    EXPECT_EQ(read_record(cut.c_str(), cut.size(), &r), -1);
    // The payload length bounds the text as well.
    const std::string longer = std::string(text.get()) + "e30=";
    EXPECT_EQ(read_record(longer.c_str(), strlen(text.get()), &r), 0);
    EXPECT_STREQ(r.proto, "p");
}

} // namespace
