/*
 * Builds and parses the XJL controller's byte formats with no I/O: command frames from a fixed
 * table, clock, add and delete payloads, card numbers as text both ways, and the decoding of event
 * records and count replies. Multi-byte numbers here are big-endian. Each built payload ends in an
 * XOR check over the bytes before it, so the check is computed only after every other byte is
 * filled.
 */
#include "devices/door_xjl_protocol.h"

#include <cstdio>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace door_xjl {

namespace {

// CommandFrame indexes this table by the Command value, so a new command needs its row at the same
// position as its enum entry.
constexpr unsigned char kCommandTable[5][8] = {
    {0xA7, 'G', 'E', 'T', 'I', 'N', 'F', 0}, {0xA9, 'D', 'E', 'L', 'L', 'S', 'T', 0},
    {0xB1, 'O', 'P', 'D', 'O', 'O', 'R', 0}, {0xA8, 'A', 'D', 'D', 'L', 'S', 'T', 0},
    {0xA3, 'S', 'T', 'I', 'M', 'E', 'R', 0},
};

template <std::size_t N>
unsigned char XorOf(const std::array<unsigned char, N>& bytes, std::size_t from, std::size_t to) {
    unsigned char x = 0;
    for (std::size_t i = from; i < to; ++i) x ^= bytes[i];
    return x;
}

void PutBigEndian(unsigned char* out, uint32_t value) {
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

// The controller's year byte: the low byte of the year plus 48, which is
// year - 2000 for the years 2000 to 2207.
unsigned char YearByte(int year) { return static_cast<unsigned char>((year & 0xFF) + 48); }

}  // namespace

// The check byte at 9 covers bytes 1 to 8, the whole table entry including its NUL, but not the
// leading 0x09.
std::array<unsigned char, kFrameSize> CommandFrame(Command command) {
    std::array<unsigned char, kFrameSize> frame{};
    frame[0] = 0x09;
    const auto& entry = kCommandTable[static_cast<int>(command)];
    for (int i = 0; i < 8; ++i) frame[1 + i] = entry[i];
    frame[9] = XorOf(frame, 1, 9);
    return frame;
}

std::array<unsigned char, kTimerSize> TimerPayload(const boost::posix_time::ptime& now) {
    std::array<unsigned char, kTimerSize> p{};
    const boost::gregorian::date d = now.date();
    const boost::posix_time::time_duration t = now.time_of_day();
    p[0] = YearByte(d.year());
    p[1] = static_cast<unsigned char>(d.month().as_number());
    p[2] = static_cast<unsigned char>(d.day().as_number());
    // Boost numbers weekdays from 0 for Sunday, so the +1 gives the controller's 1 to 7.
    p[3] = static_cast<unsigned char>(d.day_of_week().as_number() + 1);
    p[4] = static_cast<unsigned char>(t.hours());
    p[5] = static_cast<unsigned char>(t.minutes());
    p[6] = static_cast<unsigned char>(t.seconds());
    p[7] = XorOf(p, 0, 7);
    return p;
}

std::array<unsigned char, kAddListSize> AddListPayload(uint32_t card, int user_id,
                                                       const boost::posix_time::ptime& expire_date) {
    std::array<unsigned char, kAddListSize> p{};
    p[0] = 0x55;
    PutBigEndian(&p[1], card);
    // Up to 11 characters ("-2147483648"), NUL-padded, no terminator needed.
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%d", user_id);
    for (int i = 0; i < n && i < 11; ++i) p[10 + i] = static_cast<unsigned char>(text[i]);
    if (!expire_date.is_special()) {
        const boost::gregorian::date d = expire_date.date();
        const int day = d.day().as_number();
        const unsigned char year = YearByte(d.year());
        // The day needs five bits. Its bit 4 goes into the top bit of the year byte, and its low
        // four bits go into the top nibble of byte 30 through the modulo-256 wrap. For 20 March,
        // byte 29 gets its top bit set and byte 30 is 3 + 320 = 323, stored as 0x43.
        p[29] = day <= 15 ? (year & 0x7F) : (year | 0x80);
        p[30] = static_cast<unsigned char>(d.month().as_number() + 16 * day);
    }
    p[31] = XorOf(p, 0, 31);
    // Byte 31 already holds the XOR of bytes 0 to 30, so this XOR over 0 to 31 always comes out 0,
    // and the two lines must stay in this order.
    p[32] = XorOf(p, 0, 32);
    return p;
}

std::array<unsigned char, kDelListSize> DelListPayload(uint32_t card) {
    std::array<unsigned char, kDelListSize> p{};
    PutBigEndian(&p[0], card);
    p[4] = XorOf(p, 0, 4);
    return p;
}

std::string CardText(uint32_t card) {
    char text[16];
    // For example, 12345 gives "0000012345", which ParseCard reads back to the same number.
    std::snprintf(text, sizeof text, "%010u", static_cast<unsigned>(card));
    return text;
}

bool ParseCard(const std::string& text, uint32_t& card) {
    if (text.empty() || text.size() > 10) return false;
    // A 64-bit accumulator holds any ten digits (at most 9999999999) without overflow, so the
    // range check can wait until the end.
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return false;
    card = static_cast<uint32_t>(value);
    return true;
}

EventKind ClassifyEvent(unsigned char code, unsigned char byte1) {
    static const char* const kCardEvents[8] = {"正常打卡",       "首卡常开",         "潜回禁止",
                                               "非注册卡打卡",   "有效期过打卡",     "不在授权时区打卡",
                                               "打卡+密码开门",  "黑卡打卡"};
    EventKind kind;
    // The high nibble 0 to 7 picks the name and the low nibble must be 0 to 3. For example, 0x52
    // gives entry 5, while 0x54 falls through to the unknown case.
    if (code <= 0x73 && (code & 0x0F) <= 0x03) {
        kind.action = kCardEvents[code >> 4];
        return kind;
    }
    // Every event past the card codes, unknown ones included, drops the card number and user.
    kind.keeps_card = false;
    if (code >= 0x90 && code <= 0x94) {
        if (byte1 == 0xF0) {
            kind.action = "密码开门";
        } else if (byte1 == 0xF2) {
            kind.action = "远程开门";
            kind.desc = "门禁控制器事件";
        } else {
            kind.action = "其他情况";
            kind.saved = false;
        }
        return kind;
    }
    // The code as two hex digits: a raw byte would not be valid text.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(code));
    kind.action = std::string("未知情况") + hex;
    return kind;
}

EventRecord DecodeEventRecord(const unsigned char* b) {
    EventRecord r;
    // Three record marks open a date record, and then only bytes 3 to 5 are read; card records
    // carry just hour and minute.
    if (b[0] == kRecordMark && b[1] == kRecordMark && b[2] == kRecordMark) {
        r.is_date = true;
        r.year = b[3];
        r.month = b[4];
        r.day = b[5];
        return r;
    }
    r.code = b[0];
    r.byte1 = b[1];
    // The card takes bytes 1 to 3, so byte1 is also the card's top byte, the same value
    // ClassifyEvent compares with 0xF0 and 0xF2.
    r.card = (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
    r.hour = b[4];
    r.minute = b[5];
    return r;
}

bool IsEventCountReply(const unsigned char* b, std::size_t length, unsigned& count) {
    // The length must be at least 7, though only bytes 0 to 5 are read. The count is big-endian:
    // bytes 4 and 5 of 0x01 0x2C give 300.
    if (length < 7 || b[0] != kAck || b[1] != kAck || b[2] != 0x06 || b[3] != 0x06) return false;
    count = (unsigned(b[4]) << 8) | b[5];
    return true;
}

bool IsUserCountReply(const unsigned char* b, std::size_t length, unsigned& count) {
    // Unlike the event count reply, byte 3 is not checked here.
    if (length < 7 || b[0] != kAck || b[1] != kAck || b[2] != 0x20) return false;
    count = (unsigned(b[4]) << 8) | b[5];
    return true;
}

uint32_t UserEntryCard(const unsigned char* b) {
    // This is the same position at bytes 1 to 4 where AddListPayload writes the card.
    return (uint32_t(b[1]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 8) | uint32_t(b[4]);
}

}  // namespace door_xjl
