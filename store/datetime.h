// Times are stored as text: "YYYY-MM-DD HH:MM:SS", followed by "." and six
// digits of microseconds only when the fraction is not zero.
#pragma once

#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace tav::store {

// The stored form of `t`. not_a_date_time has no text (it is stored as
// NULL; callers check first); +/-infinity throws special_value.
std::string ToDbText(const boost::posix_time::ptime& t);

// Reads a stored time: date and time of day split at the first blank, the
// date as year, month, day separated by any of ",-. /", the time of day as
// hours, minutes, seconds and an optional fraction. Throws bad_time_text
// for anything else, naming the text, and for a time that falls outside
// the date range (1400-01-01 to 9999-12-31) once its time of day is added.
boost::posix_time::ptime FromDbText(const std::string& text);

}  // namespace tav::store
