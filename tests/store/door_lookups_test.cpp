// The door controller's lookups: its door users by status, the last
// open/close record of a door, and the user of a card.
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "temp_database.h"

namespace {

// Lookups run through a DatabaseHelper on a fresh temporary database that the test fills with raw
// SQL.
class DoorLookups : public TempDatabase {
protected:
    // Collects the ids that GetDoorUser returns for one door (data id 5 by default) and a status
    // list, in the order it returns them.
    std::vector<unsigned> Ids(const std::vector<std::string>& statuses, unsigned data_id = 5) {
        std::vector<unsigned> ids;
        for (const auto& row : db_.GetDoorUser(data_id, statuses)) ids.push_back(row->id);
        return ids;
    }
    DatabaseHelper db_{Options()};
};

TEST_F(DoorLookups, GetDoorUserKeepsOnlySynchronisedCardsOfTheDoorInTheStates) {
    // The user columns are id, card_no, username and full_name. User 2's card number is empty.
    Exec("INSERT INTO \"user\" VALUES (1,'0000000001','a','A'),(2,'','b','B'),(3,'0000000003','c','C')");
    // Rows 13 to 17 are each left out for a single reason. Row 17 shows that only card_control 1
    // counts, not just any non-zero value.
    Exec("INSERT INTO door_user (id,data_id,user_id,status,expire_date,card_control) VALUES"
         " (10,5,1,'待下发','2030-01-02 03:04:05',1),"
         " (11,5,1,'待删除',NULL,1),"
         " (12,5,1,'已下发',NULL,1),"
         " (13,5,2,'待下发',NULL,1),"   // empty card
         " (14,5,3,'待下发',NULL,0),"   // not synchronised
         " (15,5,9,'待下发',NULL,1),"   // no user row
         " (16,6,1,'待下发',NULL,1),"   // another door
         " (17,5,3,'待下发',NULL,2)");
    // Only rows 10 and 11 pass every filter: door 5, card_control 1, a user row with a non-empty
    // card, and a status in the list.
    EXPECT_EQ(Ids({"待下发", "待删除"}), (std::vector<unsigned>{10, 11}));
    EXPECT_EQ(Ids({"已下发"}), (std::vector<unsigned>{12}));
    // An empty status list matches no row.
    EXPECT_EQ(Ids({}), (std::vector<unsigned>{}));
    // Door 6 has only row 16, which passes the other filters.
    EXPECT_EQ(Ids({"待下发"}, 6), (std::vector<unsigned>{16}));
    // Each returned row carries the card number from the user row joined to it.
    const auto rows = db_.GetDoorUser(5, {"待下发"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->user_id, 1);
    EXPECT_EQ(rows[0]->card_no, "0000000001");
    EXPECT_EQ(rows[0]->status, "待下发");
    EXPECT_EQ(rows[0]->expire_date, boost::posix_time::time_from_string("2030-01-02 03:04:05"));
}

// Rows whose expire_date cannot be read (year 1300, text that is not a date, month 13) are left
// out. The readable row is still returned.
TEST_F(DoorLookups, GetDoorUserLeavesOutRowsWhoseDateDoesNotRead) {
    Exec("INSERT INTO \"user\" VALUES (1,'0000000001','a','A')");
    Exec("INSERT INTO door_user (id,data_id,user_id,status,expire_date,card_control) VALUES"
         " (10,5,1,'待下发','1300-01-01 00:00:00',1), (11,5,1,'待下发','no date',1),"
         " (12,5,1,'待下发','2030-13-01 00:00:00',1), (13,5,1,'待下发','2030-01-01 00:00:00',1)");
    EXPECT_EQ(Ids({"待下发"}), (std::vector<unsigned>{13}));
}

TEST_F(DoorLookups, GetDoorOpenStatusFollowsTheNewestOpenCloseRecordOfTheDoor) {
    // A door with no records counts as closed.
    EXPECT_FALSE(db_.GetDoorOpenStatus(5));
    // Stores a record through the helper. The ASSERT only leaves the lambda, so the rest of the
    // test still runs.
    const auto add = [&](unsigned data_id, const std::string& action, const std::string& desc) {
        door_record r;
        r.data_id = data_id;
        r.action = action;
        r.desc = desc;
        ASSERT_NE(db_.SaveObject(r), 0u);
    };
    add(5, "开关门记录", "开启");
    EXPECT_TRUE(db_.GetDoorOpenStatus(5));
    add(5, "开关门记录", "关闭");
    EXPECT_FALSE(db_.GetDoorOpenStatus(5));
    add(5, "开关门记录", "开启");
    // The newest record for door 5 that carries the open/close action is still the open one. The
    // later record with a different action is ignored.
    add(5, "正常打卡", "关闭");  // other actions do not count
    add(6, "开关门记录", "关闭");  // nor other doors
    EXPECT_TRUE(db_.GetDoorOpenStatus(5));
    // The newest record's description has a trailing space, so it does not equal the open text and
    // the door counts as closed.
    add(5, "开关门记录", "开启 ");  // exactly "开启" only
    EXPECT_FALSE(db_.GetDoorOpenStatus(5));
}

// Cards are matched exactly as stored: dropping the leading zeros matches nothing, and so does an
// empty card.
TEST_F(DoorLookups, GetUserByAccessId) {
    Exec("INSERT INTO \"user\" VALUES (7,'0001234567','a','A'),(8,'0000000008','b','B')");
    const auto user = db_.GetUserByAccessId("0001234567");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->id, 7u);
    EXPECT_FALSE(db_.GetUserByAccessId("1234567"));
    EXPECT_FALSE(db_.GetUserByAccessId(""));
}

TEST_F(DoorLookups, ADatabaseErrorGivesTheEmptyAnswer) {
    // With the tables and the view dropped, each lookup's query fails.
    Exec("DROP VIEW IF EXISTS door_user_view; DROP TABLE door_user; DROP TABLE door_record; DROP TABLE \"user\"");
    EXPECT_TRUE(db_.GetDoorUser(5, {"待下发"}).empty());
    EXPECT_FALSE(db_.GetDoorOpenStatus(5));
    EXPECT_FALSE(db_.GetUserByAccessId("0000000001"));
}

}  // namespace
