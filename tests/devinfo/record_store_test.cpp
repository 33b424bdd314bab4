// The write order of the record and its second copy, driven over the
// emulated EEPROM with a power cut at every transfer of a write: what a
// reader finds afterwards is, for every key, the old record or the new one.
#include "eeprom_model.h"
#include "member.h"
#include "record.h"
#include "record_store.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The emulated part behind the record code. From transfer cut_at on (1 is
// the first; 0: never) every transfer fails and reaches nothing, as after a
// power cut.
class model_port final : public eeprom_port {
  public:
    // The port works directly on the caller's vector, so the contents outlive it: destroying one
    // port and building another over the same mem stands for power coming back. mem must not be
    // resized while a port exists. The model is set up at device address 0x50, the same address
    // the messages below carry.
    model_port(bytes &mem, size_t page_size, long cut_at = 0, bool write_protect = false)
        : cut_at_(cut_at) {
        eeprom_model_init(&model_, mem.data(), mem.size(), page_size, 0x50, write_protect, 0);
    }

    // Setting the address and reading the data are two messages of one transfer, so a read counts
    // once and a cut cannot fall between them.
    int read(uint16_t address, uint8_t *buf, uint16_t len) override {
        uint8_t where[2] = {uint8_t(address >> 8), uint8_t(address)};
        i2c_msg msgs[2] = {{0x50, 0, 2, where}, {0x50, I2C_M_RD, len, buf}};
        return transfer(msgs, 2);
    }

    int write_page(uint16_t address, const uint8_t *data, size_t len) override {
        // The record code keeps each write inside one page.
        EXPECT_EQ(address / model_.page_size, (address + len - 1) / model_.page_size);
        // The two address bytes, high byte first, travel in the same message as the data, so a
        // page write is one transfer and is either cut whole or reaches the model whole.
        bytes out = {uint8_t(address >> 8), uint8_t(address)};
        out.insert(out.end(), data, data + len);
        i2c_msg msg = {0x50, 0, uint16_t(out.size()), out.data()};
        return transfer(&msg, 1);
    }

    // Counts reads as well as writes, and also the transfers that the cut refuses.
    long transfers = 0;

  private:
    int transfer(i2c_msg *msgs, size_t count) {
        ++transfers;
        // The counter never goes back, so once the cut is reached all later transfers of this port
        // fail too. With cut_at 3, transfers 1 and 2 reach the model and the third and later ones
        // do not.
        if (cut_at_ > 0 && transfers >= cut_at_) {
            errno = EIO;
            return -1;
        }
        // The model returns an error number, while the port reports failure as -1 with errno set,
        // so the value is moved over here.
        int rc = eeprom_model_transfer(&model_, msgs, count, 0);
        if (rc) {
            errno = rc;
            return -1;
        }
        return 0;
    }

    eeprom_model model_;
    long cut_at_;
};

// Nothing is escaped, so the arguments must not hold quotes or backslashes. With pad 0 the member
// is left out altogether: an sn of 8 and an hw of 2 characters give 53 bytes, and a pad of 40 adds
// 49 more (9 for the member itself), 102 in all.
std::string line_record(const char *sn, const char *mac, const char *hw, size_t pad) {
    std::string text =
        std::string("{\"sn\":\"") + sn + "\",\"mac\":\"" + mac + "\",\"hw\":\"" + hw + "\"";
    if (pad) {
        text += ",\"pad\":\"" + std::string(pad, 'p') + "\"";
    }
    return text + "}";
}

// What -g answers for sn, mac and hw, joined; "" for each key without one.
std::string answers(bytes &mem, size_t page_size) {
    // A new port without a cut: the reader comes after power has returned and sees only what is in
    // mem.
    model_port dev(mem, page_size);
    byte_buffer copy;
    uint32_t n = 0;
    const eeprom_layout layout = {mem.size(), page_size};
    // Finding no usable record is an accepted outcome here and ends as "|||"; only a failing
    // transfer is an error, since this port never cuts.
    EXPECT_NE(load_record(dev, layout, &copy, &n), load_result::transfer_failed);
    std::string out;
    cJSON *root =
        copy && n ? cJSON_Parse(reinterpret_cast<char *>(copy.get()) + info_header_size) : nullptr;
    for (const char *key : {"sn", "mac", "hw"}) {
        const char *v = get_string_member(root, key);
        out += std::string(v ? v : "") + "|";
    }
    cJSON_Delete(root);
    return out;
}

