// DevManager: the report builders and power-meter routines. Nothing in the
// system calls them yet; the records they read stay 0.
#include <cstdio>
#include <thread>

#include <json/value.h>
#include <json/writer.h>

#include "serial/dev_manager.h"

namespace {

// Compact text, ending with "\n" like every FastWriter text.
std::string Compact(const Json::Value& value) {
    Json::FastWriter writer;
    return writer.write(value);
}

template <std::size_t N>
Json::Value Numbers(const float (&values)[N]) {
    Json::Value list(Json::arrayValue);
    for (float v : values) list.append(static_cast<double>(v));
    return list;
}

}  // namespace

std::string DevManager::GetIOReport() const {
    const auto di = refresh_->State().RawDI();
    const auto ai = refresh_->State().ScaledAI();
    Json::Value root(Json::objectValue);
    root["di"] = Json::Value(Json::arrayValue);
    for (char c : di) root["di"].append(Json::Int(c));  // the character code: 48 or 49
    root["ai"] = Json::Value(Json::arrayValue);
    for (unsigned short v : ai) root["ai"].append(Json::UInt(v));
    // Six output states that nothing sets.
    root["do"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < 6; ++i) root["do"].append(0);
    return Compact(root);
}

std::string DevManager::GetPowerReport(int meter) const {
    if (meter < 0 || meter >= kPowerMeters) return "";
    const PowerMeterRecord& record = power_records_[meter];
    Json::Value root(Json::objectValue);
    root["pxValue"] = Numbers(record.pxValue);
    root["uxRmsValue"] = Numbers(record.uxRmsValue);
    root["ixRmsValue"] = Numbers(record.ixRmsValue);
    root["pfxValue"] = Numbers(record.pfxValue);
    root["freValue"] = Numbers(record.freValue);
    root["esxValue"] = Numbers(record.esxValue);
    return Compact(root);
}

std::string DevManager::GetOnlineReport() {
    Json::Value root(Json::arrayValue);
    root.append("online");
    return Compact(root);
}

void DevManager::PollPowerMeters() {
    std::this_thread::sleep_for(refresh_options_.second);
    for (int meter = 0; meter < pd_count_; ++meter) {
        // Two steps per meter (ask, then read the answer); neither has
        // anything to do until a meter is wired to a port.
    }
}

bool DevManager::MatchPowerBytes(unsigned char a, unsigned char b, unsigned char c, std::uint32_t p) {
    const unsigned char p0 = p & 0xFF, p1 = (p >> 8) & 0xFF, p2 = (p >> 16) & 0xFF, p3 = p >> 24;
    std::printf("a:%2x b:%2x c:%2x vs p0:%2x p1:%2x p2:%2x p3:%2x\n", a, b, c, p0, p1, p2, p3);
    return a == p2 && b == p1 && c == p0;
}
