#include "devices/DoorXJL.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <iostream>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/value.h>

#include "store/database_helper.h"
#include "vdevice/ttime.h"

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using door_xjl::Command;

namespace {

const char kToSend[] = "待下发";
const char kSent[] = "已下发";
const char kToDelete[] = "待删除";
const char kDoorAction[] = "开关门记录";
const char kDoorAccessCode[] = "472916350";
constexpr std::size_t kDoorAccessCodeLength = sizeof kDoorAccessCode - 1;

// A door-open request that found an exchange going on pauses the device at
// most this long; then polling resumes.
const time_duration kPauseLimit = boost::posix_time::seconds(2);
// The busy flag holds the poll back for this long after the last update.
const time_duration kBusyHold = boost::posix_time::microseconds(4999999);
// The relay pulse, whatever the port's delay does (network and hooked
// ports do not hold the line).
const time_duration kRelayPulse = boost::posix_time::milliseconds(1500);

ptime ToSeconds(const ptime& t) {
    if (t.is_special()) return t;
    const time_duration tod = t.time_of_day();
    return ptime(t.date(), time_duration(tod.hours(), tod.minutes(), tod.seconds()));
}

// An integer setting; false (with a message) for one of another JSON type
// or out of the int range.
bool ReadIntSetting(const Json::Value& app, const char* name, uint32_t data_id, int64_t& value) {
    const Json::Value& v = app[name];
    if (v.isNull()) return false;
    if (v.isIntegral() && ((v.isInt64() && v.asInt64() >= INT_MIN && v.asInt64() <= INT_MAX) ||
                           (v.isUInt64() && v.asUInt64() <= INT_MAX))) {
        value = v.isInt64() ? v.asInt64() : static_cast<int64_t>(v.asUInt64());
        return true;
    }
    std::cout << "DoorXJL::ParseAppSetting data_id:" << data_id << " " << name
              << " is not an integer, ignored" << std::endl;
    return false;
}

}  // namespace

DoorXJL::DoorXJL() {
    device_type_ = "doorxjl";
    bit_rate_ = 9600;
}

DoorXJL::~DoorXJL() = default;

ptime DoorXJL::Now() const { return boost::posix_time::microsec_clock::local_time(); }

void DoorXJL::SleepUntil(ptime start, time_duration total) {
    const time_duration left = total - (Now() - start);
    if (left > time_duration(0, 0, 0))
        std::this_thread::sleep_for(std::chrono::microseconds(left.total_microseconds()));
}

DatabaseHelper& DoorXJL::database() const {
    return database_ != nullptr ? *database_ : DatabaseHelper::Instance();
}

// ---- settings, state record ----

int DoorXJL::ParseAppSetting(const Json::Value& settings) {
    stateRecord[4] = 0xFF;
    stateRecord[5] = 0xFF;
    for (int i = 0; i < 4; ++i) stateRecord[i] = static_cast<unsigned char>(data_id_ >> (8 * i));
    doorStatusKey = std::to_string(data_id_) + ":door_status";

    if (!settings.isObject()) return 1;
    const Json::Value& app = settings["appSetting"];
    if (!app.isObject()) return 1;

    int64_t value = 0;
    if (ReadIntSetting(app, "doorId", data_id_, value)) doorAddress = static_cast<unsigned char>(value & 0xFF);
    if (ReadIntSetting(app, "diId", data_id_, value)) diIndex = static_cast<int>(value > 0 ? value - 1 : value);
    if (ReadIntSetting(app, "doId", data_id_, value)) doIndex = static_cast<int>(value > 0 ? value - 1 : value);

    // The last report of this device, cached under its data id; a value
    // too short to be a whole record is not used.
    std::string cached;
    if (GetCacheValue(std::to_string(data_id_), cached) && cached.size() >= kStateRecordSize) {
        std::memcpy(stateRecord, cached.data(), kStateRecordSize);
        for (int i = 0; i < 4; ++i) stateRecord[i] = static_cast<unsigned char>(data_id_ >> (8 * i));
        doorOpenRecorded = stateRecord[4] != 0;
    } else {
        doorOpenRecorded = database().GetDoorOpenStatus(data_id_);
    }
    return 1;
}

int DoorXJL::LoadFromBuffer(const char* bytes, uint32_t length) {
    if (bytes == nullptr || length != kStateRecordSize) return 0;
    std::memcpy(stateRecord, bytes, kStateRecordSize);
    data_valid_ = 1;
    last_update_ = ToSeconds(Now());
    return 1;
}