// Gives the expected string for a text by the same reading path as the real answers, so the two
// can be compared directly. The record is placed at address 0 by build_record, without
// store_record, and so does not depend on the write order under test.
std::string answers_of(const std::string &text) {
    bytes mem(info_header_size + text.size() + 1, 0xFF);
    build_record(text.c_str(), uint32_t(text.size()), mem.data());
    return answers(mem, 1);
}

// Runs one write through a port of its own. With cut_at 0 and transfers given, it measures how
// many transfers the write takes, which is the range of cut points the tests then walk through.
store_result store(bytes &mem, size_t page_size, const std::string &text, long cut_at = 0,
                   long *transfers = nullptr) {
    model_port dev(mem, page_size, cut_at);
    store_result r = store_record(dev, {mem.size(), page_size}, text.c_str(), text.size());
    if (transfers) {
        *transfers = dev.transfers;
    }
    return r;
}

struct cut_case {
    const char *name;
    size_t capacity, page_size;
    std::string old_text, new_text;
    bool factory_image; // old at address 0 only, as an older writer left it
};

// The old and new text of a case differ in sn, mac and hw alike, so a record mixed from both shows
// up as a third answer. The lengths are 53 for a and same, 102 for longer and 45 for shorter, so
// leftovers of a longer record and growth over a shorter one are both covered. A page of 4 splits
// the six-byte tag after its fourth byte.
std::vector<cut_case> cut_cases() {
    const std::string a = line_record("A0000001", "00:11:22:33:44:55", "r1", 0);
    const std::string same = line_record("A0000002", "00:11:22:33:44:66", "r2", 0);
    const std::string longer = line_record("A0000003", "00:11:22:33:44:77", "r3", 40);
    const std::string shorter = line_record("B", "00:11:22:33:44:88", "r", 0);
    return {
        {"equal lengths", 256, 16, a, same, false},
        {"equal lengths over a factory image", 256, 16, a, same, true},
        {"longer", 256, 16, a, longer, false},
        {"shorter", 256, 16, longer, shorter, false},
        {"a tag across two pages", 256, 4, a, longer, false},
        {"pages that do not divide the part", 250, 7, longer, same, true},
        {"one byte pages", 200, 1, a, same, false},
        {"a 4 KiB part", 4096, 32, a, longer, true},
    };
}

// Each case is first written without a cut to count its transfers, then repeated from the same
// starting bytes with the cut at transfer 1, 2 and so on up to that count. An empty answer is a
// failure too: these sizes fit twice, so a whole record must be readable at any moment.
TEST(DevinfoPowerCut, EveryCutLeavesTheOldOrTheNewRecordWhole) {
    for (const cut_case &c : cut_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fits_two_copies(c.old_text.size(), c.capacity, c.page_size));
        ASSERT_TRUE(fits_two_copies(c.new_text.size(), c.capacity, c.page_size));
        // 0xFF is the erased state, so in the factory case the place of the second copy holds no
        // record.
        bytes start(c.capacity, 0xFF);
        if (c.factory_image) {
            build_record(c.old_text.c_str(), uint32_t(c.old_text.size()), start.data());
        } else {
            ASSERT_EQ(store(start, c.page_size, c.old_text), store_result::stored);
        }
        const std::string old_answers = answers_of(c.old_text);
        const std::string new_answers = answers_of(c.new_text);
        // Checks the starting point itself; without it, a wrong start would make the results of
        // the cuts meaningless.
        ASSERT_EQ(answers(start, c.page_size), old_answers);

        bytes whole = start;
        long count = 0;
        // The cuts below work on fresh copies of start, so this count holds for them: the same
        // bytes and the same text lead to the same transfers.
        ASSERT_EQ(store(whole, c.page_size, c.new_text, 0, &count), store_result::stored);
        ASSERT_EQ(answers(whole, c.page_size), new_answers);

        std::set<std::string> seen;
        for (long cut = 1; cut <= count; cut++) {
            SCOPED_TRACE("cut at transfer " + std::to_string(cut) + " of " + std::to_string(count));
            bytes mem = start;
            // Even a cut at the last transfer has to be reported, although the new record may
            // already be readable by then.
            EXPECT_EQ(store(mem, c.page_size, c.new_text, cut), store_result::transfer_failed);
            const std::string got = answers(mem, c.page_size);
            ASSERT_TRUE(got == old_answers || got == new_answers) << got;
            seen.insert(got);
            // The next write after the cut, whole, gives the new record.
            bytes again = mem;
            // The interrupted state must not block later writes, whichever part of it was left
            // half done.
            ASSERT_EQ(store(again, c.page_size, c.new_text), store_result::stored);
            EXPECT_EQ(answers(again, c.page_size), new_answers);
        }
        // Guards against a test that passes for nothing: at least one cut must leave the old
        // record and at least one the new.
        EXPECT_EQ(seen.size(), 2u) << "the cuts reach both sides of the switch";
    }
}

