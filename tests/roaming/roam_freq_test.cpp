#include "decimal.h"
#include "freq_list.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(RoamDecimal, ReadsLikeStrtolWithThirtyTwoBitResults) {
    struct {
        const char *text;
        int32_t value;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"-75", -75},
        {"  +12x", 12},
        {"\t-3 4", -3},
        {"0x10", 0},
        {"010", 10},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483649", INT32_MIN},
        {"99999999999999999999999", INT32_MAX},
        {"- 5", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_decimal(c.text), c.value);
    }
}

TEST(RoamDecimal, AdditionSaturates) {
    EXPECT_EQ(add_saturated(-75, 10), -65);
    EXPECT_EQ(add_saturated(INT32_MAX, 10), INT32_MAX);
    EXPECT_EQ(add_saturated(INT32_MIN, -10), INT32_MIN);
}

TEST(RoamFreqList, SortKeepsEmptySlotsLast) {
    freq_slots slots = {};
    for (int32_t f : {5180, 0, -5, 2412, 5180, 36})
        freq_list_add(slots, f);
    freq_list_sort(slots);
    EXPECT_EQ(slots[0], -5);
    EXPECT_EQ(slots[1], 36);
    EXPECT_EQ(slots[2], 2412);
    EXPECT_EQ(slots[3], 5180);
    EXPECT_EQ(slots[4], 0);
    char text[128];
    freq_list_text(slots, text, sizeof text);
    EXPECT_STREQ(text, "-5,36,2412,5180");
}

TEST(RoamFreqList, TextFitsItsBuffer) {
    freq_slots slots = {};
    freq_list_add(slots, 2412);
    freq_list_add(slots, 5180);
    struct {
        size_t size;
        const char *text;
    } cases[] = {{1, ""}, {4, ""}, {5, "2412"}, {9, "2412"}, {10, "2412,5180"}, {128, "2412,5180"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        char out[128];
        memset(out, 'x', sizeof out);
        freq_list_text(slots, out, c.size);
        EXPECT_STREQ(out, c.text);
    }
}

TEST(RoamFreqList, FittingAVerbatimTextKeepsWholeEntries) {
    struct {
        const char *text;
        size_t size;
        const char *out;
    } cases[] = {
        {"2412,5180", 10, "2412,5180"}, // fits whole
        {"2412,5180", 9, "2412"},
        {"2412,5180", 5, "2412"}, // the comma right after the room
        {"2412,5180", 4, ""},
        {"24125180", 5, ""}, // no comma: nothing whole fits
        {"", 5, ""},
        {"1, 2, 3", 6, "1, 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " in " << c.size);
        char out[32];
        freq_text_fit(c.text, out, c.size);
        EXPECT_STREQ(out, c.out);
    }
}

} // namespace
