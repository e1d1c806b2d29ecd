// The door controller inside the driver manager: made by the "doorxjl"
// plug-in, filed among the door controllers, polling a simulated controller
// on a pseudo-terminal through the real serial ports, storing in a real
// TAVDevice.db and caching in a real memcached.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <json/json.h>

#include "settings/settings.h"
#include "devices/DoorXJL.h"
#include "serial/dev_manager.h"
#include "serial/sp_data_sink.h"
#include "support/door_xjl_sim.h"
#include "support/driver_fake_inputs.h"
#include "support/driver_fixture.h"
#include "support/hal_pty_board.h"
#include "support/serial_pty.h"

namespace {

using namespace std::chrono_literals;
using Counts = tavtest::DoorXjlSim::Counts;
using Probe = DriverManagerProbe;

constexpr unsigned kDoor = 900;

class DoorDriverTest : public drivertest::DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        tavtest::PtyPair& line = lines_.Add(0, "/dev/ttyDOOR0");
        lines_.Describe(board_);
        board_.SetDI(0, '0');
        gHAL = &board_;
        gDevManager = new DevManager(sample_, gHAL);
        sim_ = std::make_unique<tavtest::DoorXjlSim>(line.MasterFd(), 5);
        tavtest::CopyFile(std::string(TAV_BINARY_DIR) + "/SPPlugins/doorxjl.so",
                          PluginRoot() + "/SPPlugins/doorxjl.so");
    }
    void TearDown() override {
        if (gDevManager != nullptr) gDevManager->SetSPDataSink(nullptr);
        ReleaseManager();
        sim_.reset();
        delete gDevManager;
        gDevManager = nullptr;
        gHAL = nullptr;
        DriverFixture::TearDown();
    }

    // `stall_after`: how long the door may hear nothing before its turn
    // is taken back.
    void StartDoor(std::chrono::milliseconds stall_after = 11s) {
        AddDevice(kDoor, 2, 1, "doorxjl", R"({"doorId":5,"diId":1,"doId":1})");
        gDevManager->OpenSP(0, 9600, 8, 1);
        auto options = Options();
        options.refresh_period = 500ms;
        options.stall_after = stall_after;
        MakeManager(options);
        gDevManager->SetSPDataSink(manager_);
        testing::internal::CaptureStdout();
        manager_->StartOfflineRun();
        testing::internal::GetCapturedStdout();
    }
    std::string Sql(const std::string& sql) const { return tavtest::QueryText(DbPath(), sql); }
    bool WaitSql(const std::string& sql, const std::string& want, std::chrono::milliseconds timeout) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        do {
            if (Sql(sql) == want) return true;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    tavtest::PtyBoardLines lines_;
    drivertest::DriverBoard board_;
    std::unique_ptr<tavtest::DoorXjlSim> sim_;
};

TEST_F(DoorDriverTest, PolledControllerGetsItsClockUsersAndGivesItsEvents) {
    tavtest::ExecSql(DbPath(),
                     "INSERT INTO \"user\" (id,card_no,username,full_name) VALUES (1,'0000001000','a','A'),"
                     "(2,'0000000002','b','B');"
                     "INSERT INTO door_user (id,data_id,user_id,status,expire_date,card_control) VALUES"
                     " (10,900,1,'待下发','2030-01-01 00:00:00',1), (11,900,2,'待删除','2030-01-01 00:00:00',1)");
    sim_->SetCards({2});
    sim_->QueueCardEvents(20, 1000);
    StartDoor();
    // The device the plug-in made is the daemon's own door controller.
    ASSERT_TRUE(std::dynamic_pointer_cast<DoorXJL>(Probe::SpDevice(*manager_, kDoor)));

    ASSERT_TRUE(sim_->WaitFor([](const Counts& c) { return c.polls >= 1 && c.clock_sets >= 1; }, 15s));
    EXPECT_EQ(sim_->Snapshot().last_clock.size(), 8u);
    EXPECT_EQ(sim_->Snapshot().bad_frames, 0);
    ASSERT_TRUE(WaitSql("SELECT count(*) FROM door_record WHERE action='正常打卡'", "20", 30s))
        << Sql("SELECT count(*) FROM door_record");
    EXPECT_EQ(Sql("SELECT user_id FROM door_record WHERE card_no='0000001000'"), "1");
    EXPECT_EQ(CachedText("cardno_0000001000"), std::string("\x01\0\0\0", 4));

    ASSERT_TRUE(WaitSql("SELECT status FROM door_user WHERE id=10", "已下发", 30s));
    ASSERT_TRUE(WaitSql("SELECT count(*) FROM door_user WHERE id=11", "0", 30s));
    EXPECT_EQ(sim_->Cards(), (std::set<std::uint32_t>{1000}));
    EXPECT_TRUE(sim_->WaitFor([](const Counts& c) { return c.user_counts >= 1; }, 15s));
    EXPECT_EQ(sim_->Snapshot().foreign, 0u);
}

