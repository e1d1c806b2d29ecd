// Query conditions built from typed columns.
//
// A column is named through its member (`ColumnOf(&config::key)`), so a
// condition can only name a column that exists, rendered with both names
// quoted as "config"."key". Values never enter the SQL text: each becomes a
// "?" and is bound with its member's conversion, LIMIT and OFFSET included.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "store/datetime.h"
#include "store/mapping.h"

namespace tav::store {

// A bound parameter: NULL, an integer or a text.
using Value = std::variant<std::monostate, int64_t, std::string>;

inline Value ToValue(unsigned int v) { return static_cast<int64_t>(v); }
inline Value ToValue(int v) { return static_cast<int64_t>(v); }
inline Value ToValue(bool v) { return static_cast<int64_t>(v ? 1 : 0); }
inline Value ToValue(signed char v) { return static_cast<int64_t>(v); }
inline Value ToValue(const std::string& v) { return v; }
inline Value ToValue(const boost::posix_time::ptime& v) {
    if (v.is_not_a_date_time()) return std::monostate();
    return ToDbText(v);
}

// A condition: SQL text with "?" placeholders and their values in order.
// An empty text is no condition at all.
struct Cond {
    std::string sql;
    std::vector<Value> values;
    bool empty() const { return sql.empty(); }
};

Cond operator&&(Cond a, Cond b);
Cond operator!(Cond c);

// A query column of member type M.
template <class M>
class Column {
public:
    explicit Column(std::string rendered) : rendered_(std::move(rendered)) {}
    const std::string& sql() const { return rendered_; }

    Cond operator==(const M& v) const { return Compare("=", v); }
    Cond operator!=(const M& v) const { return Compare("!=", v); }

    // One parameter per element; an empty list matches no row (and its
    // negation every row).
    Cond in(const std::vector<M>& values) const {
        Cond c;
        c.sql = rendered_ + " IN (";
        for (std::size_t i = 0; i < values.size(); ++i) {
            c.sql += i ? ", ?" : "?";
            c.values.push_back(ToValue(values[i]));
        }
        c.sql += ")";
        return c;
    }

private:
    Cond Compare(const char* op, const M& v) const {
        Cond c;
        c.sql = rendered_ + op + "?";
        c.values.push_back(ToValue(v));
        return c;
    }
    std::string rendered_;
};

// The query column of member `ptr` of a persistent class.
template <class C, class M>
Column<M> ColumnOf(M C::*ptr) {
    static_assert(!Mapping<C>::is_view, "conditions name the columns of the underlying tables");
    const char* name = nullptr;
    ForEachMember<C>([&](const auto& m) {
        using MemberType = typename std::decay_t<decltype(m)>::member_type;
        if constexpr (std::is_same_v<MemberType, M>) {
            if (m.ptr == ptr) name = m.name;
        }
    });
    if (!name) throw std::logic_error("member is not mapped");
    return Column<M>(std::string("\"") + Mapping<C>::table + "\".\"" + name + "\"");
}

// A whole query: an optional condition, an optional order and an optional
// limit. A query without condition gets no WHERE, whatever follows.
class Query {
public:
    Query() = default;
    Query(Cond where) : where_(std::move(where)) {}  // NOLINT: a condition is a query

    template <class M>
    Query& OrderBy(const Column<M>& column, bool descending = false) {
        order_ = column.sql() + (descending ? " DESC" : " ASC");
        return *this;
    }
    // SQLite semantics: a negative offset counts as 0, a negative count
    // means no limit.
    Query& Limit(int64_t offset, int64_t count) {
        limited_ = true;
        offset_ = offset;
        count_ = count;
        return *this;
    }

    // The text after the statement's FROM part, starting with a blank (or
    // empty), and the values to bind in order.
    std::string Text() const;
    std::vector<Value> Values() const;

private:
    Cond where_;
    std::string order_;
    bool limited_ = false;
    int64_t offset_ = 0;
    int64_t count_ = -1;
};

}  // namespace tav::store
