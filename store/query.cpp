/*
 * Builds the tail of a SQL statement: a Cond pairs its text with the values for its placeholders,
 * and Text and Values emit the clauses and those values in the same order.
 */
#include "store/query.h"

namespace tav::store {

Cond operator&&(Cond a, Cond b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    Cond c;
    c.sql = "(" + a.sql + ") AND (" + b.sql + ")";
    // The values of a come first, matching placeholder order.
    c.values = std::move(a.values);
    c.values.insert(c.values.end(), std::make_move_iterator(b.values.begin()),
                    std::make_move_iterator(b.values.end()));
    return c;
}

Cond operator!(Cond c) {
    if (c.empty()) return c;
    c.sql = "NOT (" + c.sql + ")";
    return c;
}

std::string Query::Text() const {
    std::string text;
    if (!where_.empty()) text += " WHERE " + where_.sql;
    if (!order_.empty()) text += " ORDER BY " + order_;
    if (limited_) text += " LIMIT ? OFFSET ?";
    return text;
}

std::vector<Value> Query::Values() const {
    std::vector<Value> values = where_.values;
    if (limited_) {
        // Count before offset, as in LIMIT ? OFFSET ?.
        values.emplace_back(count_);
        values.emplace_back(offset_);
    }
    return values;
}

}  // namespace tav::store
