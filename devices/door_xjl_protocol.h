// The XJL door controller's link protocol as bytes: command frames and
// payloads the unit sends, and the records and entries the controller
// answers with. No I/O here: DoorXJL sends and receives, this only encodes
// and decodes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace door_xjl {

// Commands, in the order of the controller's command table.
enum class Command { GetInf, DelLst, OpDoor, AddLst, STimer };

constexpr std::size_t kFrameSize = 10;
constexpr std::size_t kAddListSize = 33;
constexpr std::size_t kDelListSize = 5;
constexpr std::size_t kTimerSize = 8;
constexpr std::size_t kEventRecordSize = 6;
constexpr std::size_t kUserEntrySize = 33;
constexpr unsigned char kAck = 0x26;     // "&": yes, and the list closer
constexpr unsigned char kRecordMark = 0xFA;

// 0x09, the command's table entry (code, six letters, NUL), the XOR of the
// entry.
std::array<unsigned char, kFrameSize> CommandFrame(Command command);

// The controller's clock setting: year - 2000, month, day, day of the week
// (1 Sunday .. 7 Saturday), hour, minute, second, XOR of the seven.
std::array<unsigned char, kTimerSize> TimerPayload(const boost::posix_time::ptime& local_now);

// A user for the controller's card list. The expiry bytes are zero when
// expire_date holds no time.
std::array<unsigned char, kAddListSize> AddListPayload(uint32_t card, int user_id,
                                                       const boost::posix_time::ptime& expire_date);

// A card to remove: the number big-endian, then the XOR of its four bytes.
std::array<unsigned char, kDelListSize> DelListPayload(uint32_t card);

// The card number as the unit writes it: decimal, "0"-padded to 10.
std::string CardText(uint32_t card);

// Reads a card number: 1 to 10 decimal digits and nothing else, within
// 32 bits unsigned. False, `card` untouched, for anything else.
bool ParseCard(const std::string& text, uint32_t& card);

// What one card record means.
struct EventKind {
    std::string action;
    std::string desc;
    bool keeps_card = true;  // false: card_no "" and user_id 0
    bool saved = true;
};

// Classifies a card record by its event code (byte 0) and byte 1.
EventKind ClassifyEvent(unsigned char code, unsigned char byte1);

// One event record (6 bytes) of the controller's event list.
struct EventRecord {
    bool is_date = false;
    // Date record: year - 2000, month 1..12, day.
    int year = 0, month = 0, day = 0;
    // Card record.
    unsigned char code = 0, byte1 = 0;
    uint32_t card = 0;  // 24 bits
    int hour = 0, minute = 0;
};
EventRecord DecodeEventRecord(const unsigned char* bytes);

// Reply prefixes the device recognises.
bool IsEventCountReply(const unsigned char* bytes, std::size_t length, unsigned& count);
bool IsUserCountReply(const unsigned char* bytes, std::size_t length, unsigned& count);
// The card of one user entry (bytes 1 to 4, big-endian).
uint32_t UserEntryCard(const unsigned char* bytes);

}  // namespace door_xjl
