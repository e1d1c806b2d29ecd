/*
 * Formats serial bytes as text: TrafficText as upper-case hex pairs after a prefix, HexDumpLine
 * through a caller's printf format per byte; two checks read the settings' sp_debug list and
 * log_sp flag to decide whether a port's traffic is dumped.
 */
#include "serial/traffic_text.h"

#include <algorithm>
#include <cstdio>

#include "settings/settings.h"

namespace tav {

std::string TrafficText(const char* prefix, const unsigned char* bytes, std::size_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text(prefix);
    text.reserve(text.size() + 3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // High nibble first, then low: 0xAF gives 'A' then 'F'.
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0F]);
        text.push_back(' ');
    }
    return text;
}

std::string HexDumpLine(const std::string& head, const char* format, const unsigned char* bytes,
                        std::size_t n) {
    std::string line = head;
    char cell[8];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(cell, sizeof cell, format, bytes[i]);
        line += cell;
    }
    line += '\n';
    return line;
}

bool PortListedForDebug(int index) {
    return std::find(sp_debug.begin(), sp_debug.end(), index) != sp_debug.end();
}

bool PortDumpEnabled(int index) { return log_sp && PortListedForDebug(index); }

}  // namespace tav
