// The door controller on the real daemon: a "doorxjl" device row on a
// pseudo-terminal port, the "doorxjl" plug-in in ./SPPlugins, a simulated
// XJL controller on the line, SQLite and memcached.
#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_installation.h"
#include "support/door_xjl_sim.h"
#include "support/store_fixture.h"

namespace e2e {
namespace {

using Counts = tavtest::DoorXjlSim::Counts;
// The data id of the door row inserted in SetUp.
constexpr std::uint32_t kDoor = 900;
// Ports count from 1, so the door's pseudo-terminal and meter sit at index kDoorPort - 1.
constexpr int kDoorPort = 3;

// Resident memory of a process in kB; 0 when unknown.
long ResidentKb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // strtol skips the spaces after the 6-character "VmRSS:" label and stops at " kB", so
        // "VmRSS:   12345 kB" gives 12345.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    // 0 is returned when the status file cannot be read or has no VmRSS line.
    return 0;
}

class E2EDoor : public E2EInstallation {
protected:
    void SetUp() override {
        E2EInstallation::SetUp();
        // The last line plays the door controller instead of meters.
        meters_[kDoorPort - 1].reset();
        // The simulator takes the master side of port 3's terminal, with the same 5 as the row's
        // doorId.
        sim_ = std::make_unique<tavtest::DoorXjlSim>(ptys_[kDoorPort - 1]->MasterFd(), 5);
        // The plug-in has to be in the installation's SPPlugins before StartDaemon, or the row's
        // model finds no plug-in.
        tavtest::CopyFile(std::string(TAV_BINARY_DIR) + "/SPPlugins/doorxjl.so",
                          dir_ / "SPPlugins/doorxjl.so");
        tavtest::ExecSql(DbPath(), "INSERT INTO \"device\" (\"data_id\",\"dev_type\",\"port\",\"model\","
                                   "\"extra_para\",\"threshold_setting\") VALUES (" +
                                       std::to_string(kDoor) + ",2," + std::to_string(kDoorPort) +
                                       ",'doorxjl','{\"doorId\":5,\"diId\":1,\"doId\":1}','')");
    }
    void TearDown() override {
        E2EInstallation::TearDown();  // the daemon goes first
        sim_.reset();
    }
    // Counts door_record rows matching the given SQL condition. "1" counts them all.
    int Rows(const std::string& where) const {
        return std::stoi(Query("SELECT count(*) FROM door_record WHERE " + where));
    }
    bool WaitRows(const std::string& where, int count, std::chrono::milliseconds timeout) const {
        return WaitQuery("SELECT count(*) FROM door_record WHERE " + where, std::to_string(count), timeout);
    }

