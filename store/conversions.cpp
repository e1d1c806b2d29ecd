/*
 * Converts member values to SQLite parameters and back, one BindValue and LoadValue overload per
 * member type. Integers go in widened to 64 bits, strings and times as text, and the fixed-size
 * byte array as a blob. Loading keeps only the low bits of integers and turns NULL into an empty
 * value.
 */
#include "store/conversions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include "store/datetime.h"

namespace tav::store {

void BindValue(SQLite::Statement& s, int index, unsigned int v) {
    s.bind(index, static_cast<int64_t>(v));  // zero-extended: ids above 2^31 stay positive
}

void BindValue(SQLite::Statement& s, int index, int v) { s.bind(index, static_cast<int64_t>(v)); }

void BindValue(SQLite::Statement& s, int index, bool v) { s.bind(index, static_cast<int64_t>(v ? 1 : 0)); }

void BindValue(SQLite::Statement& s, int index, signed char v) {
    s.bind(index, static_cast<int64_t>(v));
}

void BindValue(SQLite::Statement& s, int index, const std::string& v) {
    s.bind(index, v);  // bound with its length: embedded NULs and any length are kept
}

void BindValue(SQLite::Statement& s, int index, const unsigned char (&v)[kOriginalDataSize]) {
    s.bind(index, static_cast<const void*>(v), static_cast<int>(kOriginalDataSize));
}

void BindValue(SQLite::Statement& s, int index, const boost::posix_time::ptime& v) {
    // An unset time is stored as NULL, so the load below gives back a default ptime, which is
    // again not_a_date_time.
    if (v.is_not_a_date_time()) {
        s.bind(index);  // NULL
        return;
    }
    s.bind(index, ToDbText(v));
}

void BindValue(SQLite::Statement& s, int index, const nullable_ptime& v) {
    if (!v) {
        s.bind(index);
        return;
    }
    BindValue(s, index, *v);
}

void LoadValue(const SQLite::Column& c, unsigned int& out) {
    // Only the low 32 bits survive: a stored -1 reads as 4294967295, and 4294967296 reads as 0.
    out = static_cast<unsigned int>(static_cast<uint64_t>(c.getInt64()) & 0xFFFFFFFFu);
}

void LoadValue(const SQLite::Column& c, int& out) {
    // Read through uint32_t, so 4294967295 comes back as -1, matching what the int bind wrote.
    out = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(c.getInt64()) & 0xFFFFFFFFu));
}

void LoadValue(const SQLite::Column& c, bool& out) { out = c.getInt64() != 0; }

void LoadValue(const SQLite::Column& c, signed char& out) {
    // Only the low byte is kept: on two's complement, 200 reads as -56.
    out = static_cast<signed char>(static_cast<uint8_t>(c.getInt64() & 0xFF));
}

void LoadValue(const SQLite::Column& c, std::string& out) {
    // NULL and "" both load as "", so a caller cannot tell them apart.
    if (c.isNull()) {
        out.clear();
        return;
    }
    out = c.getString();
}

void LoadValue(const SQLite::Column& c, unsigned char (&out)[kOriginalDataSize]) {
    // A shorter blob (or NULL) leaves the rest zero: a loaded row never
    // shows bytes of an earlier object.
    std::memset(out, 0, kOriginalDataSize);
    if (c.isNull()) return;
    const void* data = c.getBlob();
    // A longer blob is cut at kOriginalDataSize bytes.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(c.getBytes()), kOriginalDataSize);
    if (data && n) std::memcpy(out, data, n);
}

void LoadValue(const SQLite::Column& c, boost::posix_time::ptime& out) {
    if (c.isNull()) {
        out = boost::posix_time::ptime();
        return;
    }
    out = FromDbText(c.getString());
}

void LoadValue(const SQLite::Column& c, nullable_ptime& out) {
    if (c.isNull()) {
        out = boost::none;
        return;
    }
    // A non-NULL column always yields a set optional, even for a text that FromDbText reads as
    // not_a_date_time.
    out = FromDbText(c.getString());
}

}  // namespace tav::store
