// DoorXJL driven by hand: a recording controller (every port write, delay,
// DO write, report and cache call as one line), a real TAVDevice.db and a
// fixed local clock.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <json/json.h>

#include "settings/settings.h"
#include "devices/DoorXJL.h"
#include "store/database_helper.h"
#include "support/plugin_recording_controller.h"
#include "support/store_fixture.h"
#include "support/test_support.h"

namespace doortest {

using Bytes = std::vector<unsigned char>;

// The device with its state open to the test and its clock fixed.
class TestDoor : public DoorXJL {
public:
    using DoorXJL::busy_;
    using DoorXJL::cardUsers;
    using DoorXJL::controllerUsers;
    using DoorXJL::deleteCards;
    using DoorXJL::diIndex;
    using DoorXJL::doIndex;
    using DoorXJL::doorAddress;
    using DoorXJL::doorOpenRecorded;
    using DoorXJL::eventsLeft;
    using DoorXJL::lastSentUsers;
    using DoorXJL::last_update_;
    using DoorXJL::openResult;
    using DoorXJL::paused;
    using DoorXJL::pollCount;
    using DoorXJL::recv_length_;
    using DoorXJL::sendQueue;
    using DoorXJL::stateRecord;
    using DoorXJL::step;

    // Now() returns this fixed time, so every timestamp the door writes is predictable, such as
    // the 14:05:09 in door_user rows; tests move it forward by adding durations.
    boost::posix_time::ptime now = boost::posix_time::time_from_string("2024-03-10 14:05:09");
    bool real_sleep = false;
    boost::posix_time::time_duration slept;

    boost::posix_time::ptime Now() const override { return now; }
    // Records the requested total, and waits for real only when real_sleep is set, so tests skip
    // the device's pauses.
    void SleepUntil(boost::posix_time::ptime start, boost::posix_time::time_duration total) override {
        slept = total;
        if (real_sleep) DoorXJL::SleepUntil(start, total);
    }
    // process takes a non-const pointer, so the bytes are copied into a local buffer first; the
    // result is process's own answer.
    int Feed(const Bytes& bytes) {
        Bytes copy = bytes;
        return process(copy.data(), static_cast<uint32_t>(copy.size()));
    }
};

// The data id the door is initialised with; it appears in door_user rows and in cache keys such as
// 77:door_status.
constexpr uint32_t kDataId = 77;
constexpr unsigned char kAddress = 0x05;

class DoorTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavtest::MakeDatabase(path_);
        DatabaseHelperOptions o;
        o.path = path_;
        o.retry_pause_ms = 10;
        db_ = std::make_unique<DatabaseHelper>(o);
        controller_ = std::make_shared<tavtest::RecordingController>();
        // ReadDi answers false until a test sets di_value.
        controller_->di_value = false;
        door_ = std::make_shared<TestDoor>();
        door_->SetDatabase(db_.get());
    }
    // Only the fixture's reference is released here; work the controller still holds can keep the
    // device alive, as ThresholdTaskKeepsTheDeviceAliveUntilItRuns shows.
    void TearDown() override { door_.reset(); }

    // Init with "appSetting" {"doorId":5,"diId":1,"doId":2} plus `more`.
    void Init(const std::string& app = R"({"doorId":5,"diId":1,"doId":2})") {
        Json::Value settings;
        Json::Reader reader;
        // The settings go under an appSetting key, the same shape the fuzz target builds; if the
        // text does not parse, ASSERT ends the test.
        ASSERT_TRUE(reader.parse("{\"appSetting\":" + app + "}", settings));
        door_->Init(controller_, kDataId, settings);
        // Clearing here keeps Init's own writes and calls out of Wire(), Writes() and
        // CallsNamed().
        controller_->ClearCalls();
    }

    void Exec(const std::string& sql) const { tavtest::ExecSql(path_, sql); }
    std::string Text(const std::string& sql) const { return tavtest::QueryText(path_, sql); }
    std::vector<std::string> Column(const std::string& sql) const { return tavtest::QueryColumn(path_, sql); }

    // The port writes since the last clear, as "hex/parity", and delays as "d<n>".
    std::vector<std::string> Wire() const {
        std::vector<std::string> out;
        for (const auto& call : controller_->Calls()) {
            std::istringstream s(call);
            std::string name, id, a, b;
            // Each recorded call is read as whitespace-separated fields: the name, an id, then two
            // arguments, which for a port write are the hex bytes and the parity.
            s >> name >> id >> a >> b;
            if (name == "SendParityData") out.push_back(a + "/" + b);
            if (name == "DelayData") out.push_back("d" + a);
        }
        return out;
    }
    // Only the writes, as hex.
    std::vector<std::string> Writes() const {
        std::vector<std::string> out;
        for (const auto& w : Wire()) {
            if (w[0] != 'd') out.push_back(w.substr(0, w.find('/')));
        }
        return out;
    }
    int CallsNamed(const std::string& prefix) const {
        int n = 0;
        // rfind at position 0 tests for a prefix, so a prefix such as "SaveCache
        // cardno_0000000007" counts matching calls whatever their value and lifetime.
        for (const auto& call : controller_->Calls()) n += call.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    // A user with a door-user row of this door.
    void AddUser(int user_id, const std::string& card, int door_user_id, const std::string& status,
                 int card_control = 1, const std::string& expire = "2025-12-31 00:00:00") {
        // INSERT OR IGNORE lets several door-user rows share one user id; the door_user insert has
        // no such guard, so its id must be new.
        Exec("INSERT OR IGNORE INTO \"user\" (\"id\",\"card_no\",\"username\",\"full_name\") VALUES (" +
             std::to_string(user_id) + ",'" + card + "','u','U')");
        Exec("INSERT INTO \"door_user\" (\"id\",\"data_id\",\"user_id\",\"status\",\"expire_date\",\"card_control\") "
             "VALUES (" + std::to_string(door_user_id) + "," + std::to_string(kDataId) + "," +
             std::to_string(user_id) + ",'" + status + "','" + expire + "'," + std::to_string(card_control) + ")");
    }

    tavtest::TempDir dir_{"tav-door"};
    // Built from dir_, which is declared first and therefore constructed first.
    const std::string path_ = dir_ / "TAVDevice.db";
    std::unique_ptr<DatabaseHelper> db_;
    std::shared_ptr<tavtest::RecordingController> controller_;
    std::shared_ptr<TestDoor> door_;
};

// Frames as the device sends them.
inline std::string Frame(door_xjl::Command c) {
    // A command frame in the same hex form Writes() produces, so tests can find which command went
    // out.
    const auto f = door_xjl::CommandFrame(c);
    return tavtest::HexOf(f.data(), f.size());
}

}  // namespace doortest
