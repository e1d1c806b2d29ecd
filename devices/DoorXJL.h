// DoorXJL: the unit's own driver for an XJL door access controller on a
// serial port (a multi-drop bus: the address byte goes out with mark
// parity, everything else with space parity).
//
// It polls the controller, keeps its clock in step, reads its card and door
// events into door_record rows, pushes the door users marked for sending,
// removes the cards marked for deletion or unknown to the unit, records the
// door's open/close transitions from a board DI, and opens the door on
// request (through the controller, or by pulsing the lock relay DO).
//
// The driver manager serialises the calls of one device (process,
// RefreshStatus, DeviceIoControl, OnDiChange), so the class holds no lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>

#include "vdevice/providers.h"
#include "devices/door_xjl_protocol.h"
#include "store/persistent.h"
#include "vdevice/tav_sp_device.h"

class DatabaseHelper;

class DoorXJL : public TAVSPDevice {
public:
    // What the device waits for.
    enum Step {
        kPollSent = 0,
        kOpenDoorSent = 1,
        kUserCommandSent = 10,
        kEventCountSent = 12,
        kEventRecords = 13,
        kUserCountSent = 14,
        kUserEntries = 15,
        kTimeSyncSent = 16,
    };
    static constexpr int kStateRecordSize = 13;
    static constexpr int kReportType = 5001;
    // Delays in the port's units of half a millisecond.
    static constexpr int kPartDelay = 150;
    static constexpr int kRelayPulseUnits = 3000;

    DoorXJL();
    ~DoorXJL() override;

    int LoadFromBuffer(const char* bytes, uint32_t length) override;
    // 1 open through the controller, 2 its outcome, 4 pulse the lock relay,
    // 320 pulse it when the request carries the door access code.
    int DeviceIoControl(int action, const void* in, int in_len, void* out, int out_len,
                        int& used) override;
    void RoundDone() override;
    int ParseAppSetting(const Json::Value& settings) override;
    int RefreshStatus() override;
    int process(unsigned char* bytes, uint32_t length) override;

    // DI/AI report hook: re-reads the door contact, records a transition,
    // asks for the threshold check of "door_open_status", caches the state.
    void OnDiChange();
    void OnDiChangeEv() { OnDiChange(); }

    // User synchronisation; each answers 1 when a command went out and the
    // device waits for its answer, 0 when the exchange is over.
    int SyncPendingUsers();
    int SendCurrentUser();
    void SendDelList(uint32_t card);
    void CommitCurrentUser();

    // The database of door users and records; the process-wide one unless
    // set (before the device is driven).
    void SetDatabase(DatabaseHelper* database) { database_ = database; }

protected:
    using UserRow = boost::shared_ptr<door_user_view>;

    // Local time with microseconds; tests fix it.
    virtual boost::posix_time::ptime Now() const;
    // Waits out what is left of `total` since `start` (the relay pulse).
    virtual void SleepUntil(boost::posix_time::ptime start, boost::posix_time::time_duration total);

    DatabaseHelper& database() const;

    void SendCommand(door_xjl::Command command, const unsigned char* payload, uint32_t length);
    void SendGetInf(bool users);
    void SendPoll();
    void SendAck();
    void SendClose();
    void RelayPulse();
    bool ReadDoorContact(unsigned char& value);
    void RecordDoor(bool open);
    void StoreEvent(const door_xjl::EventRecord& record);
    int LookUpCardUser(const std::string& card_text);
    // Sends the next user of sendQueue that can be sent; RoundDone when none.
    int SendNextQueued();
    int PushAllUsers();
    int EndEventBatch();
    int EndExchange();

    int OnPollReply();
    int OnOpenDoorReply();
    int OnTimeSyncReply();
    int OnUserCommandReply();
    int OnEventCountReply();
    int OnEventRecord();
    int OnUserCountReply();
    int OnUserEntry();

    unsigned char doorAddress = 0;
    int diIndex = -1;
    int doIndex = -1;
    int partDelay = kPartDelay;
    unsigned char commandFrame[door_xjl::kFrameSize] = {};
    int step = kPollSent;
    int pollCount = 0;
    int openResult = 0;
    bool paused = false;
    boost::posix_time::ptime pauseTime;
    unsigned char stateRecord[kStateRecordSize] = {};
    bool doorOpenRecorded = false;
    std::string doorStatusKey;
    const unsigned char ackBytes[2] = {0x26, 0xFA};

    int eventsLeft = 0;
    int controllerUsers = 0;
    int lastSentUsers = -1;
    std::deque<UserRow> sendQueue;
    std::vector<UserRow> sentUsers;
    UserRow currentUser;
    std::deque<uint32_t> deleteCards;
    std::map<std::string, int> cardUsers;
    std::tm eventTime = {};

private:
    DatabaseHelper* database_ = nullptr;
};

// Makes DoorXJL devices; the "doorxjl" serial-device plug-in offers it.
class DoorXJLProvider : public TAVSPDeviceProvider {
public:
    TAVSPDevice* Create() override;
};
