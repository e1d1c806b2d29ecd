/*
 * Packs a Boost posix time into seven bytes, one per field, with the year counted from 2000 and
 * clamped to fit a byte.
 */
#include "vdevice/ttime.h"

#include <algorithm>

#include <boost/date_time/posix_time/posix_time_types.hpp>

std::array<unsigned char, 7> get_ttime(const boost::posix_time::ptime& time) {
    std::array<unsigned char, 7> out{};
    // Special values such as not_a_date_time or an infinity have no fields to read, so they give
    // all zeros.
    if (time.is_special()) return out;
    const boost::gregorian::date date = time.date();
    const boost::posix_time::time_duration clock = time.time_of_day();
    // For example, 1999 gives -1 and is clamped to 0, and 2300 gives 300 and is clamped to 255.
    const int year = std::clamp(static_cast<int>(date.year()) - 2000, 0, 255);
    out[0] = static_cast<unsigned char>(year);
    out[1] = static_cast<unsigned char>(date.month().as_number());
    out[2] = static_cast<unsigned char>(date.day().as_number());
    out[3] = static_cast<unsigned char>(clock.hours());
    out[4] = static_cast<unsigned char>(clock.minutes());
    out[5] = static_cast<unsigned char>(clock.seconds());
    out[6] = static_cast<unsigned char>(date.day_of_week().as_number());
    return out;
}