void DoorXJL::RoundDone() {
    const auto stamp = get_ttime(ToSeconds(Now()));
    std::memcpy(stateRecord + 6, stamp.data(), stamp.size());
    SendSP(kReportType, stateRecord, kStateRecordSize, false);
    Reset();
}

// ---- sending ----

void DoorXJL::SendCommand(Command command, const unsigned char* payload, uint32_t length) {
    // ADDLST alone lets the line settle before its address byte.
    if (command == Command::AddLst) SendDelayData(partDelay);
    SendParityData(&doorAddress, 1, kParityMark);
    SendDelayData(partDelay);
    const auto frame = door_xjl::CommandFrame(command);
    std::memcpy(commandFrame, frame.data(), frame.size());
    SendParityData(commandFrame, door_xjl::kFrameSize, kParitySpace);
    SendDelayData(partDelay);
    SendParityData(payload, length, kParitySpace);
}

void DoorXJL::SendGetInf(bool users) {
    const unsigned char payload[2] = {static_cast<unsigned char>(users ? 1 : 0),
                                      static_cast<unsigned char>(users ? 1 : 0)};
    SendCommand(Command::GetInf, payload, 2);
    SendDelayData(partDelay);
    commandFrame[0] = door_xjl::kAck;
    SendParityData(commandFrame, 1, kParitySpace);
    step = users ? kUserCountSent : kEventCountSent;
}

void DoorXJL::SendPoll() {
    SendParityData(&doorAddress, 1, kParityMark);
    SendDelayData(partDelay);
    commandFrame[0] = 0x00;
    SendParityData(commandFrame, 1, kParitySpace);
}

void DoorXJL::SendAck() {
    SendParityData(ackBytes, 2, kParitySpace);
    SendDelayData(partDelay);
}

void DoorXJL::SendClose() {
    const unsigned char close = door_xjl::kAck;
    SendParityData(&close, 1, kParitySpace);
    SendDelayData(partDelay);
}

void DoorXJL::SendDelList(uint32_t card) {
    const auto payload = door_xjl::DelListPayload(card);
    SendCommand(Command::DelLst, payload.data(), payload.size());
}

void DoorXJL::RelayPulse() {
    if (doIndex < 0) {
        std::cout << "DoorXJL data_id:" << data_id_ << " no lock relay (doId) configured, no pulse"
                  << std::endl;
        return;
    }
    SendDoData(doIndex, '1');
    const ptime start = Now();
    SendDelayData(kRelayPulseUnits);
    SleepUntil(start, kRelayPulse);
    SendDoData(doIndex, '0');
}

// ---- the polling turn ----

bool DoorXJL::ReadDoorContact(unsigned char& value) {
    if (diIndex < 0) return false;  // no door contact configured
    try {
        value = ReadDi(diIndex) ? 1 : 0;
        return true;
    } catch (const std::exception&) {
        return false;  // the controller is gone
    }
}

void DoorXJL::RecordDoor(bool open) {
    door_record record;
    record.data_id = data_id_;
    record.user_id = 0;
    record.action = kDoorAction;
    record.desc = open ? "开启" : "关闭";
    record.added_datetime = ToSeconds(Now());
    database().SaveObject(record);
    doorOpenRecorded = open;
}

int DoorXJL::RefreshStatus() {
    unsigned char contact = 0;
    stateRecord[5] = 0;
    if (ReadDoorContact(contact)) {
        stateRecord[4] = contact;
        if (contact == 1 && !doorOpenRecorded) {
            RecordDoor(true);
        } else if (contact != 1 && doorOpenRecorded) {
            RecordDoor(false);
        }
    }
    const ptime now = Now();
    if (paused) {
        if (!pauseTime.is_special() && now - pauseTime < kPauseLimit) return 0;
        // The pause has lasted long enough: take the port back and poll.
        paused = false;
        OpenPort();
    }
    if (busy_ != 0 && !last_update_.is_special() && now - last_update_ <= kBusyHold) return 0;
    TAVSPDevice::RefreshStatus();
    // Acknowledgements carry nothing that names their command: one is
    // matched to the card at the front of deleteCards, else to currentUser.
    // A new round starts with neither, whatever the last one left
    // unanswered (a refusal, a controller that said nothing until the turn
    // was reset or taken away): otherwise the next acknowledgement, an
    // ADDLST's say, would be taken for that card's deletion, and its user
    // left unmarked and the card on the controller until a later round. A
    // card still unknown is found again at the next list comparison.
    deleteCards.clear();
    currentUser.reset();
    step = kPollSent;
    SendPoll();
    return 1;
}

