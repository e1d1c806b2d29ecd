// The text columns of device rows as the driver manager reads them: the
// extra parameters and threshold setting of a device, its model, and a
// threshold row's rules. Nothing may throw, and every rule made must be
// usable by the threshold check.
//
// Input: fields separated by NUL bytes: extra_para, threshold_setting,
// model, a device_threshold setting; byte 0 of the first field picks the
// device kind.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "core/driver_manager_settings.h"
#include "core/threshold_rule.h"
#include "store/persistent.h"

namespace {

std::vector<std::string> Fields(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && fields.size() < 4)
            fields.emplace_back();
        else
            fields.back().push_back(static_cast<char>(data[i]));
    }
    fields.resize(4);
    return fields;
}

void CheckRules(const Json::Value& elements) {
    ThresholdRuleList rules = ParseThresholdRules(elements);
    NameRuleStates(rules);
    for (const ThresholdRule& rule : rules) {
        if (!std::isfinite(rule.value)) std::abort();
        if (rule.key != rule.type + "_" + std::to_string(rule.level)) std::abort();
        if (rule.state_name.compare(0, rule.key.size(), rule.key) != 0) std::abort();
    }
}

// A threshold setting: variable name -> rules, as a device's column holds it.
void CheckSetting(const Json::Value& setting) {
    if (setting.isObject())
        for (const auto& name : setting.getMemberNames()) CheckRules(setting[name]);
    else
        CheckRules(setting);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tav::driver;
    const std::vector<std::string> f = Fields(data, size);
    static const DeviceKind kKinds[] = {DeviceKind::DigitalInput, DeviceKind::AnalogueInput,
                                        DeviceKind::Serial, DeviceKind::Socket};
    const DeviceKind kind = kKinds[(f[0].empty() ? 0 : static_cast<unsigned char>(f[0][0])) % 4];

    device row;
    row.id = 1;
    row.data_id = 100;
    row.dev_type = 2;
    row.port = 3;
    row.extra_para = f[0];
    row.threshold_setting = f[1];
    row.model = f[2];
    const Json::Value settings = BuildDeviceSettings(row, kind, "py_driver");
    if (!settings["appSetting"].isObject()) std::abort();
    bool present = false;
    (void)BusAddress(settings["appSetting"], present);
    if (settings.isMember("thresholdSetting")) CheckSetting(settings["thresholdSetting"]);

    const auto split = SplitSerialModel(row.model);
    if (split.first.empty() && !row.model.empty()) std::abort();
    (void)LinkedRoleOf(row.model);

    // The same texts as one port's rows of a linked device.
    std::vector<boost::shared_ptr<device>> rows;
    for (const char* ending : {"-dc", "-ac", "-rc"}) {
        auto r = boost::make_shared<device>(row);
        r->model += ending;
        rows.push_back(r);
    }
    rows.push_back(boost::make_shared<device>(row));
    Json::Value linked;
    boost::shared_ptr<device> rc_row;
    if (!BuildLinkedSettings(rows, linked, rc_row) || !rc_row) std::abort();

    Json::Value threshold;
    if (ParseThresholdSettingText(f[3], threshold)) {
        CheckRules(threshold);
        CheckSetting(threshold);
    }
    return 0;
}
