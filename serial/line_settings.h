// Line set-up of a serial device node, done the way Boost.Asio's serial
// port does it, but through LineOps so that every termios change can be
// recorded. Each option reads the settings, changes its own flags and
// applies them at once, as the library does.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "device_api/enum_parity.h"

namespace tav {

// open(O_RDWR | O_NONBLOCK | O_NOCTTY), then raw mode as cfmakeraw sets
// it (no echo or line editing, 8 data bits, no parity, VMIN 1, VTIME 0),
// receiver on, modem lines ignored, whatever the line was left at.
// The descriptor, or -1 with `ec` set.
int OpenSerialLine(const std::string& path, boost::system::error_code& ec);

// Standard termios rates only; anything else is refused (invalid argument).
bool SetBaudRate(int fd, int bit_rate, boost::system::error_code& ec);
bool SetFlowControlNone(int fd, boost::system::error_code& ec);
// None, even or odd, as the library sets them, and sticky parity (CMSPAR)
// cleared, so that a line that carried mark or space parity before does
// not keep sending it. Input parity checking is on for even and odd only.
bool SetLibraryParity(int fd, EnumParity parity, boost::system::error_code& ec);
// Code 1 one stop bit, 2 two; 3 (one and a half) is refused (operation not
// supported); any other code leaves the stop bits as they are.
bool SetStopBits(int fd, int stop_bit_size, boost::system::error_code& ec);
// 5 to 8 data bits; anything else is refused (invalid argument).
bool SetCharSize(int fd, int char_size, boost::system::error_code& ec);

}  // namespace tav