// The controller holds a card nobody has (77): the list comparison deletes
// it, and the controller refuses the DELLST, or says nothing to it until its
// turn is taken back. The pending user pushed next is acknowledged: that
// answer is the ADDLST's, so the user is marked sent at once, after a
// single ADDLST (the stranger is deleted at a later comparison).
class DoorDeletionUnanswered : public DoorDriverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DoorDeletionUnanswered, LeavesNoCardPendingForTheNextAcknowledgement) {
    const bool refused = GetParam();
    tavtest::ExecSql(DbPath(),
                     "INSERT INTO \"user\" (id,card_no,username,full_name) VALUES (1,'0000000001','a','A'),"
                     "(2,'0000000002','b','B');"
                     "INSERT INTO door_user (id,data_id,user_id,status,expire_date,card_control) VALUES"
                     " (10,900,1,'已下发','2030-01-01 00:00:00',1), (11,900,2,'待下发','2030-01-01 00:00:00',1)");
    sim_->SetCards({1, 77});
    if (refused) {
        sim_->RefuseDeletes(1);
        StartDoor();
        ASSERT_TRUE(sim_->WaitFor([](const Counts& c) { return c.refused_deletes == 1; }, 15s));
    } else {
        sim_->IgnoreDeletes(1);
        // Long enough for a busy machine to carry a whole exchange, short
        // enough not to wait the daemon's 11 s for the silent one.
        StartDoor(4s);
        ASSERT_TRUE(sim_->WaitFor([](const Counts& c) { return c.ignored_deletes == 1; }, 15s));
    }
    ASSERT_TRUE(WaitSql("SELECT status FROM door_user WHERE id=11", "已下发", 30s));
    const Counts counts = sim_->Snapshot();
    EXPECT_EQ(counts.added, std::vector<std::uint32_t>{2});
}

INSTANTIATE_TEST_SUITE_P(Door, DoorDeletionUnanswered, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Refused") : std::string("Silent");
                         });

TEST_F(DoorDriverTest, OpenDoorGoesThroughTheDeviceControlPath) {
    StartDoor();
    ASSERT_TRUE(sim_->WaitFor([](const Counts& c) { return c.polls >= 1; }, 15s));
    int answer = 0, used = 0;
    EXPECT_EQ(manager_->DeviceIoControl(kDoor, 1, nullptr, 0, &answer, 4, used), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(used, 4);
    EXPECT_TRUE(sim_->WaitFor([](const Counts& c) { return c.opens == 1; }, 5s));
}

TEST_F(DoorDriverTest, EveryInputBatchRereadsTheDoorContact) {
    StartDoor();
    const char di[2] = "1";
    const unsigned short ai[1] = {0};
    board_.SetDI(0, '1');
    manager_->ProcessIOData(di, 1, ai, 0);
    manager_->ProcessIOData(di, 1, ai, 0);
    EXPECT_EQ(Sql("SELECT group_concat(\"desc\") FROM door_record WHERE action='开关门记录'"), "开启");
    const std::string state = CachedText("900:door_status");
    ASSERT_EQ(state.size(), 13u);
    EXPECT_EQ(state.substr(0, 5), std::string("\x84\x03\0\0\x01", 5));
    board_.SetDI(0, '0');
    manager_->ProcessIOData(di, 1, ai, 0);
    EXPECT_EQ(Sql("SELECT group_concat(\"desc\") FROM door_record WHERE action='开关门记录'"), "开启,关闭");
}

}  // namespace
