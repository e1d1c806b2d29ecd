// The cache keys of the whole system and the lifetimes they are written
// with. Other programs on the unit read these keys, so their spelling is an
// external interface. Every key also has its ":time" companion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cache_keys {

// Suffix of the companion entry holding the Unix time of the last write.
inline std::string TimeCompanion(const std::string& key) { return key + ":time"; }

// The longest key the cache takes: its companion must still fit the 250
// bytes of a memcached key, so that no value is ever stored without its
// time. Both back ends hold keys to it, so that a plug-in's key that works
// on one works on the other.
constexpr std::size_t kLongestKey = 250 - 5;  // 5: ":time"
// The largest value written to the cache or taken from it. The daemon's
// own values are a few KiB; memcached refuses larger items by default, and
// a server cannot make a caller hold more than this for one value.
constexpr std::size_t kLargestValue = 1024 * 1024;

// A key as a message shows it on one line: control bytes and '\' escaped
// as \xNN, the length of a long key given instead of all of it.
inline std::string Shown(const std::string& key) {
    constexpr std::size_t kShownBytes = 64;
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < key.size() && i < kShownBytes; ++i) {
        const auto byte = static_cast<unsigned char>(key[i]);
        if (byte < 0x20 || byte == 0x7F || byte == '\\') {
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0xF];
        } else {
            text += key[i];
        }
    }
    if (key.size() > kShownBytes) text += "... (" + std::to_string(key.size()) + " bytes)";
    return text;
}

// A device's latest report, under its data id in decimal.
inline std::string DeviceReport(uint32_t data_id) { return std::to_string(data_id); }
// The text result of a device's dynamic rules.
inline std::string DynamicResult(uint32_t data_id) { return std::to_string(data_id) + "_dc"; }
// A door controller's 13-byte state record.
inline std::string DoorStatus(uint32_t data_id) {
    return std::to_string(data_id) + ":door_status";
}
// The user id of a door card, keyed by the card number padded to 10 digits.
constexpr const char* kCardUserPrefix = "cardno_";
inline std::string CardUser(uint32_t card) {
    char text[24];
    std::snprintf(text, sizeof text, "%s%010u", kCardUserPrefix, static_cast<unsigned>(card));
    return text;
}

// Whether the entries of `key` expire after the lifetime their writer
// passes. Only the card-to-user mappings do: once a mapping has lapsed, the
// next event of that card looks its user up in the database again, so a
// card handed to a new owner shows up under that owner in the door
// records. Every other entry stays until it is overwritten, whatever
// lifetime its writer passes: the programs that read the cache show a
// device's last value however long ago it came, and a value that vanished
// when its device went quiet would read as a device never seen.
inline bool KeepsItsLifetime(const std::string& key) { return key.rfind(kCardUserPrefix, 0) == 0; }

// The auxiliary controller's 29-byte status record.
constexpr const char* kAuxiliaryStatus = "0";
// The daemon's proof of life and the text it holds.
constexpr const char* kFeedDog = "feed_php_dog";
constexpr const char* kFeedDogValue = "tavdevice";
// The board's DI, AI and DO picture written on request.
constexpr const char* kBoardIo = "s105";

// The lifetimes, in seconds, each writer passes (0: never expires). The
// service applies only that of the card-to-user mappings (KeepsItsLifetime).
constexpr unsigned int kDeviceReportLifetime = 0;
constexpr unsigned int kDynamicResultLifetime = 90;
constexpr unsigned int kAuxiliaryStatusLifetime = 0;
constexpr unsigned int kFeedDogLifetime = 60;
constexpr unsigned int kBoardIoLifetime = 60;
constexpr unsigned int kDoorStatusLifetime = 0;
constexpr unsigned int kCardUserLifetime = 60;

}  // namespace cache_keys