int DoorXJL::process(unsigned char* bytes, uint32_t length) {
    if (bytes == nullptr) length = 0;
    TAVSPDevice::process(bytes, length);
    if (paused) {
        ClearReceived();
        return 1;
    }
    if (!AppendReceived(bytes, length)) {
        // A babbling line: drop the chunk and end the exchange (Reset empties
        // the buffer, so the next exchange starts clean).
        RoundDone();
        return 0;
    }
    switch (step) {
        case kPollSent:
            return OnPollReply();
        case kOpenDoorSent:
            return OnOpenDoorReply();
        case kUserCommandSent:
            return OnUserCommandReply();
        case kEventCountSent:
            return OnEventCountReply();
        case kEventRecords:
            return OnEventRecord();
        case kUserCountSent:
            return OnUserCountReply();
        case kUserEntries:
            return OnUserEntry();
        case kTimeSyncSent:
            return OnTimeSyncReply();
        default:
            return 1;
    }
}

int DoorXJL::EndExchange() {
    RoundDone();
    return 0;
}

int DoorXJL::OnPollReply() {
    if (recv_length_ == 0) return 1;
    const unsigned char status = recv_buffer_[0];
    ClearReceived();
    if (status & 0x02) {  // the controller holds new events
        SendGetInf(false);
        return 1;
    }
    const int k = pollCount;
    pollCount = k + 1;
    if (k % 12 != 0) return SyncPendingUsers();
    if ((k + 1) % 360 != 1) {
        SendGetInf(true);
        return 1;
    }
    if (k + 1 > 360) pollCount = 1;
    const auto payload = door_xjl::TimerPayload(Now());
    SendCommand(Command::STimer, payload.data(), payload.size());
    step = kTimeSyncSent;
    return 1;
}

int DoorXJL::OnTimeSyncReply() {
    if (recv_length_ < 3) return 1;
    const bool accepted = recv_buffer_[0] == 0x26 && recv_buffer_[1] == 0x26 && recv_buffer_[2] == 0x26;
    ClearReceived();
    if (!accepted) return EndExchange();
    SendGetInf(true);
    return 1;
}

int DoorXJL::OnOpenDoorReply() {
    if (recv_length_ == 0) return 1;
    if (recv_buffer_[0] != 0x26) {
        openResult = 2;
    } else {
        if (recv_length_ < 3) return 1;
        openResult = (recv_buffer_[1] == 0x26 && recv_buffer_[2] == 0x26) ? 1 : 2;
    }
    // The door-open command is over: a later request need not wait for it.
    busy_ = 0;
    return EndExchange();
}

// ---- control ----

int DoorXJL::DeviceIoControl(int action, const void* in, int in_len, void* out, int out_len,
                             int& used) {
    switch (action) {
        case 1: {
            int answer = 0;
            if (busy_ != 0) {
                busy_ = 0;
                ClosePort();
                paused = true;
                pauseTime = Now();
                answer = 2;
            } else {
                paused = false;
                OpenPort();
                busy_ = 1;
                step = kOpenDoorSent;
                ClearReceived();
                openResult = 0;
                const unsigned char payload[2] = {0, 0};
                SendCommand(Command::OpDoor, payload, 2);
                answer = 1;
            }
            if (out != nullptr && out_len >= 4) {
                std::memcpy(out, &answer, sizeof answer);
                used = 4;
            }
            return 0;
        }
        case 2:
            if (out != nullptr && out_len >= 4) {
                std::memcpy(out, &openResult, sizeof openResult);
                used = 4;
                return 0;
            }
            used = 0;
            return 1;
        case 4:
            RelayPulse();
            return 0;
        case 320: {
            std::string request;
            if (in != nullptr && in_len > 0) request.assign(static_cast<const char*>(in), in_len);
            std::cout << " doId " << request << " out " << doIndex << std::endl;
            if (request.size() >= kDoorAccessCodeLength &&
                request.compare(0, kDoorAccessCodeLength, kDoorAccessCode) == 0)
                RelayPulse();
            return 0;
        }
        default:
            return 0;
    }
}

// ---- users ----

int DoorXJL::SendNextQueued() {
    while (!sendQueue.empty()) {
        currentUser = sendQueue.front();
        sendQueue.pop_front();
        if (SendCurrentUser() == 1) {
            step = kUserCommandSent;
            return 1;
        }
    }
    currentUser.reset();
    return EndExchange();
}

int DoorXJL::SyncPendingUsers() {
    const auto rows = database().GetDoorUser(data_id_, {kToSend, kToDelete});
    sendQueue.assign(rows.begin(), rows.end());
    return SendNextQueued();
}

