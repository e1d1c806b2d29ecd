/*
 * Implements the base device's link to the daemon. Init or InitV store the weak controller pointer
 * and the data id, and every later call locks that pointer first. Sends and queries that find the
 * controller gone return 0 or false, while ReadDi, ReadAi and Get_SP_Value throw std::out_of_range
 * instead of returning a value. Channel indexes shift from the device's count from 0 to the
 * controller's count from 1. CheckThreshold only queues values in pending_rules_, and they reach
 * the controller when the device passes a batch to DoBatchCheckThreshold.
 */
#include "vdevice/tav_vdevice.h"

#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {
const char kNotReady[] = "数据未就绪";
}  // namespace

TAVVDevice::TAVVDevice() = default;
TAVVDevice::~TAVVDevice() = default;

void TAVVDevice::Reset() {}

int TAVVDevice::InitV(TAVVDevice* parent, unsigned data_id, const Json::Value& settings) {
    // With a null parent, the controller already held is kept, and only the data id and the
    // settings change.
    if (parent != nullptr) controller_ = parent->controller_;
    data_id_ = data_id;
    return ParseAppSetting(settings);
}

int TAVVDevice::Init(std::weak_ptr<TAVController> controller, uint32_t data_id,
                     const Json::Value& settings) {
    controller_ = std::move(controller);
    data_id_ = data_id;
    return ParseAppSetting(settings);
}

int TAVVDevice::ParseAppSetting(const Json::Value& /*settings*/) { return 1; }

bool TAVVDevice::IsSupportDevice(const std::string& type) const {
    // Strings of different lengths fail at once, which also keeps the loop below inside both
    // strings.
    if (type.size() != device_type_.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        const auto a = static_cast<unsigned char>(type[i]);
        const auto b = static_cast<unsigned char>(device_type_[i]);
        // Each byte goes through unsigned char because std::tolower is undefined for negative
        // values other than EOF. For example, "ABC" matches a device_type_ of "abc".
        if (std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
}

int TAVVDevice::SendSP(int type, const unsigned char* bytes, uint32_t length, bool /*flag*/) {
    const auto controller = Controller();
    return controller ? controller->SendDeviceData(data_id_, type, bytes, length) : 0;
}

int TAVVDevice::SendDelayData(int count) {
    const auto controller = Controller();
    return controller ? controller->DelayData(data_id_, count) : 0;
}

int TAVVDevice::SendDoData(int index, char value) {
    const auto controller = Controller();
    // Index 0 becomes output 1 on the controller, and unlike the sends, no data id is passed.
    return controller ? controller->SendDoData(index + 1, value) : 0;
}

bool TAVVDevice::ReadDi(int index) {
    const auto controller = Controller();
    // A missing controller throws instead of returning false, so a caller cannot take it for an
    // inactive input.
    if (!controller) throw std::out_of_range(kNotReady);
    return controller->ReadDi(index + 1);
}

float TAVVDevice::ReadAi(int index) {
    const auto controller = Controller();
    if (!controller) throw std::out_of_range(kNotReady);
    return controller->ReadAi(index + 1);
}

float TAVVDevice::Get_SP_Value(uint32_t data_id, const std::string& var_name) {
    const auto controller = Controller();
    if (!controller) throw std::out_of_range(kNotReady);
    return controller->Get_SP_Value(data_id, var_name);
}

void TAVVDevice::CheckThreshold(const std::string& var_name, const std::string& label,
                                const float& value, int index) {
    rule_value rule;
    rule.is_bool = false;
    rule.var_name = var_name;
    rule.subject = label;
    rule.value = value;
    rule.index = static_cast<uint16_t>(index);
    // Nothing is sent here; the queue grows until the device takes the rules out and passes them
    // to DoBatchCheckThreshold.
    pending_rules_.push_back(std::move(rule));
}

int TAVVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& batch) {
    const auto controller = Controller();
    return controller ? controller->DoBatchCheckThreshold(data_id_, batch) : 0;
}

void TAVVDevice::CheckThresholdWork(std::function<void()> work) {
    // If the controller is gone, the work is dropped and never runs.
    if (const auto controller = Controller()) controller->Post(std::move(work));
}

bool TAVVDevice::SaveCache(const std::string& key, const char* bytes, uint32_t length,
                           uint32_t lifetime_seconds) {
    const auto controller = Controller();
    return controller ? controller->SaveCache(key, bytes, length, lifetime_seconds) : false;
}

bool TAVVDevice::GetCacheValue(const std::string& key, std::string& value) {
    const auto controller = Controller();
    return controller ? controller->GetCacheValue(key, value) : false;
}

bool TAVVDevice::GetCacheInt(const std::string& key, int& value) {
    std::string bytes;
    // A value shorter than an int fails, and a longer one contributes only its first sizeof(int)
    // bytes.
    if (!GetCacheValue(key, bytes) || bytes.size() < sizeof(int)) return false;
    // memcpy reads the string's bytes whatever their alignment.
    std::memcpy(&value, bytes.data(), sizeof(int));
    return true;
}