    std::unique_ptr<tavtest::DoorXjlSim> sim_;
};

TEST_F(E2EDoor, ControllerIsPolledItsUsersSyncedAndItsEventsStored) {
    // User 1 (card 0000001000) is waiting to be sent and user 2 waiting to be deleted, both with
    // card_control 1. User 3 is waiting too, but with card_control 0.
    tavtest::ExecSql(DbPath(),
                     "INSERT INTO \"user\" (id,card_no,username,full_name) VALUES (1,'0000001000','a','A'),"
                     "(2,'0000000002','b','B'),(3,'0000000003','c','C');"
                     "INSERT INTO door_user (id,data_id,user_id,status,expire_date,card_control) VALUES"
                     " (10,900,1,'待下发','2030-01-01 00:00:00',1),"
                     " (11,900,2,'待删除','2030-01-01 00:00:00',1),"
                     " (12,900,3,'待下发','2030-01-01 00:00:00',0)");
    // The controller starts out holding card 2, which the pending deletion has to remove.
    sim_->SetCards({2});
    sim_->QueueCardEvents(100, 1000);
    StartDaemon();

    ASSERT_TRUE(sim_->WaitFor([](const Counts& c) { return c.polls >= 1; }, 20s)) << Out();
    const auto start = std::chrono::steady_clock::now();
    // The time between the first poll and the hundredth stored event is measured and printed.
    ASSERT_TRUE(WaitRows("action='正常打卡' AND data_id=900", 100, 120s))
        << Rows("1") << " rows\n" << Out();
    std::cout << "100 events stored in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms" << std::endl;
    // The first poll without events sets the clock, and the user count follows.
    EXPECT_TRUE(sim_->WaitFor([](const Counts& c) { return c.clock_sets >= 1 && c.user_counts >= 1; }, 20s));
    EXPECT_EQ(Query("SELECT count(*) FROM door_record WHERE user_id=1 AND card_no='0000001000'"), "1");
    // The earliest stored time comes from the simulator's events, not from the daemon's clock.
    EXPECT_EQ(Query("SELECT min(added_datetime) FROM door_record"), "2024-03-10 08:00:00");

    EXPECT_TRUE(WaitQuery("SELECT status FROM door_user WHERE id=10", "已下发", 30s)) << Out();
    EXPECT_TRUE(WaitQuery("SELECT count(*) FROM door_user WHERE id=11", "0", 30s)) << Out();
    EXPECT_EQ(Query("SELECT status FROM door_user WHERE id=12"), "待下发");  // not synchronised
    // Card 2 is gone, card 1000 has been added and user 3's card was never sent.
    EXPECT_EQ(sim_->Cards(), (std::set<std::uint32_t>{1000}));
    EXPECT_EQ(sim_->Snapshot().bad_frames, 0);

    // The door contact on the board's DI 1: opened, then closed.
    tavtest::WriteFile(Physical(kDiPath), "1\n");
    EXPECT_TRUE(WaitRows("action='开关门记录' AND \"desc\"='开启'", 1, 15s)) << Out();
    std::string state;
    EXPECT_TRUE(cache_->RawGet("900:door_status", state));
    // The door state stays in the cache as a 13-byte value.
    EXPECT_EQ(state.size(), 13u);
    tavtest::WriteFile(Physical(kDiPath), "0\n");
    EXPECT_TRUE(WaitRows("action='开关门记录' AND \"desc\"='关闭'", 1, 15s)) << Out();
    EXPECT_EQ(Rows("action='开关门记录'"), 2);
}

TEST_F(E2EDoor, SilentOrBabblingControllerNeitherHangsThePortNorGrowsMemory) {
    sim_->SetSilent(true);
    StartDaemon();
    // The controller stays silent for 4 s after start, then it must be polled again.
    std::this_thread::sleep_for(4s);
    sim_->SetSilent(false);
    ASSERT_TRUE(sim_->WaitFor([](const Counts& c) { return c.polls >= 2; }, 20s)) << Out();

    // 5000 bytes of noise answer every poll.
    sim_->SetBabble(5000);
    const int polls = sim_->Snapshot().polls;
    // Three babbling polls pass before the first memory reading, so buffers have grown once. Eight
    // more follow before the second.
    ASSERT_TRUE(sim_->WaitFor([polls](const Counts& c) { return c.polls >= polls + 3; }, 20s)) << Out();
    const long before = ResidentKb(daemon_->pid());
    const int later = sim_->Snapshot().polls;
    ASSERT_TRUE(sim_->WaitFor([later](const Counts& c) { return c.polls >= later + 8; }, 40s)) << Out();
    const long after = ResidentKb(daemon_->pid());
    // A reading of 0 would mean /proc could not be read, and the difference would prove nothing.
    EXPECT_GT(before, 0);
    // Resident memory may grow by less than 4096 kB across eight polls of 5000-byte noise.
    EXPECT_LT(after - before, 4096) << before << " kB -> " << after << " kB";

    // Back to sense: the events still come in.
    sim_->SetBabble(0);
    // Once the noise stops, 10 new events must still be stored, so the port was not left stuck.
    sim_->QueueCardEvents(10, 500);
    EXPECT_TRUE(WaitRows("data_id=900", 10, 40s)) << Rows("1") << " rows\n" << Out();
}

}  // namespace
}  // namespace e2e