int DoorXJL::PushAllUsers() {
    const auto rows = database().GetDoorUser(data_id_, {kToSend, kSent});
    sendQueue.assign(rows.begin(), rows.end());
    return SendNextQueued();
}

int DoorXJL::SendCurrentUser() {
    if (!currentUser) return 0;
    const std::string& status = currentUser->status;
    const bool add = status == kToSend || status == kSent;
    if (!add && status != kToDelete) return 0;
    uint32_t card = 0;
    if (!door_xjl::ParseCard(currentUser->card_no, card)) {
        // Never sent as card 0: that would add or delete somebody else.
        std::cout << "DoorXJL data_id:" << data_id_ << " door_user " << currentUser->id
                  << " card_no \"" << currentUser->card_no << "\" is not a card number, skipped"
                  << std::endl;
        return 0;
    }
    if (add) {
        const auto payload =
            door_xjl::AddListPayload(card, currentUser->user_id, currentUser->expire_date);
        SendCommand(Command::AddLst, payload.data(), payload.size());
    } else {
        SendDelList(card);
    }
    return 1;
}

void DoorXJL::CommitCurrentUser() {
    if (!currentUser) return;
    DatabaseHelper& db = database();
    // The row is changed only in the state it was sent in: another program
    // may have changed it meanwhile.
    if (currentUser->status == kToSend) {
        auto row = db.GetObject<door_user>(currentUser->id);
        if (!row || row->status != kToSend) return;
        row->status = kSent;
        row->down_datetime = ToSeconds(Now());
        db.UpdateObject(row);
    } else if (currentUser->status == kToDelete) {
        auto row = db.GetObject<door_user>(currentUser->id);
        if (!row || row->status != kToDelete) return;
        db.EraseObject<door_user>(currentUser->id);
    }
}

int DoorXJL::OnUserCommandReply() {
    if (recv_length_ == 0) return 1;
    if (recv_buffer_[0] != 0x26) {
        // Refused: the row stays as it was, and the exchange ends.
        ClearReceived();
        busy_ = 0;
        return EndExchange();
    }
    if (recv_length_ < 3) return 1;
    const bool accepted = recv_buffer_[1] == 0x26;
    ClearReceived();
    if (!accepted) return EndExchange();

    if (!deleteCards.empty()) {
        deleteCards.pop_front();
        if (deleteCards.empty()) return EndExchange();
        SendDelList(deleteCards.front());
        return 1;
    }
    CommitCurrentUser();
    return SendNextQueued();
}

int DoorXJL::OnUserCountReply() {
    if (recv_length_ < 7) return 1;
    unsigned count = 0;
    const bool recognised = door_xjl::IsUserCountReply(recv_buffer_, recv_length_, count);
    ClearReceived();
    if (!recognised) return EndExchange();
    deleteCards.clear();
    controllerUsers = static_cast<int>(count);
    if (controllerUsers != lastSentUsers) {
        const auto rows = database().GetDoorUser(data_id_, {kSent});
        sentUsers.assign(rows.begin(), rows.end());
        lastSentUsers = static_cast<int>(sentUsers.size());
        // A controller without users (wiped, or new) has no list to read:
        // it gets every user again.
        if (controllerUsers == 0) return PushAllUsers();
        if (controllerUsers == lastSentUsers) return EndExchange();
        SendAck();
        step = kUserEntries;
        return 1;
    }
    if (controllerUsers != 0) return SyncPendingUsers();
    return PushAllUsers();
}

int DoorXJL::OnUserEntry() {
    if (recv_length_ < door_xjl::kUserEntrySize) return 1;
    const uint32_t card = door_xjl::UserEntryCard(recv_buffer_);
    ClearReceived();
    // Cards are compared as numbers, so a card_no stored without its
    // leading zeros still matches.
    const auto match = std::find_if(sentUsers.begin(), sentUsers.end(), [card](const UserRow& row) {
        uint32_t stored = 0;
        return row && door_xjl::ParseCard(row->card_no, stored) && stored == card;
    });
    if (match != sentUsers.end()) {
        sentUsers.erase(match);
    } else {
        deleteCards.push_back(card);
    }
    if (--controllerUsers > 0) {
        SendAck();
        return 1;
    }
    SendClose();
    if (!sentUsers.empty()) sendQueue.assign(sentUsers.begin(), sentUsers.end());
    if (!deleteCards.empty()) {
        step = kUserCommandSent;
        SendDelList(deleteCards.front());
        return 1;
    }
    return SendNextQueued();
}

