// How conditions, order and limit render, and what they bind.
#include <gtest/gtest.h>

#include "store/query.h"

namespace {

using tav::store::ColumnOf;
using tav::store::Query;
using tav::store::Value;

TEST(QueryText, EmptyOrderAndLimit) {
    // A query with no condition, order or limit renders as an empty string.
    EXPECT_EQ(Query().Text(), "");
    EXPECT_TRUE(Query().Values().empty());

    // An order alone gets no WHERE.
    EXPECT_EQ(Query().OrderBy(ColumnOf(&config::id)).Text(), " ORDER BY \"config\".\"id\" ASC");
    // The second argument of Limit binds to LIMIT and the first to OFFSET, so Limit(5, 10) binds
    // 10 and then 5.
    const Query paged = Query().OrderBy(ColumnOf(&alert::id), true).Limit(5, 10);
    EXPECT_EQ(paged.Text(), " ORDER BY \"alert\".\"id\" DESC LIMIT ? OFFSET ?");
    EXPECT_EQ(paged.Values(), (std::vector<Value>{int64_t(10), int64_t(5)}));
}

TEST(QueryText, ConditionsBindEveryValue) {
    // The unsigned 4294967295u binds as the int64_t 4294967295, not as -1, and the quote in "s'1"
    // is bound as a value rather than escaped into the text.
    const Query q = ColumnOf(&alert::data_id) == 4294967295u && ColumnOf(&alert::signal_id) != std::string("s'1");
    EXPECT_EQ(q.Text(), " WHERE (\"alert\".\"data_id\"=?) AND (\"alert\".\"signal_id\"!=?)");
    EXPECT_EQ(q.Values(), (std::vector<Value>{int64_t(4294967295), std::string("s'1")}));

    // NOT wraps the whole IN in parentheses, and each of the three values gets its own
    // placeholder.
    const Query in = !ColumnOf(&device::data_id).in({1u, 2u, 3u});
    EXPECT_EQ(in.Text(), " WHERE NOT (\"device\".\"data_id\" IN (?, ?, ?))");
    EXPECT_EQ(in.Values().size(), 3u);
    // An empty list still renders "IN ()" and binds nothing.
    EXPECT_EQ(Query(ColumnOf(&device::data_id).in({})).Text(), " WHERE \"device\".\"data_id\" IN ()");

    // Members of a renamed table render with the table's name.
    EXPECT_EQ(Query(ColumnOf(&jg_user::card_no) == std::string("1")).Text(), " WHERE \"user\".\"card_no\"=?");
    EXPECT_EQ(Query(ColumnOf(&door_user::card_control) == 1).Values(), (std::vector<Value>{int64_t(1)}));
}

TEST(QueryText, ConditionThenOrder) {
    Query q(ColumnOf(&door_record::action) == std::string("开关门记录"));
    // Limit(0, 1) renders LIMIT 1 OFFSET 0.
    q.OrderBy(ColumnOf(&door_record::id), true).Limit(0, 1);
    EXPECT_EQ(q.Text(), " WHERE \"door_record\".\"action\"=? ORDER BY \"door_record\".\"id\" DESC LIMIT ? OFFSET ?");
    // The condition's value binds first, then the limit, then the offset.
    EXPECT_EQ(q.Values().size(), 3u);
}

}  // namespace
