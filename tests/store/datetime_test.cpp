// The stored text form of times, both ways.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "store/datetime.h"
#include "store/errors.h"

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using tav::store::FromDbText;
using tav::store::ToDbText;

// The reference time, 2021-03-04 05:06:07, with no fraction of a second.
const ptime kBase(boost::gregorian::date(2021, 3, 4), boost::posix_time::time_duration(5, 6, 7));

// Whole seconds are written without a fraction, and any fraction is written with six digits. The
// cases span years 1400 to 9999 and the last microsecond of the range.
TEST(DbTime, WrittenFormRoundTrips) {
    struct Case {
        ptime t;
        const char* text;
    } cases[] = {
        {kBase, "2021-03-04 05:06:07"},
        {kBase + milliseconds(250), "2021-03-04 05:06:07.250000"},
        {kBase + microseconds(1), "2021-03-04 05:06:07.000001"},
        {ptime(boost::gregorian::date(1400, 1, 1)), "1400-01-01 00:00:00"},
        {ptime(boost::gregorian::date(9999, 12, 31), boost::posix_time::time_duration(23, 59, 59) + microseconds(999999)),
         "9999-12-31 23:59:59.999999"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToDbText(c.t), c.text);
        // Each text must read back to exactly the time it was written from.
        EXPECT_EQ(FromDbText(c.text), c.t) << c.text;
    }
}

// Reading accepts '/' and '.' as separators, unpadded fields and shorter fractions: ".25" is 250
// ms.
TEST(DbTime, OtherSeparatorsRead) {
    EXPECT_EQ(FromDbText("2021/03/04 05:06:07"), kBase);
    EXPECT_EQ(FromDbText("2021.3.4 5:6:7"), kBase);
    EXPECT_EQ(FromDbText("2021-03-04 05:06:07.25"), kBase + milliseconds(250));
}

// Infinite times have no text form and raise special_value.
TEST(DbTime, SpecialValuesAreRefused) {
    EXPECT_THROW(ToDbText(ptime(boost::posix_time::pos_infin)), tav::store::special_value);
    EXPECT_THROW(ToDbText(ptime(boost::posix_time::neg_infin)), tav::store::special_value);
}

// Each of these texts raises bad_time_text, and its message quotes the text. The list covers a
// date with no time, month 13, a year before 1400, February 30, no separators and an empty text.
TEST(DbTime, UnreadableTextsNameThemselves) {
    // The last two have a readable date, but their time of day carries them
    // past the ends of the date range.
    for (const char* text : {"2024-01-01", "abc", "2024-13-01 00:00:00", "1300-01-01 00:00:00",
                             "2021-02-30 00:00:00", "20240101", "", "9999-12-31 24:00:00",
                             "1400-01-01 -1:00:00"}) {
        try {
            FromDbText(text);
            ADD_FAILURE() << text << " was read";
        } catch (const tav::store::bad_time_text& e) {
            // The quotes around the text are checked as well, so the empty input still shows up as
            // "".
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + text + "\""), std::string::npos) << e.what();
        }
    }
}

}  // namespace
