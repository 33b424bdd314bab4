#include "member.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(DevinfoMember, GivesTheFirstCaseInsensitiveMatchWhenItIsAString) {
    struct {
        const char *json;
        const char *key;
        const char *expected; // null: no text
    } cases[] = {
        {R"({"serial":"A123"})", "serial", "A123"},
        {R"({"Serial":"A123"})", "SERIAL", "A123"},
        {R"({"serial":"A123"})", "SeRiAl", "A123"},
        {R"({"serial":""})", "serial", ""},
        {R"({"serial":"A123"})", "model", nullptr},
        {R"({"serial":"A123"})", "seria", nullptr},
        {R"({"n":42})", "n", nullptr},
        {R"({"b":true})", "b", nullptr},
        {R"({"b":false})", "b", nullptr},
        {R"({"o":{"x":"y"}})", "o", nullptr},
        {R"({"o":{"x":"y"}})", "x", nullptr},
        {R"({"z":null})", "z", nullptr},
        {R"({"a":["s"]})", "a", nullptr},
        {R"({"Key":"first","key":"second"})", "key", "first"},
        {R"({"KEY":1,"key":"second"})", "key", nullptr},
        {R"({"k":"\u00e9t\u00e9"})", "k", "\xc3\xa9t\xc3\xa9"},
        {R"(["serial","A123"])", "serial", nullptr},
        {R"("serial")", "serial", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.json) + " / " + c.key);
        cJSON *root = cJSON_Parse(c.json);
        ASSERT_NE(root, nullptr);
        const char *got = get_string_member(root, c.key);
        if (c.expected) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.expected);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        cJSON_Delete(root);
    }
}

TEST(DevinfoMember, NullObjectGivesNothing) {
    EXPECT_EQ(get_string_member(nullptr, "a"), nullptr);
}

} // namespace
