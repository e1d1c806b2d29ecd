// The door controller's bytes: command frames, payloads, card numbers and
// the meaning of event codes.
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "devices/door_xjl_protocol.h"
#include "support/plugin_recording_controller.h"

namespace {

using boost::posix_time::time_from_string;
using door_xjl::Command;
using tavtest::HexOf;

template <class A>
std::string Hex(const A& bytes) {
    // The hex form of any container with data() and size(), used for both frames and payloads.
    return HexOf(bytes.data(), bytes.size());
}

TEST(DoorProtocol, CommandFramesAreTheTableEntryBetween09AndItsXor) {
    const struct {
        Command command;
        const char* frame;
    } cases[] = {
        {Command::GetInf, "09a747455449 4e4600b0"}, {Command::DelLst, "09a944454c4c 535400af"},
        {Command::OpDoor, "09b14f50444f 4f5200b8"}, {Command::AddLst, "09a84144444c 535400a2"},
        {Command::STimer, "09a35354494d 455200b7"},
    };
    for (const auto& c : cases) {
        std::string want = c.frame;
        want.erase(want.find(' '), 1);
        EXPECT_EQ(Hex(door_xjl::CommandFrame(c.command)), want);
    }
}

TEST(DoorProtocol, TimerPayloadIsPlainNumbersWithTheWeekdayFromSunday) {
    // 2024-03-10 was a Sunday.
    EXPECT_EQ(Hex(door_xjl::TimerPayload(time_from_string("2024-03-10 14:05:09.123456"))),
              "18030a010e050912");
    // Thursday 2099-12-31 23:59:58.
    const auto p = door_xjl::TimerPayload(time_from_string("2099-12-31 23:59:58"));
    // Year 2099 gives 0x63 (99), December 0x0c, day 0x1f, then Thursday as 05, the same count that
    // makes the Sunday above 01, then 23, 59 and 58; fractions of a second are dropped.
    EXPECT_EQ(Hex(p).substr(0, 14), "630c1f05173b3a");
    unsigned char x = 0;
    for (int i = 0; i < 7; ++i) x ^= p[i];
    // The eighth byte is the XOR of the first seven; for the 2024 payload, 18^03^0a^01^0e^05^09
    // gives its final 12.
    EXPECT_EQ(p[7], x);
}

TEST(DoorProtocol, AddListPayload) {
    // Card 1234567 is stored big-endian in bytes 1 to 4 (0012d687), and user id 42 is stored as
    // decimal text from byte 10 (3432).
    EXPECT_EQ(Hex(door_xjl::AddListPayload(1234567, 42, time_from_string("2025-12-31 00:00:00"))),
              "550012d68700000000003432000000000000000000000000000000000099fc7500");
    // Day 15 or less clears bit 7 of the year byte; the month sits in the
    // low nibble, the day's low four bits in the high one.
    const auto early = door_xjl::AddListPayload(1, 7, time_from_string("2030-02-15 00:00:00"));
    // Year 2030 gives 30 (0x1E) with bit 7 clear because day 15 is not past 15; the next byte
    // packs month 2 low and day 15 high, giving 242.
    EXPECT_EQ(early[29], 0x1E);
    EXPECT_EQ(early[30], static_cast<unsigned char>(2 + 16 * 15));
    EXPECT_EQ(early[32], 0);
    // The widest user id fills its field; a negative one keeps its sign.
    const auto wide = door_xjl::AddListPayload(0xFFFFFFFFu, -2147483647 - 1, time_from_string("2030-01-01 00:00:00"));
    // Bytes 10 to 20 hold all eleven characters of the most negative int, and bytes 1 to 4 hold
    // the widest card.
    EXPECT_EQ(std::string(wide.begin() + 10, wide.begin() + 21), "-2147483648");
    EXPECT_EQ(Hex(wide).substr(2, 8), "ffffffff");
    // No expiry date: the expiry bytes are zero, the checks still hold.
    const auto none = door_xjl::AddListPayload(5, 1, boost::posix_time::ptime());
    // A default ptime carries no date, so these bytes stay zero.
    EXPECT_EQ(none[29], 0);
    EXPECT_EQ(none[30], 0);
    EXPECT_EQ(none[32], 0);
}

TEST(DoorProtocol, DelListPayloadIsTheCardBigEndianAndItsXor) {
    // The four card bytes, big-endian, followed by their XOR: 01^02^03^04 gives 04, and for
    // 1234567, 00^12^d6^87 gives 43.
    EXPECT_EQ(Hex(door_xjl::DelListPayload(1234567)), "0012d68743");
    EXPECT_EQ(Hex(door_xjl::DelListPayload(0x01020304)), "0102030404");
}

TEST(DoorProtocol, CardNumbers) {
    EXPECT_EQ(door_xjl::CardText(1234567), "0001234567");
    EXPECT_EQ(door_xjl::CardText(4294967295u), "4294967295");
    EXPECT_EQ(door_xjl::CardText(0), "0000000000");

    // Up to ten digits pass, with or without leading zeros, up to 4294967295; eleven digits fail
    // even when the value fits, as do empty text, signs, spaces and letters.
    const struct {
        const char* text;
        bool ok;
        uint32_t card;
    } cases[] = {
        {"0001234567", true, 1234567}, {"1234567", true, 1234567},  {"4294967295", true, 4294967295u},
        {"0", true, 0},                {"4294967296", false, 0},    {"00000000001", false, 0},
        {"", false, 0},                {"+123", false, 0},          {"-1", false, 0},
        {"12a4", false, 0},            {" 123", false, 0},          {"123 ", false, 0},
    };
    for (const auto& c : cases) {
        // 99 marks an untouched output: when ParseCard rejects a text, card must keep its earlier
        // value.
        uint32_t card = 99;
        EXPECT_EQ(door_xjl::ParseCard(c.text, card), c.ok) << c.text;
        EXPECT_EQ(card, c.ok ? c.card : 99u) << c.text;
    }
}

TEST(DoorProtocol, EventCodes) {
    const struct {
        unsigned char code, byte1;
        const char* action;
        const char* desc;
        bool keeps_card, saved;
    } cases[] = {
        {0x00, 0x12, "正常打卡", "", true, true},         {0x03, 0x00, "正常打卡", "", true, true},
        {0x13, 0x00, "首卡常开", "", true, true},         {0x21, 0x00, "潜回禁止", "", true, true},
        {0x33, 0x00, "非注册卡打卡", "", true, true},     {0x40, 0x00, "有效期过打卡", "", true, true},
        {0x52, 0x00, "不在授权时区打卡", "", true, true}, {0x60, 0x00, "打卡+密码开门", "", true, true},
        {0x73, 0x00, "黑卡打卡", "", true, true},         {0x91, 0xF0, "密码开门", "", false, true},
        {0x92, 0xF2, "远程开门", "门禁控制器事件", false, true},
        {0x94, 0x00, "其他情况", "", false, false},       {0x92, 0x00, "其他情况", "", false, false},
        {0x14, 0x00, "未知情况14", "", false, true},       {0xA5, 0xF0, "未知情况A5", "", false, true},
        {0x74, 0x00, "未知情况74", "", false, true},       {0x95, 0xF0, "未知情况95", "", false, true},
    };
    for (const auto& c : cases) {
        // The code and the second byte are judged together: 0x92 is saved with 0xF2 but not with
        // 0x00, and an unlisted code gets an action carrying its hex and is still saved.
        const auto kind = door_xjl::ClassifyEvent(c.code, c.byte1);
        EXPECT_EQ(kind.action, c.action) << int(c.code);
        EXPECT_EQ(kind.desc, c.desc) << int(c.code);
        EXPECT_EQ(kind.keeps_card, c.keeps_card) << int(c.code);
        EXPECT_EQ(kind.saved, c.saved) << int(c.code);
    }
}

TEST(DoorProtocol, EventRecordsAndReplies) {
    // Three 0xFA bytes mark a date record; the three bytes after them are year, month and day.
    const unsigned char date[6] = {0xFA, 0xFA, 0xFA, 0x18, 0x03, 0x0A};
    auto r = door_xjl::DecodeEventRecord(date);
    EXPECT_TRUE(r.is_date);
    EXPECT_EQ(r.year, 0x18);
    EXPECT_EQ(r.month, 3);
    EXPECT_EQ(r.day, 10);
    // Any other record has the card big-endian in bytes 0 to 3 (0012D687 is 1234567), then hour
    // and minute.
    const unsigned char card[6] = {0x00, 0x12, 0xD6, 0x87, 0x0E, 0x05};
    r = door_xjl::DecodeEventRecord(card);
    EXPECT_FALSE(r.is_date);
    EXPECT_EQ(r.card, 1234567u);
    EXPECT_EQ(r.hour, 14);
    EXPECT_EQ(r.minute, 5);

    unsigned count = 0;
    // The count is big-endian in bytes 4 and 5, so 0x01, 0x02 gives 258; a six-byte reply is
    // rejected.
    const unsigned char events[7] = {0x26, 0x26, 0x06, 0x06, 0x01, 0x02, 0x00};
    EXPECT_TRUE(door_xjl::IsEventCountReply(events, 7, count));
    EXPECT_EQ(count, 258u);
    EXPECT_FALSE(door_xjl::IsEventCountReply(events, 6, count));
    // This header differs from the event reply's, which is why the event reply is not taken as a
    // user count; bytes 4 and 5 give 3.
    const unsigned char users[7] = {0x26, 0x26, 0x20, 0x99, 0x00, 0x03, 0x00};
    EXPECT_TRUE(door_xjl::IsUserCountReply(users, 7, count));
    EXPECT_EQ(count, 3u);
    EXPECT_FALSE(door_xjl::IsUserCountReply(events, 7, count));
    // A user entry carries its card big-endian in bytes 1 to 4.
    const unsigned char entry[5] = {0x00, 0x00, 0x12, 0xD6, 0x87};
    EXPECT_EQ(door_xjl::UserEntryCard(entry), 1234567u);
}

}  // namespace
