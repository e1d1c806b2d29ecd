#include "rpc/thrift_server_handler.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <locale>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/json.h>

#include "core/tav_3rd_controller.h"
#include "core/threshold_controller.h"
#include "hal/fsu_base_hal.h"
#include "store/cache_helper.h"
#include "store/database_helper.h"

namespace {

using tav::rpc::kNothingServes;

constexpr int kNoDevice = -3;
constexpr int kUnusableParameter = 1;

// Device ids are unsigned 32-bit everywhere else: a wider id names no device
// (it must not wrap round onto a small one).
bool IsDataId(int64_t data_id) { return data_id >= 0 && data_id <= int64_t{UINT32_MAX}; }

// jsoncpp's old reader, collecting comments, as the stored settings are
// read everywhere else.
bool ParseJson(const std::string& text, Json::Value& root) {
    Json::Reader reader;
    return reader.parse(text, root, true);
}

long TextToLong(const Json::Value& member) { return std::strtol(member.asString().c_str(), nullptr, 10); }

// The level of a digital output as the caller gave it: the numbers 0 and 1
// or the texts "0" and "1". Anything else (true, "on", 0.5, 2) is refused
// rather than read as a number: strtol made true, "on" and 0.5 into 0 and
// switched the relay off when the caller asked for it on.
bool OutputLevel(const Json::Value& member, char& level) {
    switch (member.type()) {
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue: {
            const double value = member.asDouble();
            if (value != 0.0 && value != 1.0) return false;
            level = value == 0.0 ? '0' : '1';
            return true;
        }
        case Json::stringValue: {
            const std::string text = member.asString();
            if (text != "0" && text != "1") return false;
            level = text[0];
            return true;
        }
        default:
            return false;
    }
}

// A JSON member read as a whole decimal number from 0 to INT_MAX, as
// asString gives it ("3" and 3 alike); false for anything else.
bool WholeIndex(const Json::Value& member, int& out) {
    const std::string text = member.asString();
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > INT_MAX) return false;
    out = static_cast<int>(value);
    return true;
}

// The stored time as "%Y-%m-%d %H:%M:%S"; special values as the facet's words.
std::string FormatTime(const boost::posix_time::ptime& t) {
    std::ostringstream out;
    out.imbue(std::locale(std::locale::classic(),
                          new boost::posix_time::time_facet("%Y-%m-%d %H:%M:%S")));
    out << t;
    return out.str();
}

}  // namespace

ThriftServerHandler::ThriftServerHandler() : ThriftServerHandler(tav::rpc::RpcServices::Daemon()) {}

ThriftServerHandler::ThriftServerHandler(tav::rpc::RpcServices services)
    : services_(std::move(services.OrDaemon())) {}

int32_t ThriftServerHandler::DeviceThresholdFieldChange(const int64_t, const std::string&) { return 0; }

int32_t ThriftServerHandler::DeviceThresholdChange(const int32_t, const bool) { return 0; }

int32_t ThriftServerHandler::DeviceDynamicSettingChange(const int64_t) { return 0; }

int32_t ThriftServerHandler::RefreshVDevice(const int32_t) { return 0; }

int32_t ThriftServerHandler::DoorControl(const int64_t data_id, const int32_t action) {
    return ControlDevice(data_id, action, nullptr, 0);
}

int32_t ThriftServerHandler::DriverControl(const int32_t, const std::string& model, const int32_t action) {
    std::printf("ThriftServerHandler::DriverControl model:%s action:%d\n", model.c_str(), action);
    return 0;
}

void ThriftServerHandler::GetPlugins(std::vector<tav_api::TAVPlugin>& _return, const int32_t) {
    _return.clear();
}

int32_t ThriftServerHandler::DoBatchCheckThreshold(const int64_t, const std::vector<tav_api::RuleValue>&) {
    return 0;
}

int32_t ThriftServerHandler::RefreshNBImei(const std::string&) { return 0; }

int32_t ThriftServerHandler::DeviceIoControl(const int64_t data_id, const int32_t action,
                                             const std::string& parameter) {
    std::printf("ThriftServerHandler::DeviceIoControl data_id:%" PRId64 " action:%d parameter:%s\n"
                "before enter g3rdController\n",
                data_id, action, parameter.c_str());

    TAV3rdController* aux = services_.aux_controller();
    if (aux != nullptr && data_id == 0) {
        std::printf("enter g3rdController\n");
        const int result = aux->HandleAction(0, action, parameter);
        std::printf("thrift ret is %d\n", result);
        return result;
    }
    if (data_id != 0) {
        const int in_len = parameter.size() > static_cast<std::size_t>(INT_MAX)
                               ? INT_MAX
                               : static_cast<int>(parameter.size());
        return ControlDevice(data_id, action, parameter.data(), in_len);
    }

    switch (action) {
        case kActionExit:
            services_.exit_process();
            return 0;  // only where the exit is a stand-in
        case kActionReboot:
            services_.reboot();
            return 0;
        case kActionBoardPicture:
            return BoardPicture();
        case kActionWriteDO:
            return WriteDOFromJson(parameter);
        default:
            return 0;
    }
}