// ---- events ----

int DoorXJL::OnEventCountReply() {
    if (recv_length_ < 7) return 1;
    unsigned count = 0;
    const bool recognised = door_xjl::IsEventCountReply(recv_buffer_, recv_length_, count);
    ClearReceived();
    if (!recognised) return SyncPendingUsers();
    eventsLeft = static_cast<int>(count);
    if (eventsLeft == 0) return EndEventBatch();
    SendAck();
    step = kEventRecords;
    return 1;
}

int DoorXJL::OnEventRecord() {
    if (recv_length_ < door_xjl::kEventRecordSize) return 1;
    const door_xjl::EventRecord record = door_xjl::DecodeEventRecord(recv_buffer_);
    ClearReceived();
    if (record.is_date) {
        eventTime.tm_year = std::max(record.year + 100, 117);
        eventTime.tm_mon = record.month - 1;
        eventTime.tm_mday = record.day;
        SendAck();
        return 1;
    }
    try {
        StoreEvent(record);
    } catch (const std::exception& e) {
        std::cout << "DoorXJL data_id:" << data_id_ << " event record dropped: " << e.what() << std::endl;
    }
    if (--eventsLeft > 0) {
        SendAck();
        return 1;
    }
    return EndEventBatch();
}

int DoorXJL::EndEventBatch() {
    step = kPollSent;
    busy_ = 0;
    cardUsers.clear();
    SendClose();
    return EndExchange();
}

void DoorXJL::StoreEvent(const door_xjl::EventRecord& record) {
    // A time that cannot be (no date record yet, or an impossible one)
    // drops the record.
    if (record.hour > 23 || record.minute > 59 || eventTime.tm_mday == 0) {
        std::cout << "DoorXJL data_id:" << data_id_ << " event record without a valid time dropped"
                  << std::endl;
        return;
    }
    eventTime.tm_hour = record.hour;
    eventTime.tm_min = record.minute;
    eventTime.tm_sec = 0;
    door_record row;
    row.data_id = data_id_;
    // Throws for a month or day out of range.
    row.added_datetime =
        ptime(boost::gregorian::date(eventTime.tm_year + 1900, eventTime.tm_mon + 1, eventTime.tm_mday),
              time_duration(eventTime.tm_hour, eventTime.tm_min, 0));
    row.card_no = door_xjl::CardText(record.card);
    row.user_id = static_cast<unsigned int>(LookUpCardUser(row.card_no));
    const door_xjl::EventKind kind = door_xjl::ClassifyEvent(record.code, record.byte1);
    row.action = kind.action;
    row.desc = kind.desc;
    if (!kind.keeps_card) {
        row.card_no.clear();
        row.user_id = 0;
    }
    if (kind.saved) database().SaveObject(row);
}

int DoorXJL::LookUpCardUser(const std::string& card_text) {
    const auto known = cardUsers.find(card_text);
    if (known != cardUsers.end()) return known->second;
    const std::string key = "cardno_" + card_text;
    int user_id = 0;
    if (GetCacheInt(key, user_id)) {
        cardUsers[card_text] = user_id;
        return user_id;
    }
    const auto user = database().GetUserByAccessId(card_text);
    user_id = user ? static_cast<int>(user->id) : 0;
    cardUsers[card_text] = user_id;
    const uint32_t v = static_cast<uint32_t>(user_id);
    const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                           static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    SaveCache(key, bytes, 4, 60);
    return user_id;
}

// ---- door contact ----

void DoorXJL::OnDiChange() {
    unsigned char contact = 0;
    if (!ReadDoorContact(contact)) return;
    stateRecord[4] = contact;
    if (contact == 1 && !doorOpenRecorded) {
        RecordDoor(true);
    } else if (contact == 0 && doorOpenRecorded) {
        RecordDoor(false);
    }
    CheckThreshold("door_open_status", "开门状态", static_cast<float>(contact), 1);
    std::vector<rule_value> batch = std::move(pending_rules_);
    pending_rules_.clear();
    pending_rules_.reserve(batch.size());
    // The task keeps the device alive until it has run; a device nobody
    // owns (never the case in the daemon) has its batch dropped.
    if (auto self = weak_from_this().lock()) {
        CheckThresholdWork([self, batch = std::move(batch)] { self->DoBatchCheckThreshold(batch); });
    }
    SaveCache(doorStatusKey, reinterpret_cast<const char*>(stateRecord), kStateRecordSize, 0);
}

TAVSPDevice* DoorXJLProvider::Create() { return new DoorXJL(); }
