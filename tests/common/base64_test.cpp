#include "base64.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string>
#include <vector>

namespace {

std::string encode(const std::string &in) {
    char *out =
        base64_encode(reinterpret_cast<const unsigned char *>(in.data()), int32_t(in.size()));
    EXPECT_NE(out, nullptr);
    std::string s = out ? out : "";
    free(out);
    return s;
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(encode(c.first), c.second);
    }
}

TEST(Base64, NulAndHighBytesEncodeAsTheirUnsignedValues) {
    EXPECT_EQ(encode(std::string("\0", 1)), "AA==");
    EXPECT_EQ(encode(std::string("a\0b", 3)), "YQBi");
    EXPECT_EQ(encode("\xff\xfe\x80"), "//6A");
    EXPECT_EQ(encode("\xfb\xff"), "+/8=");
}

TEST(Base64, EmptyInputHoldsOneBlock) {
    char *out = base64_encode(nullptr, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(bufc, 1);
    EXPECT_GE(malloc_usable_size(out), 65536u);
    free(out);
}

TEST(Base64, BufferGrowsAtTheBlockBoundary) {
    // 4 * ceil(n / 3) + 1 <= 65536 holds up to n = 49149 (65532 characters).
    const int32_t longest = 49149;
    std::vector<unsigned char> data(longest + 1, 'x');
    char *out = base64_encode(data.data(), longest);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(bufc, 1);
    EXPECT_EQ(std::string(out).size(), 65532u);
    free(out);

    out = base64_encode(data.data(), longest + 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(bufc, 2);
    EXPECT_EQ(std::string(out).size(), 65536u);
    EXPECT_GE(malloc_usable_size(out), 2 * 65536u);
    free(out);
}

TEST(Base64, EachEncodingStartsFromOneBlock) {
    std::vector<unsigned char> big(200000, 0xa5);
    char *out = base64_encode(big.data(), int32_t(big.size()));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(bufc, 5); // 266668 characters and the NUL need five blocks
    free(out);
    EXPECT_EQ(encode("foo"), "Zm9v");
    EXPECT_EQ(bufc, 1);
}

} // namespace
