// DoorXJL's work with the door's data on a real TAVDevice.db: event
// batches into door_record rows, the user synchronisation with the
// controller, and the door's open/close records.
#include <string>
#include <vector>

#include "door_fixture.h"
#include "support/settings_override.h"

namespace doortest {
namespace {

using door_xjl::Command;

class DoorEvents : public DoorTest {
protected:
    // Poll, "events pending", and the controller's count of `n`.
    void StartBatch(int n) {
        door_->RefreshStatus();
        ASSERT_EQ(door_->Feed({0x02}), 1);
        ASSERT_EQ(door_->Feed({0x26, 0x26, 0x06, 0x06, static_cast<unsigned char>(n >> 8),
                               static_cast<unsigned char>(n), 0x00}),
                  n == 0 ? 0 : 1);
    }
    std::vector<std::string> Records() const {
        return Column("SELECT action || '|' || \"desc\" || '|' || card_no || '|' || user_id || '|' || "
                      "ifnull(added_datetime,'') FROM door_record ORDER BY id");
    }
};

TEST_F(DoorEvents, GoldenBatchStoresTheCardEventWithItsUserAndCachesTheUser) {
    Exec("INSERT INTO \"user\" (id,card_no,username,full_name) VALUES (42,'0001234567','a','A')");
    Init();
    StartBatch(1);
    controller_->ClearCalls();
    EXPECT_EQ(door_->Feed({0xFA, 0xFA, 0xFA, 0x18, 0x03, 0x0A}), 1);
    EXPECT_EQ(Writes(), std::vector<std::string>{"26fa"});  // the date record is acknowledged
    controller_->ClearCalls();
    EXPECT_EQ(door_->Feed({0x00, 0x12, 0xD6, 0x87, 0x0E, 0x05}), 0);
    EXPECT_EQ(Records(), std::vector<std::string>{"正常打卡||0001234567|42|2024-03-10 14:05:00"});
    EXPECT_EQ(controller_->cache["cardno_0001234567"], std::string("\x2a\0\0\0", 4));
    // The last record closes the list and ends the exchange.
    EXPECT_EQ(Writes().front(), "26");
    EXPECT_EQ(CallsNamed("SaveCache cardno_0001234567 2a000000 60"), 1);
    EXPECT_EQ(CallsNamed("SendDeviceData"), 1);
    EXPECT_EQ(door_->step, TestDoor::kPollSent);
    EXPECT_TRUE(door_->cardUsers.empty());
}

TEST_F(DoorEvents, EventCodesDecideWhatIsStored) {
    Init();
    const struct {
        unsigned char code, byte1;
        const char* row;  // nullptr: nothing stored
    } cases[] = {
        {0x13, 0x00, "首卡常开||0000000001|0|2024-03-10 08:09:00"},
        {0x33, 0x00, "非注册卡打卡||0000000001|0|2024-03-10 08:09:00"},
        {0x73, 0x00, "黑卡打卡||0000000001|0|2024-03-10 08:09:00"},
        {0x14, 0x00, "未知情况14|||0|2024-03-10 08:09:00"},
        {0x91, 0xF0, "密码开门|||0|2024-03-10 08:09:00"},
        {0x92, 0xF2, "远程开门|门禁控制器事件||0|2024-03-10 08:09:00"},
        {0x92, 0x00, nullptr},
        {0xA5, 0x00, "未知情况A5|||0|2024-03-10 08:09:00"},
    };
    StartBatch(static_cast<int>(std::size(cases)));
    door_->Feed({0xFA, 0xFA, 0xFA, 0x18, 0x03, 0x0A});
    std::vector<std::string> want;
    for (const auto& c : cases) {
        door_->Feed({c.code, c.byte1, 0x00, 0x01, 8, 9});
        if (c.row) want.push_back(c.row);
    }
    EXPECT_EQ(Records(), want);
    EXPECT_EQ(door_->eventsLeft, 0);  // the unsaved record counted too
    EXPECT_EQ(door_->step, TestDoor::kPollSent);
}

TEST_F(DoorEvents, RecordsWithoutAPossibleTimeAreDroppedAndTheBatchGoesOn) {
    Init();
    StartBatch(7);
    // Before any date record: dropped, acknowledged.
    controller_->ClearCalls();
    EXPECT_EQ(door_->Feed({0x00, 0x00, 0x00, 0x05, 10, 0}), 1);
    EXPECT_EQ(Writes(), std::vector<std::string>{"26fa"});
    // Year byte 10 reads as 2017 at the earliest.
    door_->Feed({0xFA, 0xFA, 0xFA, 0x0A, 0x01, 0x02});
    door_->Feed({0x00, 0x00, 0x00, 0x05, 10, 0});
    // Hour 24, minute 60: dropped.
    door_->Feed({0x00, 0x00, 0x00, 0x05, 24, 0});
    door_->Feed({0x00, 0x00, 0x00, 0x05, 23, 60});
    // Month 13, day 0, day 32: dropped.
    door_->Feed({0xFA, 0xFA, 0xFA, 0x18, 13, 1});
    door_->Feed({0x00, 0x00, 0x00, 0x05, 1, 1});
    door_->Feed({0xFA, 0xFA, 0xFA, 0x18, 2, 30});  // 30 February
    door_->Feed({0x00, 0x00, 0x00, 0x05, 1, 1});
    door_->Feed({0xFA, 0xFA, 0xFA, 0x18, 12, 31});
    EXPECT_EQ(door_->Feed({0x00, 0x00, 0x00, 0x05, 23, 59}), 0);
    EXPECT_EQ(Records(), (std::vector<std::string>{"正常打卡||0000000005|0|2017-01-02 10:00:00",
                                                   "正常打卡||0000000005|0|2024-12-31 23:59:00"}));
}

TEST_F(DoorEvents, ARecordArrivingInPiecesIsTakenWhole) {
    Init();
    StartBatch(1);
    EXPECT_EQ(door_->Feed({0xFA, 0xFA}), 1);
    EXPECT_EQ(door_->Feed({0xFA, 0x18, 0x03, 0x0A, 0x00}), 1);  // date record, then a piece of the card record
    EXPECT_EQ(door_->recv_length_, 0u);  // the rest of that chunk went with the date record
}

TEST_F(DoorEvents, CardUsersAreLookedUpOncePerBatchAndTheCacheSparesTheDatabase) {
    Exec("INSERT INTO \"user\" (id,card_no,username,full_name) VALUES (42,'0000000007','a','A')");
    controller_->cache["cardno_0000000009"] = std::string("\x05\0\0\0", 4);
    Init();
    StartBatch(3);
    door_->Feed({0xFA, 0xFA, 0xFA, 0x18, 0x03, 0x0A});
    door_->Feed({0x00, 0x00, 0x00, 0x07, 1, 1});
    door_->Feed({0x00, 0x00, 0x00, 0x07, 1, 2});
    // Changing the database does not matter: the batch knows the card.
    Exec("UPDATE \"user\" SET id=43");
    door_->Feed({0x00, 0x00, 0x00, 0x09, 1, 3});
    EXPECT_EQ(CallsNamed("GetCacheValue cardno_0000000007"), 1);
    EXPECT_EQ(CallsNamed("SaveCache cardno_0000000007"), 1);
    EXPECT_EQ(CallsNamed("SaveCache cardno_0000000009"), 0);
    EXPECT_EQ(Column("SELECT user_id FROM door_record ORDER BY id"), (std::vector<std::string>{"42", "42", "5"}));
    // A card without a user is cached as 0.
    StartBatch(1);
    door_->Feed({0x00, 0x00, 0x00, 0x08, 1, 1});
    EXPECT_EQ(controller_->cache["cardno_0000000008"], std::string("\0\0\0\0", 4));
}

TEST_F(DoorEvents, AnUnrecognisedEventCountReplyTurnsToThePendingUsers) {
    AddUser(1, "0000000001", 10, "待下发");
    Init();
    door_->RefreshStatus();
    door_->Feed({0x02});
    controller_->ClearCalls();
    EXPECT_EQ(door_->Feed({0x15, 0x15, 0x15, 0x15, 0, 0, 0}), 1);
    EXPECT_EQ(Writes()[1], Frame(Command::AddLst));
    EXPECT_EQ(door_->step, TestDoor::kUserCommandSent);
}

// ---- users ----

class DoorUsers : public DoorTest {
protected:
    // A poll reply that runs the pending-user step (k = 1).
    int PendingStep() {
        door_->RefreshStatus();
        door_->Feed({0x00});  // k = 0: the clock
        door_->RefreshStatus();
        controller_->ClearCalls();
        return door_->Feed({0x00});
    }
    // The user count question (k = 12) answered with `count`.
    int UserCount(int count) {
        door_->pollCount = 12;
        door_->RefreshStatus();
        door_->Feed({0x00});
        controller_->ClearCalls();
        return door_->Feed({0x26, 0x26, 0x20, 0x00, static_cast<unsigned char>(count >> 8),
                            static_cast<unsigned char>(count), 0x00});
    }
    static Bytes Entry(uint32_t card) {
        Bytes e(33, 0);
        e[1] = card >> 24;
        e[2] = card >> 16;
        e[3] = card >> 8;
        e[4] = card;
        return e;
    }
    std::string Status(int id) const {
        return Text("SELECT status || '|' || ifnull(down_datetime,'') FROM door_user WHERE id=" + std::to_string(id));
    }
    // The cards of the ADDLST and DELLST commands since the last clear.
    std::vector<std::string> Commands() const {
        std::vector<std::string> out;
        const auto w = Writes();
        for (std::size_t i = 0; i + 2 < w.size(); ++i) {
            if (w[i + 1] == Frame(Command::AddLst)) out.push_back("add " + w[i + 2].substr(2, 8));
            if (w[i + 1] == Frame(Command::DelLst)) out.push_back("del " + w[i + 2].substr(0, 8));
        }
        return out;
    }
    const Bytes ack_{0x26, 0x26, 0x26};
};

TEST_F(DoorUsers, PendingUsersArePushedAndMarkedOrDeletedAndErased) {
    AddUser(1, "0000000001", 10, "待下发");
    AddUser(2, "0000000002", 11, "待删除");
    AddUser(3, "0000000003", 12, "已下发");
    AddUser(4, "", 13, "待下发");             // no card
    AddUser(5, "0000000005", 14, "待下发", 0);  // not synchronised
    Init();
    EXPECT_EQ(PendingStep(), 1);
    EXPECT_EQ(Commands(), std::vector<std::string>{"add 00000001"});
    controller_->ClearCalls();
    EXPECT_EQ(door_->Feed(ack_), 1);
    EXPECT_EQ(Status(10), "已下发|2024-03-10 14:05:09");
    EXPECT_EQ(Commands(), std::vector<std::string>{"del 00000002"});
    EXPECT_EQ(door_->Feed({0x26, 0x26}), 1);  // waits for its third byte
    EXPECT_EQ(door_->Feed({0x26}), 0);
    EXPECT_EQ(Text("SELECT count(*) FROM door_user WHERE id=11"), "0");
    EXPECT_EQ(Column("SELECT id FROM door_user ORDER BY id"), (std::vector<std::string>{"10", "12", "13", "14"}));
    // Nothing waits any more: the pending-user step ends the exchange.
    EXPECT_EQ(PendingStep(), 0);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(DoorUsers, ARefusedCommandEndsTheExchangeAndLeavesTheRow) {
    AddUser(1, "0000000001", 10, "待下发");
    AddUser(2, "0000000002", 11, "待删除");
    Init();
    for (const Bytes& refusal : {Bytes{0x15}, Bytes{0x26, 0x15, 0x00}}) {
        ASSERT_EQ(PendingStep(), 1);
        EXPECT_EQ(door_->Feed(refusal), 0);
        EXPECT_FALSE(door_->IsProcessing());
        EXPECT_EQ(CallsNamed("SendDeviceData"), 1);
        EXPECT_EQ(Status(10), "待下发|");
    }
    // A deletion refused: the row stays.
    Exec("DELETE FROM door_user WHERE id=10");
    ASSERT_EQ(PendingStep(), 1);
    EXPECT_EQ(Commands(), std::vector<std::string>{"del 00000002"});
    EXPECT_EQ(door_->Feed({0x15}), 0);
    EXPECT_EQ(Status(11), "待删除|");
}

TEST_F(DoorUsers, ARowChangedMeanwhileIsNeitherMarkedNorErased) {
    AddUser(1, "0000000001", 10, "待下发");
    AddUser(2, "0000000002", 11, "待删除");
    Init();
    ASSERT_EQ(PendingStep(), 1);
    // Another program changes both rows while the commands are under way.
    Exec("UPDATE door_user SET status='待删除' WHERE id=10");
    EXPECT_EQ(door_->Feed(ack_), 1);
    Exec("UPDATE door_user SET status='待下发' WHERE id=11");
    EXPECT_EQ(door_->Feed(ack_), 0);
    EXPECT_EQ(Status(10), "待删除|");
    EXPECT_EQ(Status(11), "待下发|");
}

TEST_F(DoorUsers, ACardThatIsNoNumberIsSkippedNeverSentAsZero) {
    AddUser(1, "12AB", 10, "待下发");
    AddUser(2, "99999999999", 11, "待删除");
    AddUser(3, "-5", 12, "待下发");
    AddUser(4, "0000000004", 13, "待下发");
    Init();
    EXPECT_EQ(PendingStep(), 1);
    EXPECT_EQ(Commands(), std::vector<std::string>{"add 00000004"});
    EXPECT_EQ(door_->Feed(ack_), 0);
    EXPECT_EQ(Column("SELECT status FROM door_user ORDER BY id"),
              (std::vector<std::string>{"待下发", "待删除", "待下发", "已下发"}));
    // Only unusable rows left: nothing goes out, the exchange ends.
    EXPECT_EQ(PendingStep(), 0);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(DoorUsers, AnExpiryPastTheDateRangeLeavesOnlyThatUserOut) {
    // Times whose time of day carries them past either end of the date
    // range do not read: each row is left out with the store's message and
    // the good user still goes.
    tavtest::SettingOverrides settings;
    settings.Set(log_database, 1);
    AddUser(1, "0000000001", 10, "待下发", 1, "9999-12-31 24:00:00");
    AddUser(2, "0000000002", 11, "待下发", 1, "1400-01-01 -1:00:00");
    AddUser(3, "0000000003", 12, "待下发");
    Init();
    testing::internal::CaptureStdout();
    const int sent = PendingStep();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(Commands(), std::vector<std::string>{"add 00000003"});
    EXPECT_EQ(out,
              "GetDoorUser: row left out: row 10 of \"door_user_view\", column \"expire_date\": unreadable time "
              "\"9999-12-31 24:00:00\": outside 1400-01-01 to 9999-12-31\n"
              "GetDoorUser: row left out: row 11 of \"door_user_view\", column \"expire_date\": unreadable time "
              "\"1400-01-01 -1:00:00\": outside 1400-01-01 to 9999-12-31\n");
    EXPECT_EQ(door_->Feed(ack_), 0);
    EXPECT_EQ(Status(12), "已下发|2024-03-10 14:05:09");
    EXPECT_EQ(Status(10), "待下发|");
}

TEST_F(DoorUsers, UnknownCardsOnTheControllerAreDeletedAndMissingUsersPushedLater) {
    AddUser(1, "0000000001", 10, "已下发");
    AddUser(2, "2", 11, "已下发");  // stored without its zeros: still the controller's card 2
    AddUser(3, "0000000003", 12, "已下发");
    AddUser(4, "0000000004", 13, "已下发");
    Init();
    EXPECT_EQ(UserCount(3), 1);  // three on the controller, four marked sent: read the list
    EXPECT_EQ(door_->step, TestDoor::kUserEntries);
    EXPECT_EQ(Writes(), std::vector<std::string>{"26fa"});
    EXPECT_EQ(door_->Feed(Entry(1)), 1);
    EXPECT_EQ(door_->Feed(Entry(2)), 1);
    controller_->ClearCalls();
    EXPECT_EQ(door_->Feed(Entry(77)), 1);
    // The list is closed, the stranger deleted first.
    EXPECT_EQ(Writes().front(), "26");
    EXPECT_EQ(Commands(), std::vector<std::string>{"del 0000004d"});
    EXPECT_EQ(door_->Feed(ack_), 0);  // the last deletion ends the exchange
    EXPECT_EQ(door_->sendQueue.size(), 2u);  // users 3 and 4 wait for a later exchange
    EXPECT_EQ(Column("SELECT count(*) FROM door_user"), std::vector<std::string>{"4"});

    // Same count as the users marked sent: nothing to compare, the pending
    // users are next.
    AddUser(5, "0000000005", 14, "待下发");
    EXPECT_EQ(UserCount(4), 1);
    EXPECT_EQ(Commands(), std::vector<std::string>{"add 00000005"});
}

TEST_F(DoorUsers, ADeletionLeftUnansweredIsNotAnsweredByTheNextRoundsAcknowledgement) {
    // The list comparison finds a stranger (77) and deletes it; that DELLST
    // gets no acknowledgement. In the next round the pending user's ADDLST
    // is acknowledged: the answer is the ADDLST's, so the user is marked.
    const struct {
        const char* how;
        void (*end)(TestDoor&);
    } cases[] = {
        {"the controller said nothing", [](TestDoor&) {}},
        {"the turn stalled and the device was reset", [](TestDoor& d) { d.Reset(); }},
        {"the controller refused", [](TestDoor& d) { d.Feed({0x15}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Exec("DELETE FROM door_user");
        AddUser(1, "0000000001", 10, "已下发");
        AddUser(2, "0000000002", 11, "待下发");
        door_ = std::make_shared<TestDoor>();
        door_->SetDatabase(db_.get());
        Init();
        ASSERT_EQ(UserCount(2), 1);
        ASSERT_EQ(door_->Feed(Entry(1)), 1);
        controller_->ClearCalls();
        ASSERT_EQ(door_->Feed(Entry(77)), 1);
        ASSERT_EQ(Commands(), std::vector<std::string>{"del 0000004d"});
        c.end(*door_);

        door_->RefreshStatus();
        controller_->ClearCalls();
        EXPECT_EQ(door_->Feed({0x00}), 1);  // k = 13: the pending-user step
        EXPECT_EQ(Commands(), std::vector<std::string>{"add 00000002"});
        EXPECT_EQ(door_->Feed(ack_), 0);
        EXPECT_EQ(Status(11), "已下发|2024-03-10 14:05:09");
    }
}

TEST_F(DoorUsers, AControllerWithoutUsersGetsEveryUserAgain) {
    AddUser(1, "0000000001", 10, "已下发");
    AddUser(2, "0000000002", 11, "已下发");
    AddUser(3, "0000000003", 12, "待下发");
    AddUser(4, "0000000004", 13, "待删除");
    Init();
    // The unit believes two users are on the controller, which says none.
    EXPECT_EQ(UserCount(0), 1);
    EXPECT_EQ(door_->lastSentUsers, 2);
    EXPECT_EQ(Commands(), std::vector<std::string>{"add 00000001"});
    EXPECT_EQ(door_->Feed(ack_), 1);
    EXPECT_EQ(door_->Feed(ack_), 1);
    EXPECT_EQ(door_->Feed(ack_), 0);
    EXPECT_EQ(Status(10), "已下发|");  // already marked: unchanged
    EXPECT_EQ(Status(12), "已下发|2024-03-10 14:05:09");
    EXPECT_EQ(Status(13), "待删除|");  // deletions wait for the pending-user step

    // Nobody marked sent and the controller still empty: pushed again too.
    Exec("UPDATE door_user SET status='待下发'");
    Exec("DELETE FROM door_user WHERE id=13");
    door_->lastSentUsers = 0;
    EXPECT_EQ(UserCount(0), 1);
    EXPECT_EQ(Commands(), std::vector<std::string>{"add 00000001"});
}

TEST_F(DoorUsers, SameCountAsMarkedSentEndsTheComparison) {
    AddUser(1, "0000000001", 10, "已下发");
    Init();
    EXPECT_EQ(UserCount(1), 0);
    EXPECT_EQ(door_->lastSentUsers, 1);
    EXPECT_TRUE(Commands().empty());
}

// ---- door open/close ----

class DoorRecords : public DoorTest {
protected:
    std::vector<std::string> DoorRows() const {
        return Column("SELECT \"desc\" || '|' || added_datetime || '|' || user_id || '|' || card_no FROM door_record "
                      "WHERE action='开关门记录' ORDER BY id");
    }
};

TEST_F(DoorRecords, OnDiChangeRecordsTransitionsChecksTheThresholdAndCachesTheState) {
    Init();
    controller_->di_value = true;
    door_->OnDiChange();
    door_->OnDiChange();
    EXPECT_EQ(DoorRows(), std::vector<std::string>{"开启|2024-03-10 14:05:09|0|"});
    EXPECT_TRUE(db_->GetDoorOpenStatus(kDataId));
    EXPECT_EQ(CallsNamed("ReadDi 1"), 2);  // diId 1 is the board's DI 1
    EXPECT_EQ(CallsNamed("DoBatchCheckThreshold 77 [door_open_status|开门状态|1|1]"), 2);
    EXPECT_EQ(CallsNamed("Post"), 2);
    EXPECT_EQ(controller_->cache["77:door_status"].size(), 13u);
    EXPECT_EQ(tavtest::HexOf(controller_->cache["77:door_status"].data(), 6), "4d00000001ff");
    controller_->ClearCalls();
    controller_->di_value = false;
    door_->now += boost::posix_time::seconds(3);
    door_->OnDiChange();
    EXPECT_EQ(DoorRows(), (std::vector<std::string>{"开启|2024-03-10 14:05:09|0|", "关闭|2024-03-10 14:05:12|0|"}));
    EXPECT_FALSE(db_->GetDoorOpenStatus(kDataId));
    EXPECT_EQ(CallsNamed("DoBatchCheckThreshold 77 [door_open_status|开门状态|0|1]"), 1);
    EXPECT_EQ(CallsNamed("SaveCache 77:door_status"), 1);
    EXPECT_EQ(controller_->LastCall().substr(controller_->LastCall().size() - 2), " 0");  // lifetime 0
}

TEST_F(DoorRecords, RefreshStatusRecordsTransitionsToo) {
    Init();
    controller_->di_value = true;
    door_->RefreshStatus();
    EXPECT_EQ(door_->stateRecord[4], 1);
    EXPECT_EQ(door_->stateRecord[5], 0);
    door_->RefreshStatus();
    controller_->di_value = false;
    door_->RefreshStatus();
    EXPECT_EQ(DoorRows().size(), 2u);
    // A new device takes the last state from the database: no second "关闭".
    door_ = std::make_shared<TestDoor>();
    door_->SetDatabase(db_.get());
    Init();
    door_->RefreshStatus();
    EXPECT_EQ(DoorRows().size(), 2u);
}

TEST_F(DoorRecords, WithoutADoorContactNothingIsReadOrRecorded) {
    Init(R"({"doorId":5})");
    controller_->di_value = true;
    door_->OnDiChange();
    door_->RefreshStatus();
    EXPECT_EQ(CallsNamed("ReadDi"), 0);
    EXPECT_TRUE(DoorRows().empty());
}

TEST_F(DoorRecords, ThresholdTaskKeepsTheDeviceAliveUntilItRuns) {
    Init();
    controller_->di_value = true;
    controller_->run_posted_work = false;
    door_->OnDiChange();
    EXPECT_EQ(CallsNamed("Post"), 1);
    EXPECT_EQ(CallsNamed("DoBatchCheckThreshold"), 0);
    // The owner lets go before the task runs: the task still has the device.
    const std::weak_ptr<TestDoor> device = door_;
    door_.reset();
    auto work = controller_->TakePostedWork();
    ASSERT_EQ(work.size(), 1u);
    EXPECT_FALSE(device.expired());
    work.front()();
    EXPECT_EQ(CallsNamed("DoBatchCheckThreshold 77 [door_open_status|开门状态|1|1]"), 1);
    // Once the task is gone, so is the device.
    work.clear();
    EXPECT_TRUE(device.expired());

    // A device nobody owns drops its batch rather than throwing.
    DoorXJL loose;
    loose.SetDatabase(db_.get());
    Json::Value settings;
    settings["appSetting"]["diId"] = 1;
    loose.Init(controller_, 78, settings);
    EXPECT_NO_THROW(loose.OnDiChange());
    EXPECT_TRUE(controller_->TakePostedWork().empty());
}

}  // namespace
}  // namespace doortest
