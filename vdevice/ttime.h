// get_ttime: the 7-byte time value the device library stamps on records.
#pragma once

#include <array>

#include <boost/date_time/posix_time/ptime.hpp>

// Layout: year - 2000, month (1-12), day (1-31), hour, minute, second, day
// of the week (0 Sunday to 6 Saturday), one plain byte each. A time that is
// not set gives seven zero bytes; years outside 2000-2255 are clamped to
// that range.
std::array<unsigned char, 7> get_ttime(const boost::posix_time::ptime& time);