TEST(DevinfoPowerCut, ASecondCutNeverBringsBackARecordOlderThanTheFirstLeft) {
    // Old, then a new record cut at every point, then a third one cut at
    // every point: the answer is what the first cut left, or the third.
    const size_t capacity = 256, page = 16;
    // Texts of 86, 47 and 68 bytes, so a later record does not simply cover the bytes of an
    // earlier one.
    const std::string texts[] = {line_record("A1", "00:00:00:00:00:01", "r1", 30),
                                 line_record("A2", "00:00:00:00:00:02", "r2", 0),
                                 line_record("A3", "00:00:00:00:00:03", "r3", 12)};
    bytes start(capacity, 0xFF);
    ASSERT_EQ(store(start, page, texts[0]), store_result::stored);
    long first = 0;
    bytes scratch = start;
    ASSERT_EQ(store(scratch, page, texts[1], 0, &first), store_result::stored);
    for (long cut1 = 1; cut1 <= first; cut1++) {
        bytes after1 = start;
        // The result is not checked here; what matters is the state of the bytes that the cut
        // leaves.
        store(after1, page, texts[1], cut1);
        const std::string left = answers(after1, page);
        long second = 0;
        bytes probe = after1;
        // Counted anew for each first cut, because the number of transfers may depend on the state
        // that cut left behind.
        ASSERT_EQ(store(probe, page, texts[2], 0, &second), store_result::stored);
        for (long cut2 = 1; cut2 <= second; cut2++) {
            bytes mem = after1;
            store(mem, page, texts[2], cut2);
            const std::string got = answers(mem, page);
            // If the first cut already left the second record, the first one must not return, for
            // instance out of a copy that was not yet replaced.
            ASSERT_TRUE(got == left || got == answers_of(texts[2]))
                << "cuts at " << cut1 << " and " << cut2 << ": " << got;
        }
    }
}

// A line record of exactly size record bytes (header and text).
std::string line_record_of_size(const char *sn, size_t size) {
    // The size has to exceed header, base and the empty pad member, 12 + 53 + 9 = 74 for an sn of
    // 8 characters. At 74 the pad would be 0 and line_record would drop the member, and below that
    // the subtraction wraps. For 200 the pad is 126, which gives a text of 188 bytes.
    std::string base = line_record(sn, "00:11:22:33:44:99", "r9", 0);
    const size_t padding = std::string(",\"pad\":\"\"").size();
    return line_record(sn, "00:11:22:33:44:99", "r9",
                       size - info_header_size - base.size() - padding);
}

