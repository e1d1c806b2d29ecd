#include "store/datetime.h"

#include <cstdio>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "store/errors.h"

namespace tav::store {

std::string ToDbText(const boost::posix_time::ptime& t) {
    if (t.is_special()) throw special_value();
    const boost::gregorian::date d = t.date();
    const boost::posix_time::time_duration tod = t.time_of_day();
    const long long ticks = tod.fractional_seconds();
    const long long micros = ticks * 1000000 / boost::posix_time::time_duration::ticks_per_second();
    char buf[64];
    if (micros == 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", int(d.year()), int(d.month()),
                      int(d.day()), int(tod.hours()), int(tod.minutes()), int(tod.seconds()));
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", int(d.year()),
                      int(d.month()), int(d.day()), int(tod.hours()), int(tod.minutes()),
                      int(tod.seconds()), micros);
    }
    return buf;
}

boost::posix_time::ptime FromDbText(const std::string& text) {
    // Without a blank the Boost parser takes the whole text as the time of
    // day as well; a date alone is not a time.
    if (text.find(' ') == std::string::npos)
        throw bad_time_text("unreadable time \"" + text + "\": no time of day");
    boost::posix_time::ptime t;
    try {
        t = boost::posix_time::time_from_string(text);
    } catch (const std::exception& e) {
        throw bad_time_text("unreadable time \"" + text + "\": " + e.what());
    }
    // The parser adds the time of day to the date unchecked: "9999-12-31
    // 24:00:00" or "1400-01-01 -1:00:00" come out past the ends of the date
    // range, as times whose date() throws wherever they are used later.
    if (t.is_special() || t < boost::posix_time::ptime(boost::posix_time::min_date_time) ||
        t > boost::posix_time::ptime(boost::posix_time::max_date_time))
        throw bad_time_text("unreadable time \"" + text + "\": outside 1400-01-01 to 9999-12-31");
    return t;
}

}  // namespace tav::store
