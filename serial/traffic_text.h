// Text forms of serial traffic.
#pragma once

#include <cstddef>
#include <string>

namespace tav {

// `prefix` followed by every byte as two upper-case hex digits and a blank:
// TrafficText("RECV: ", {0x00, 0x0A, 0xFF}) == "RECV: 00 0A FF ".
std::string TrafficText(const char* prefix, const unsigned char* bytes, std::size_t n);

// `head`, then every byte in printf's `format` (for example "%2x " or
// " %02x"), then a line end.
std::string HexDumpLine(const std::string& head, const char* format, const unsigned char* bytes,
                        std::size_t n);

// True while the option log_sp is set and sp_debug lists the port.
bool PortDumpEnabled(int index);
// True when sp_debug lists the port, whatever log_sp.
bool PortListedForDebug(int index);

}  // namespace tav
