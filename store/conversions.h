// Conversions between member types and SQLite values.
//
// Integers, flags and small integers are bound as 64-bit integers, strings
// and times as text, the history bytes as a blob. Loading is lenient the way
// the database is: NULL gives 0, "", false, zero bytes, not_a_date_time or
// an empty optional; integers keep their low bits.
#pragma once

#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>

#include "store/persistent.h"

namespace SQLite {
class Statement;
class Column;
}  // namespace SQLite

namespace tav::store {

// Bind `v` to parameter `index` (1-based). A time holding +/-infinity
// throws special_value before anything runs.
void BindValue(SQLite::Statement& s, int index, unsigned int v);
void BindValue(SQLite::Statement& s, int index, int v);
void BindValue(SQLite::Statement& s, int index, bool v);
void BindValue(SQLite::Statement& s, int index, signed char v);
void BindValue(SQLite::Statement& s, int index, const std::string& v);
void BindValue(SQLite::Statement& s, int index, const unsigned char (&v)[kOriginalDataSize]);
void BindValue(SQLite::Statement& s, int index, const boost::posix_time::ptime& v);
void BindValue(SQLite::Statement& s, int index, const nullable_ptime& v);

// Set `out` from column `c` of the current row. A time text that does not
// read throws bad_time_text.
void LoadValue(const SQLite::Column& c, unsigned int& out);
void LoadValue(const SQLite::Column& c, int& out);
void LoadValue(const SQLite::Column& c, bool& out);
void LoadValue(const SQLite::Column& c, signed char& out);
void LoadValue(const SQLite::Column& c, std::string& out);
void LoadValue(const SQLite::Column& c, unsigned char (&out)[kOriginalDataSize]);
void LoadValue(const SQLite::Column& c, boost::posix_time::ptime& out);
void LoadValue(const SQLite::Column& c, nullable_ptime& out);

}  // namespace tav::store
