// FsuBaseHAL::ParseConfig: the channel tables of a board description file.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "hal/fsu_base_hal.h"

namespace {

// A member that is a scalar can be turned into text; arrays and objects
// cannot (jsoncpp would throw), and null means "absent".
bool IsScalar(const Json::Value& v) {
    return !v.isNull() && !v.isArray() && !v.isObject();
}

// strtol's reading of the text (leading blanks and a sign accepted, stops
// at the first non-digit, 0 when no number begins the text), limited to
// the indexes an int can hold.
std::optional<int> IndexFromText(const std::string& text) {
    errno = 0;
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || n < INT_MIN || n > INT_MAX) return std::nullopt;
    return static_cast<int>(n);
}

void TakeEntries(const Json::Value& member, FsuBaseHAL::PathMap& paths) {
    if (!member.isArray()) return;  // missing, null or not an array: skipped whole
    for (Json::ArrayIndex i = 0; i < member.size(); ++i) {
        const Json::Value& entry = member[i];
        if (!entry.isObject()) continue;
        const Json::Value& index = entry["index"];
        const Json::Value& dev = entry["dev"];
        if (!IsScalar(index) || !IsScalar(dev)) continue;
        const std::optional<int> at = IndexFromText(index.asString());
        if (!at) continue;
        paths[*at] = dev.asString();  // a later entry with the same index wins
    }
}

}  // namespace

int FsuBaseHAL::ParseConfig(Json::Value config) {
    // A description that is valid JSON but no object names no channels;
    // say so to start-up instead of pretending it was taken.
    if (!config.isObject()) return 1;
    const Json::Value& c = config;
    TakeEntries(c["DI"], di_paths_);
    TakeEntries(c["DO"], do_paths_);
    TakeEntries(c["AI"], ai_paths_);
    TakeEntries(c["SP"], sp_paths_);
    TakeEntries(c["SPI"], spi_paths_);
    TakeEntries(c["CAN"], can_paths_);
    TakeEntries(c["I2C"], i2c_paths_);
    std::cout << "Parse OK" << std::endl;
    return 0;
}
