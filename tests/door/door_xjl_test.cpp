// DoorXJL's link protocol: what goes on the wire and with which parity,
// the polling cycle, the replies of each step, control requests, settings
// and the state record.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "door_fixture.h"
#include "vdevice/ttime.h"

namespace doortest {
namespace {

using door_xjl::Command;

// Tests the door driver's link protocol by driving a TestDoor through the fixture: Init applies
// settings, RefreshStatus sends a poll, Feed hands the door reply bytes, and Wire, Writes and
// Calls read back what the fake controller recorded. An exchange runs poll, reply, then a command
// frame with its parameters, and ends with one SendDeviceData report once the round is done.
// DeviceIoControl requests (open, outcome, relay pulse) interleave with polling and can pause it.
// Time is moved by advancing door_->now rather than by waiting, and the cache and database set the
// starting state.
class DoorWire : public DoorTest {};

TEST_F(DoorWire, PollIsTheAddressWithMarkParityThenZeroWithSpace) {
    Init();
    EXPECT_EQ(door_->RefreshStatus(), 1);
    // Going by the test name, the /3 suffix marks mark parity and /4 space; a d150 entry separates
    // consecutive writes.
    EXPECT_EQ(Wire(), (std::vector<std::string>{"05/3", "d150", "00/4"}));
    // RefreshStatus returns 1 once the poll is out and leaves the step waiting for its reply.
    EXPECT_EQ(door_->step, TestDoor::kPollSent);
}

TEST_F(DoorWire, CommandSequences) {
    Init();
    // Events announced: GETINF 00 00 closed by a lone "&".
    door_->RefreshStatus();
    controller_->ClearCalls();
    // A 0x02 reply announces events, so Feed returns 1: the exchange goes on with GETINF instead
    // of ending.
    EXPECT_EQ(door_->Feed({0x02}), 1);
    EXPECT_EQ(Wire(), (std::vector<std::string>{"05/3", "d150", Frame(Command::GetInf) + "/4", "d150", "0000/4",
                                                "d150", "26/4"}));
    EXPECT_EQ(door_->step, TestDoor::kEventCountSent);
    EXPECT_EQ(door_->pollCount, 0);  // an event reply is not counted

    // The door-open command: OPDOOR 00 00.
    controller_->ClearCalls();
    int answer = 0, used = 0;
    // Action 1 sends the open command at once, with the same address-then-frame framing as a poll.
    door_->DeviceIoControl(1, nullptr, 0, &answer, 4, used);
    EXPECT_EQ(Wire(), (std::vector<std::string>{"05/3", "d150", Frame(Command::OpDoor) + "/4", "d150",
                                                "0000/4"}));

    // ADDLST alone starts with a delay; DELLST carries the card and its XOR.
    AddUser(1, "0001234567", 10, "待下发");
    AddUser(2, "0000000258", 11, "待删除");
    // Clearing busy_ lets the next poll go out; otherwise it is held for five seconds after the
    // last update.
    door_->busy_ = 0;
    door_->RefreshStatus();
    door_->Feed({0x00});  // k = 0: the clock
    door_->RefreshStatus();
    controller_->ClearCalls();
    EXPECT_EQ(door_->Feed({0x00}), 1);  // k = 1: the pending users
    // The expected payload carries the card number without its leading zeros and the user's id 1,
    // built here independently of the door.
    const auto add = door_xjl::AddListPayload(1234567, 1, boost::posix_time::time_from_string("2025-12-31 00:00:00"));
    EXPECT_EQ(Wire(), (std::vector<std::string>{"d150", "05/3", "d150", Frame(Command::AddLst) + "/4", "d150",
                                                tavtest::HexOf(add.data(), add.size()) + "/4"}));
    controller_->ClearCalls();
    // Three 0x26 bytes acknowledge the add, and the same exchange moves straight on to the user
    // marked for deletion, sent with its own address byte.
    EXPECT_EQ(door_->Feed({0x26, 0x26, 0x26}), 1);
    EXPECT_EQ(Wire(), (std::vector<std::string>{"05/3", "d150", Frame(Command::DelLst) + "/4", "d150",
                                                "0000010203/4"}));
}

TEST_F(DoorWire, PollingCycleSetsTheClockAsksTheUserCountAndSyncsUsers) {
    Init();
    std::map<std::string, std::vector<int>> seen;  // what each event-free reply k sent
    // 362 event-free replies cover a full 360-reply cycle plus two more, so the restart at k = 360
    // is exercised.
    for (int k = 0; k <= 361; ++k) {
        door_->RefreshStatus();
        controller_->ClearCalls();
        // Only every twelfth reply (k = 0, 12, 24, ...) goes on with a command and returns 1;
        // every other reply ends the exchange because no user is pending.
        ASSERT_EQ(door_->Feed({0x00}), k % 12 == 0 ? 1 : 0) << k;  // no user waits: the exchange ends
        const auto writes = Writes();
        std::string what = "sync";
        // writes[0] is the address, writes[1] the command frame and writes[2] its parameters,
        // which tell the clock and user-count commands apart.
        if (writes.size() > 2 && writes[1] == Frame(Command::STimer)) what = "stimer " + writes[2];
        if (writes.size() > 2 && writes[1] == Frame(Command::GetInf)) what = "getinf " + writes[2];
        seen[what].push_back(k);
    }
    ASSERT_EQ(seen.count("stimer 18030a010e050912"), 1u);
    // The clock is set at k = 0 and again at k = 360, so the cycle is 360 replies long.
    EXPECT_EQ(seen["stimer 18030a010e050912"], (std::vector<int>{0, 360}));
    std::vector<int> counts;
    for (int k = 12; k <= 348; k += 12) counts.push_back(k);
    // The multiples of 12 that are not clock turns (12, 24, ..., 348) ask the user count: 29
    // values.
    EXPECT_EQ(seen["getinf 0101"], counts);
    // 362 replies minus 2 clock turns minus 29 count turns leaves 331 plain sync replies.
    EXPECT_EQ(seen["sync"].size(), 362u - 2 - counts.size() - 0);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(door_->pollCount, 2);  // 360 restarted the count at 1, 361 made it 2
}

TEST_F(DoorWire, RepliesOfEachStep) {
    // open_result of -1 means the outcome is not checked; round_done expects exactly one
    // SendDeviceData and the door no longer processing.
    const struct {
        const char* name;
        int step;
        std::vector<Bytes> chunks;
        int result;  // of the last chunk
        int next_step;
        int open_result;
        bool round_done;
    } cases[] = {
        {"poll: empty chunk waits", TestDoor::kPollSent, {{}}, 1, TestDoor::kPollSent, -1, false},
        {"open: accepted", TestDoor::kOpenDoorSent, {{0x26, 0x26, 0x26}}, 0, TestDoor::kOpenDoorSent, 1, true},
        {"open: accepted in pieces", TestDoor::kOpenDoorSent, {{0x26}, {0x26}, {0x26}}, 0, TestDoor::kOpenDoorSent, 1, true},
        {"open: short reply waits", TestDoor::kOpenDoorSent, {{0x26, 0x26}}, 1, TestDoor::kOpenDoorSent, 0, false},
        {"open: refused late", TestDoor::kOpenDoorSent, {{0x26, 0x15, 0x00}}, 0, TestDoor::kOpenDoorSent, 2, true},
        {"open: refused at once", TestDoor::kOpenDoorSent, {{0x15}}, 0, TestDoor::kOpenDoorSent, 2, true},
        {"clock: accepted asks the user count", TestDoor::kTimeSyncSent, {{0x26, 0x26, 0x26}}, 1, TestDoor::kUserCountSent, -1, false},
        {"clock: refused ends", TestDoor::kTimeSyncSent, {{0x15, 0x15, 0x15}}, 0, TestDoor::kTimeSyncSent, -1, true},
        {"clock: short waits", TestDoor::kTimeSyncSent, {{0x26, 0x26}}, 1, TestDoor::kTimeSyncSent, -1, false},
        {"user count: wrong prefix ends", TestDoor::kUserCountSent, {{0x26, 0x26, 0x21, 0, 0, 0, 0}}, 0, TestDoor::kUserCountSent, -1, true},
        {"user count: short waits", TestDoor::kUserCountSent, {{0x26, 0x26, 0x20, 0, 0, 1}}, 1, TestDoor::kUserCountSent, -1, false},
        {"event count: short waits", TestDoor::kEventCountSent, {{0x26, 0x26, 0x06, 0x06, 0, 1}}, 1, TestDoor::kEventCountSent, -1, false},
        {"event count: accepted", TestDoor::kEventCountSent, {{0x26, 0x26, 0x06, 0x06, 0, 1, 0}}, 1, TestDoor::kEventRecords, -1, false},
        {"event count: 0 ends the batch", TestDoor::kEventCountSent, {{0x26, 0x26, 0x06, 0x06, 0, 0, 0}}, 0, TestDoor::kPollSent, -1, true},
        {"unknown step waits", 7, {{0x26, 0x26, 0x26}}, 1, 7, -1, false},
    };
    // In these cases 0x15 among the first reply bytes refuses, three 0x26 bytes accept, and fewer
    // bytes than a full reply keep the step and return 1. The user-count reply needs the 0x26 0x26
    // 0x20 prefix, and the event-count reply needs seven bytes, with a zero count ending the
    // batch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh door, so step, buffer and outcome cannot carry over from
        // the previous case.
        door_ = std::make_shared<TestDoor>();
        door_->SetDatabase(db_.get());
        Init();
        door_->RefreshStatus();
        // The step is forced directly so that each reply handler is tested without replaying the
        // exchange that leads to it.
        door_->step = c.step;
        controller_->ClearCalls();
        int result = -1;
        for (const auto& chunk : c.chunks) result = door_->Feed(chunk);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(door_->step, c.next_step);
        if (c.open_result >= 0) {
            EXPECT_EQ(door_->openResult, c.open_result);
        }
        EXPECT_EQ(CallsNamed("SendDeviceData"), c.round_done ? 1 : 0);
        if (c.round_done) {
            EXPECT_FALSE(door_->IsProcessing());
        }
    }
}

TEST_F(DoorWire, OverflowDropsTheChunkEndsTheExchangeAndStartsTheNextOneEmpty) {
    Init();
    door_->RefreshStatus();
    door_->step = 7;  // a step that keeps whatever arrives
    EXPECT_EQ(door_->Feed(Bytes(4000, 0x55)), 1);
    // All 4000 bytes are kept because the unknown step never consumes them.
    EXPECT_EQ(door_->recv_length_, 4000u);
    // The next 100 bytes would overflow the buffer, so the chunk is dropped, the length resets to
    // 0 and the exchange ends with its report.
    EXPECT_EQ(door_->Feed(Bytes(100, 0x55)), 0);
    EXPECT_EQ(door_->recv_length_, 0u);
    EXPECT_EQ(CallsNamed("SendDeviceData"), 1);
    // The next exchange parses its reply from the start.
    door_->RefreshStatus();
    door_->step = TestDoor::kOpenDoorSent;
    EXPECT_EQ(door_->Feed({0x26, 0x26, 0x26}), 0);
    EXPECT_EQ(door_->openResult, 1);
}

TEST_F(DoorWire, DoorOpenRequest) {
    Init();
    int answer = -1, used = -1;
    // Answer 1 means the command went out; used is 4, the size of the int written.
    EXPECT_EQ(door_->DeviceIoControl(1, nullptr, 0, &answer, 4, used), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(used, 4);
    EXPECT_EQ(door_->step, TestDoor::kOpenDoorSent);
    // The first request opens port 77 at 9600 baud, 8 data bits and 1 stop bit.
    EXPECT_EQ(controller_->Calls().front(), "OpenPort 77 9600 8 1");

    // The outcome is 0 until the reply; room for less than an int gives 1.
    EXPECT_EQ(door_->DeviceIoControl(2, nullptr, 0, &answer, 4, used), 0);
    EXPECT_EQ(answer, 0);
    used = 9;
    // With room for only 3 bytes, the call fails with 1 and reports 0 bytes used.
    EXPECT_EQ(door_->DeviceIoControl(2, nullptr, 0, &answer, 3, used), 1);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(door_->Feed({0x26, 0x26, 0x26}), 0);
    EXPECT_EQ(door_->DeviceIoControl(2, nullptr, 0, &answer, 4, used), 0);
    EXPECT_EQ(answer, 1);

    // The command is over: the next request sends again.
    EXPECT_EQ(door_->DeviceIoControl(1, nullptr, 0, &answer, 4, used), 0);
    EXPECT_EQ(answer, 1);
    // A request while that one is under way pauses the device: port closed,
    // replies ignored.
    controller_->ClearCalls();
    EXPECT_EQ(door_->DeviceIoControl(1, nullptr, 0, &answer, 4, used), 0);
    // Answer 2 reports the pause.
    EXPECT_EQ(answer, 2);
    EXPECT_EQ(controller_->Calls(), std::vector<std::string>{"ClosePort 77"});
    EXPECT_TRUE(door_->paused);
    // While the door is paused, Feed returns 1 and keeps none of the bytes.
    EXPECT_EQ(door_->Feed({0x26, 0x26, 0x26}), 1);
    EXPECT_EQ(door_->recv_length_, 0u);
    // Without room for the answer the request still runs.
    used = 7;
    // With no output buffer, used is left as it was, yet the request is still sent and clears the
    // pause.
    EXPECT_EQ(door_->DeviceIoControl(1, nullptr, 0, nullptr, 0, used), 0);
    EXPECT_EQ(used, 7);
    EXPECT_FALSE(door_->paused);
    // An unknown action still returns 0.
    EXPECT_EQ(door_->DeviceIoControl(99, nullptr, 0, &answer, 4, used), 0);
}

TEST_F(DoorWire, PauseLastsAtMostTwoSecondsThenPollingResumes) {
    Init();
    int answer = 0, used = 0;
    // A set busy_ flag counts as an exchange under way, so the open request pauses the device.
    door_->busy_ = 1;
    door_->DeviceIoControl(1, nullptr, 0, &answer, 4, used);
    ASSERT_EQ(answer, 2);
    controller_->ClearCalls();
    door_->now += boost::posix_time::milliseconds(1999);
    // At 1999 ms the pause still holds: no poll, nothing written.
    EXPECT_EQ(door_->RefreshStatus(), 0);
    EXPECT_TRUE(Writes().empty());
    door_->now += boost::posix_time::milliseconds(1);
    // At exactly 2000 ms, polling resumes and the port is reopened.
    EXPECT_EQ(door_->RefreshStatus(), 1);
    EXPECT_FALSE(door_->paused);
    EXPECT_EQ(CallsNamed("OpenPort"), 1);
    // Writes lists only the data bytes, without the parity suffixes or delays that Wire shows.
    EXPECT_EQ(Writes(), (std::vector<std::string>{"05", "00"}));
    EXPECT_EQ(door_->Feed({0x00}), 1);  // replies count again (k = 0: the clock)
}

TEST_F(DoorWire, BusyFlagHoldsThePollForFiveSecondsAfterTheLastUpdate) {
    Init();
    const char record[13] = {};
    // Loading a record stamps last_update_ with now, which is where the five seconds are counted
    // from.
    door_->LoadFromBuffer(record, 13);
    door_->busy_ = 1;
    door_->now += boost::posix_time::microseconds(4999999);
    EXPECT_EQ(door_->RefreshStatus(), 0);
    door_->now += boost::posix_time::microseconds(1);
    // 4999999 µs still holds the poll; one more microsecond reaches five seconds and the poll goes
    // out.
    EXPECT_EQ(door_->RefreshStatus(), 1);
}

TEST_F(DoorWire, RelayPulse) {
    Init();
    const struct {
        int action;
        const char* request;
        int in_len;
        bool pulses;
    } cases[] = {
        {4, nullptr, 0, true},           {320, "472916350", 9, true},   {320, "472916350xyz", 12, true},
        {320, "47291635", 8, false},     {320, nullptr, 0, false},      {320, "472916350", -4, false},
        {320, "572916350", 9, false},
    };
    for (const auto& c : cases) {
        // Action 4 always pulses. Action 320 pulses only when its first nine request bytes match
        // the expected string and extra bytes are ignored; eight bytes, a null request, a negative
        // length or a different first digit refuse.
        SCOPED_TRACE(std::to_string(c.action) + " " + (c.request ? c.request : "(null)"));
        controller_->ClearCalls();
        int used = 0;
        EXPECT_EQ(door_->DeviceIoControl(c.action, c.request, c.in_len, nullptr, 0, used), 0);
        // A pulse switches the output on, asks the controller for a 3000 delay on port 77, then
        // switches it off.
        const auto expected = c.pulses ? std::vector<std::string>{"SendDoData 2 1", "DelayData 77 3000", "SendDoData 2 0"}
                                       : std::vector<std::string>{};
        EXPECT_EQ(controller_->Calls(), expected);
    }
    // A device without a configured relay refuses the pulse.
    auto real = std::make_shared<DoorXJL>();
    real->SetDatabase(db_.get());
    // Empty settings leave no relay configured.
    real->Init(controller_, kDataId, Json::Value());
    controller_->ClearCalls();
    int used = 0;
    real->DeviceIoControl(4, nullptr, 0, nullptr, 0, used);
    EXPECT_TRUE(controller_->Calls().empty());
    // The pulse lasts 1.5 s although this controller's delay returns at once.
    Json::Value settings;
    // doId 1 shows up as output 1 in the SendDoData calls below.
    settings["appSetting"]["doId"] = 1;
    real->Init(controller_, kDataId, settings);
    controller_->ClearCalls();
    const auto start = std::chrono::steady_clock::now();
    real->DeviceIoControl(4, nullptr, 0, nullptr, 0, used);
    // The elapsed-time check shows that the 1.5 s wait comes from the door itself and not from
    // DelayData.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(controller_->Calls(), (std::vector<std::string>{"SendDoData 1 1", "DelayData 77 3000", "SendDoData 1 0"}));
}

TEST_F(DoorWire, Settings) {
    const struct {
        const char* app;
        int address, di, dout;
    } cases[] = {
        {R"({"doorId":300,"diId":3,"doId":4})", 44, 2, 3},
        {R"({"doorId":5,"diId":0,"doId":-2})", 5, 0, -2},
        {R"({"doorId":"5","diId":[1],"doId":2.5})", 0, -1, -1},  // wrong types are ignored
        {R"({"doorId":null})", 0, -1, -1},
        {R"({"doorId":5000000000})", 0, -1, -1},
        {R"("not an object")", 0, -1, -1},
        {R"({})", 0, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app);
        door_ = std::make_shared<TestDoor>();
        door_->SetDatabase(db_.get());
        Init(c.app);
        // doorId 300 gives address 44, that is 300 mod 256. Out-of-range or wrongly typed values
        // leave address 0 and indices -1.
        EXPECT_EQ(door_->doorAddress, c.address);
        EXPECT_EQ(door_->diIndex, c.di);
        EXPECT_EQ(door_->doIndex, c.dout);
    }
    // Settings that are not an object at all.
    door_ = std::make_shared<TestDoor>();
    // Init returns 1 for settings that are a string or null.
    EXPECT_EQ(door_->Init(controller_, kDataId, Json::Value("text")), 1);
    EXPECT_EQ(door_->Init(controller_, kDataId, Json::Value()), 1);
}

TEST_F(DoorWire, StateRecordIsRestoredFromTheCacheElseTheDoorStateFromTheDatabase) {
    // A whole cached record: restored, with this device's own data id.
    controller_->cache["77"] = std::string("\x01\x02\x03\x04\x01\x00\x18\x03\x0a\x0e\x05\x09\x00", 13);
    Init();
    // The cached record is kept except for its first four bytes, which become this device's data
    // id 77 (0x4d), little-endian.
    EXPECT_EQ(tavtest::HexOf(door_->stateRecord, 13), "4d00000001001803" "0a0e050900");
    // The set byte after the id marks the door as opened.
    EXPECT_TRUE(door_->doorOpenRecorded);

    // Too short to be a record: the database decides.
    Exec("INSERT INTO door_record (data_id,user_id,card_no,action,\"desc\") VALUES (77,0,'','开关门记录','开启')");
    controller_->cache["77"] = std::string("\x01\x02\x03\x04\x00", 5);
    door_ = std::make_shared<TestDoor>();
    door_->SetDatabase(db_.get());
    Init();
    // With only 5 cached bytes, the latest door_record row decides the state; the first inserted
    // row gives open.
    EXPECT_TRUE(door_->doorOpenRecorded);
    // A record built from the database holds the data id followed by 0xffff.
    EXPECT_EQ(tavtest::HexOf(door_->stateRecord, 6), "4d000000ffff");
    controller_->cache.erase("77");
    Exec("INSERT INTO door_record (data_id,user_id,card_no,action,\"desc\") VALUES (77,0,'','开关门记录','关闭')");
    door_ = std::make_shared<TestDoor>();
    door_->SetDatabase(db_.get());
    Init();
    // The later inserted row now decides the state and gives closed.
    EXPECT_FALSE(door_->doorOpenRecorded);
}

TEST_F(DoorWire, LoadFromBufferTakesExactlyThirteenBytesAndRoundDoneReportsThem) {
    Init();
    const std::string bytes(14, '\x07');
    EXPECT_EQ(door_->LoadFromBuffer(bytes.data(), 12), 0);
    EXPECT_EQ(door_->LoadFromBuffer(bytes.data(), 14), 0);
    EXPECT_EQ(door_->LoadFromBuffer(nullptr, 13), 0);
    // Rejected loads leave last_update_ unset, so none of the three counted as an update.
    EXPECT_TRUE(door_->last_update_.is_not_a_date_time());
    EXPECT_EQ(door_->LoadFromCache(bytes.substr(0, 13)), 1);
    EXPECT_EQ(door_->last_update_, door_->now);
    // All 13 cached bytes are copied as they are, with no data id rewrite here.
    EXPECT_EQ(tavtest::HexOf(door_->stateRecord, 13), "07070707070707070707070707");

    door_->now = boost::posix_time::time_from_string("2024-03-10 14:05:09.750");
    door_->RoundDone();
    // Data id, contact, refresh mark, then the round's time (second resolution).
    const auto stamp = get_ttime(boost::posix_time::time_from_string("2024-03-10 14:05:09"));
    // The reported time drops the .750 fraction, and only the first six record bytes go into the
    // payload.
    EXPECT_EQ(controller_->LastCall(), "SendDeviceData 77 5001 070707070707" + tavtest::HexOf(stamp.data(), 7));
}

}  // namespace
}  // namespace doortest