int32_t ThriftServerHandler::ControlDevice(int64_t data_id, int32_t action, const void* in, int in_len) {
    if (!IsDataId(data_id)) return kNoDevice;
    int32_t out = 0;
    int used = 0;
    const int result = services_.device_control(static_cast<uint32_t>(data_id), action, in, in_len,
                                                &out, static_cast<int>(sizeof out), used);
    // The device's own answer is what it wrote, not what the call returned.
    return result < 0 ? result : out;
}

int32_t ThriftServerHandler::BoardPicture() {
    FsuBaseHAL* board = services_.board();
    if (board == nullptr) return kNothingServes;
    const std::string picture = board->ToJson();
    std::cout << "dStr:" << picture << std::endl;
    CacheHelper* cache = services_.cache();
    if (cache != nullptr) cache->SetCacheValue("s105", picture);
    return 0;
}

int32_t ThriftServerHandler::WriteDOFromJson(const std::string& parameter) {
    Json::Value root;
    if (!ParseJson(parameter, root)) return kUnusableParameter;
    // A root that is not an object makes jsoncpp throw: the caller gets an
    // application exception.
    const Json::Value& root_c = root;
    const Json::Value& do_id = root_c["doId"];
    const Json::Value& value = root_c["value"];
    if (do_id.isNull() || value.isNull()) return kUnusableParameter;
    int channel = 0;
    // An output number that is not a whole number would switch some other
    // output (strtol makes "x" channel 0).
    if (!WholeIndex(do_id, channel)) return kUnusableParameter;
    char level = '0';
    if (!OutputLevel(value, level)) return kUnusableParameter;
    FsuBaseHAL* board = services_.board();
    if (board == nullptr) return kNothingServes;
    return board->WriteDO(channel, level) == 0 ? 0 : kUnusableParameter;
}

int32_t ThriftServerHandler::SetDevTypeAlertSetting(const std::string& dev_type, const std::string& var_name,
                                                    const std::string& setting) {
    DatabaseHelper* db = services_.database();
    if (db == nullptr) return kNothingServes;
    const auto row = db->SetDeviceTypeVarThreshold(dev_type, var_name, setting);
    if (!row) return -1;
    ThresholdController* thresholds = services_.thresholds();
    // A setting that is not JSON stays stored and leaves the engine's rules.
    if (thresholds != nullptr) thresholds->LoadGlobalDeviceTypeThreshold(row);
    return 0;
}

void ThriftServerHandler::GetDevTypeAlertSetting(std::vector<tav_api::TAVAlertSetting>& _return,
                                                 const std::string& dev_type, const std::string& var_name) {
    _return.clear();
    DatabaseHelper* db = services_.database();
    const auto row = db != nullptr ? db->GetDeviceTypeThresholdVar(dev_type, var_name) : nullptr;
    if (!row) {
        std::cout << "GetDevTypeAlertSetting fail" << std::endl;
        return;
    }
    std::cout << "GetDevTypeAlertSetting ok" << std::endl;
    Json::Value root;
    if (!ParseJson(row->setting, root)) return;
    for (const Json::Value& element : root) {
        tav_api::TAVAlertSetting s;
        s.type = element["type"].asString();
        s.level = static_cast<int32_t>(TextToLong(element["level"]));
        s.value = std::strtod(element["value"].asString().c_str(), nullptr);
        s.msg = element["msg"].asString();
        s.signal_name = element["signal_name"].asString();
        s.signal_id = element["signal_id"].asString();
        const Json::Value& timeout = element["timeout"];
        s.timeout = timeout.isNull() ? 0 : static_cast<int32_t>(TextToLong(timeout));
        _return.push_back(std::move(s));
    }
}

void ThriftServerHandler::GetAlertList(std::vector<tav_api::TAVAlert>& _return, const int32_t status,
                                       const int32_t offset) {
    _return.clear();
    DatabaseHelper* db = services_.database();
    if (db == nullptr) return;
    for (const auto& row : db->GetAlertList(status, offset)) {
        tav_api::TAVAlert a;
        a.id = static_cast<int32_t>(row->id);
        a.subject = row->signal_name;
        a.msg = row->subject;
        a.status = row->status;
        a.added_datetime = FormatTime(row->added_datetime ? *row->added_datetime : boost::posix_time::ptime());
        a.restore_datetime = row->restore_datetime ? FormatTime(*row->restore_datetime) : std::string();
        _return.push_back(std::move(a));
    }
}