// Without room for two copies a cut may lose the record, so "|||" is allowed here, unlike in the
// tests above. A mix, or a record older than the one last written, is still a failure.
TEST(DevinfoPowerCut, ARecordTooLargeForTwoCopiesIsOldNewOrNothingNeverAMix) {
    const size_t capacity = 256, page = 16;
    const std::string small = line_record("A0000001", "00:11:22:33:44:55", "r1", 0);
    const std::string other = line_record("A0000002", "00:11:22:33:44:66", "r2", 0);
    // At 200 bytes the record runs over address 128, where the second copy would start.
    const std::string large = line_record_of_size("C0000001", 200);
    // Below the second copy, which it cannot have: 4 bytes short of room
    // for the check value.
    const std::string just_too_large = line_record_of_size("D0000001", 126);
    ASSERT_EQ(large.size() + info_header_size, 200u);
    ASSERT_FALSE(fits_two_copies(large.size(), capacity, page));
    ASSERT_FALSE(fits_two_copies(just_too_large.size(), capacity, page));
    // The record ends at byte 125, before the second copy's address 128, so writing it does not by
    // itself overwrite an older copy there.
    ASSERT_LE(just_too_large.size() + info_header_size, backup_address(capacity, page));
    const struct {
        const char *name;
        std::vector<std::string> before; // written whole, in this order
        std::string new_text;
    } cases[] = {
        {"large over small", {small}, large},
        {"small over large", {small, large}, other},
        {"just too large over small", {small}, just_too_large},
        {"small over just too large, which left the older copy behind it",
         {small, just_too_large},
         other},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes start(capacity, 0xFF);
        for (const std::string &text : c.before) {
            ASSERT_EQ(store(start, page, text), store_result::stored);
        }
        const std::string old_answers = answers(start, page);
        // The last record written must be the one that answers, even when an older copy could
        // still lie behind it.
        ASSERT_EQ(old_answers, answers_of(c.before.back()));
        long count = 0;
        bytes whole = start;
        ASSERT_EQ(store(whole, page, c.new_text, 0, &count), store_result::stored);
        ASSERT_EQ(answers(whole, page), answers_of(c.new_text));
        // In the last case the small record is left out on purpose: its reappearance from the
        // older copy would fail the test.
        const std::set<std::string> allowed = {old_answers, answers_of(c.new_text), "|||"};
        for (long cut = 1; cut <= count; cut++) {
            bytes mem = start;
            store(mem, page, c.new_text, cut);
            EXPECT_EQ(allowed.count(answers(mem, page)), 1u)
                << "cut " << cut << ": " << answers(mem, page);
        }
    }
}

// Damages single bytes of a part holding both copies. The record at address 0 is judged by its
// header alone, while the second copy also has to match its check value.
TEST(DevinfoPowerCut, ReadingFallsBackOnTheSecondCopyOnlyWhenTheRecordIsNotValid) {
    const size_t capacity = 256, page = 16;
    const std::string text = line_record("A0000001", "00:11:22:33:44:55", "r1", 0);
    bytes good(capacity, 0xFF);
    ASSERT_EQ(store(good, page, text), store_result::stored);
    const size_t at = backup_address(capacity, page);
    // Half of 256 is 128, which is already a multiple of 16.
    ASSERT_EQ(at, 128u);
    const size_t none = size_t(-1);
    const std::string stored = answers_of(text), nothing = "|||";
    // Flipping 0x20 in byte 11, the top byte of the length, adds 0x20000000 to it, far beyond 256.
    // Byte 19 is the first character of sn (12 of header, 7 of text before it), where 'A' becomes
    // 'a' and the record stays valid, so the copy is not consulted. The reserved byte is ignored
    // in a header but covered by the check value, so changing it spoils the copy.
    const struct {
        const char *name;
        size_t record_byte, copy_byte; // flipped (xor 0x20), or none
        std::string expected;
    } cases[] = {
        {"both intact", none, none, stored},
        {"record tag", 0, none, stored},
        {"record length past the part", 11, none, stored},
        {"record text: still a valid record, read as it is", 19, none,
         answers_of(line_record("a0000001", "00:11:22:33:44:55", "r1", 0))},
        {"copy text only", none, at + 20, stored},
        {"record tag and copy reserved byte", 0, at + 7, nothing},
        {"record tag and copy text", 0, at + 20, nothing},
        {"record tag and copy check value", 0, at + info_header_size + text.size() + 3, nothing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes mem = good;
        for (size_t offset : {c.record_byte, c.copy_byte}) {
            if (offset != none) {
                mem[offset] ^= 0x20;
            }
        }
        EXPECT_EQ(answers(mem, page), c.expected);
    }
}

// The protected model accepts the transfers but keeps its bytes, so the write looks successful
// until it is read back. That is why the result is verify_failed and not transfer_failed.
TEST(DevinfoPowerCut, AProtectedPartIsCaughtByTheReadBackAndKeepsItsRecord) {
    const size_t capacity = 256, page = 16;
    bytes mem(capacity, 0xFF);
    ASSERT_EQ(store(mem, page, line_record("OLD", "00:00:00:00:00:01", "r1", 0)),
              store_result::stored);
    const bytes before = mem;
    model_port dev(mem, page, 0, true);
    const std::string text = line_record("NEW", "00:00:00:00:00:02", "r2", 0);
    EXPECT_EQ(store_record(dev, {capacity, page}, text.c_str(), text.size()),
              store_result::verify_failed);
    EXPECT_EQ(errno, EIO);
    // Compares the whole part, so a change outside the record would be noticed as well.
    EXPECT_EQ(mem, before);
}

} // namespace
