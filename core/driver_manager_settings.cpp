/*
 * Builds the JSON settings object each device receives from its database row. BuildDeviceSettings
 * starts from BaseAppSetting, which is either the row's extra_para object or an object holding
 * only a leading integer as "addr". It then adds the members for the device kind, the globals
 * b_mode and save_interval, and the row's threshold text when that text parses. The serial helpers
 * split a model into key and driver, read the bus address, and gather the "-dc", "-ac" and "-rc"
 * rows of one port into one linked settings object. All JSON text is read through ParseJsonText,
 * which limits nesting depth.
 */
#include "core/driver_manager_settings.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>

#include <json/reader.h>

#include "settings/settings.h"

namespace tav::driver {

namespace {

// Deep enough for any real settings text, shallow enough for the stack.
constexpr int kJsonDepthLimit = 64;

// Saturates instead of wrapping. For example, 5000000000 gives INT_MAX and -5000000000 gives
// INT_MIN.
int ClampToInt(long long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// The leading decimal integer of a text, as strtol reads it (leading blanks
// and a sign allowed); 0 when there is none.
int LeadingInteger(const std::string& text) {
    errno = 0;
    // "  42abc" gives 42 and "abc" gives 0. A value beyond long's range comes back saturated from
    // strtol and is then clamped again to the int range.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return ClampToInt(value);
}

Json::Value DataIdEntry(const device& row) {
    Json::Value entry(Json::objectValue);
    // As a signed number, the way any JSON reader gives it back.
    entry["data_id"] = static_cast<Json::Int64>(row.data_id);
    return entry;
}

}  // namespace

// `out` is left untouched on any failure, because parsing fills a local value that is moved out
// only on success.
bool ParseJsonText(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = kJsonDepthLimit;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    Json::Value parsed;
    try {
        // The error text is collected but dropped; a syntax error just gives false.
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return false;
    } catch (const std::exception&) {
        return false;  // the reader throws when the nesting limit is exceeded
    }
    out = std::move(parsed);
    return true;
}

Json::Value BaseAppSetting(const std::string& extra_para) {
    Json::Value parsed;
    // A JSON object is returned whole and the kind's members are added to it later. Valid JSON
    // that is not an object, such as "12", falls through and becomes {"addr":12}. "0" or "abc"
    // gives an empty object.
    if (ParseJsonText(extra_para, parsed) && parsed.isObject()) return parsed;
    Json::Value app(Json::objectValue);
    const int addr = LeadingInteger(extra_para);
    if (addr != 0) app["addr"] = addr;
    return app;
}

Json::Value BuildDeviceSettings(const device& row, DeviceKind kind, const std::string& driver) {
    Json::Value app = BaseAppSetting(row.extra_para);
    // Kind members overwrite keys of the same name that came from extra_para. A socket row gets no
    // b_mode.
    switch (kind) {
        case DeviceKind::DigitalInput:
            app["di_index"] = row.port;
            app["b_mode"] = b_mode;
            break;
        case DeviceKind::AnalogueInput:
            app["ai_index"] = row.port;
            app["b_mode"] = b_mode;
            break;
        case DeviceKind::Serial:
            app["b_mode"] = b_mode;
            break;
        case DeviceKind::Socket:
            break;
    }
    // SaveInterval is set for every kind and overrides any value in extra_para.
    app["SaveInterval"] = save_interval;
    if (kind == DeviceKind::Serial && !driver.empty()) app["py_driver"] = driver;

    Json::Value settings(Json::objectValue);
    settings["appSetting"] = app;
    Json::Value threshold;
    // Any parsed JSON type is kept, not only objects. Empty or invalid text leaves the key out.
    if (ParseJsonText(row.threshold_setting, threshold)) settings["thresholdSetting"] = threshold;
    if (kind == DeviceKind::Socket && row.model == "camera")
        settings["website_image_dir"] = "/opt/images";
    return settings;
}

// Examples: "17x" gives 17, 3.9 gives 3, -2.5 gives -2, and 1e12 gives INT_MAX. Any other type,
// such as a bool or an object, gives 0 while `present` is still set to true.
int BusAddress(const Json::Value& app_setting, bool& present) {
    present = false;
    if (!app_setting.isObject()) return 0;
    const Json::Value& addr = app_setting["addr"];
    if (addr.isNull()) return 0;
    present = true;
    if (addr.isString()) return LeadingInteger(addr.asString());
    if (addr.isIntegral()) {
        if (addr.isInt64()) return ClampToInt(addr.asInt64());
        // Only an unsigned value above the int64 range reaches this line.
        return INT_MAX;  // an unsigned value beyond the signed range
    }
    if (addr.isDouble()) {
        // trunc rounds toward zero before the range checks, so -2.9 gives -2.
        const double value = std::trunc(addr.asDouble());
        if (std::isnan(value)) return 0;
        if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
        if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
        return static_cast<int>(value);
    }
    return 0;
}

// "ups-snmp" gives {"ups","snmp"}, "a-b-c" gives {"a","b-c"}, "-x" gives {"-x",""}, and "ups"
// gives {"ups","ups"}.
std::pair<std::string, std::string> SplitSerialModel(const std::string& model) {
    const std::size_t dash = model.find('-');
    if (dash == std::string::npos) return {model, model};
    if (dash == 0) return {model, std::string()};
    return {model.substr(0, dash), model.substr(dash + 1)};
}

LinkedRole LinkedRoleOf(const std::string& model) {
    // The match is case-sensitive and needs the dash, so "dc" alone gives None while "x-dc" gives
    // Dc.
    if (model.size() < 3) return LinkedRole::None;
    const std::string tail = model.substr(model.size() - 3);
    if (tail == "-dc") return LinkedRole::Dc;
    if (tail == "-ac") return LinkedRole::Ac;
    if (tail == "-rc") return LinkedRole::Rc;
    return LinkedRole::None;
}

bool BuildLinkedSettings(const std::vector<boost::shared_ptr<device>>& rows, Json::Value& settings,
                         boost::shared_ptr<device>& rc_row) {
    Json::Value dc;  // null until a "-dc" row appears
    Json::Value ac;
    Json::Value rc;
    rc_row.reset();
    // "-dc" and "-ac" rows are appended in row order as {"data_id":n} entries. A later "-rc" row
    // replaces an earlier one.
    for (const auto& row : rows) {
        switch (LinkedRoleOf(row->model)) {
            case LinkedRole::Dc:
                dc.append(DataIdEntry(*row));
                break;
            case LinkedRole::Ac:
                ac.append(DataIdEntry(*row));
                break;
            case LinkedRole::Rc:
                rc = DataIdEntry(*row);
                rc_row = row;
                break;
            case LinkedRole::None:
                break;
        }
    }
    // Without an "-rc" row, `settings` is left unchanged.
    if (!rc_row) return false;

    Json::Value app;
    // Text that is not JSON, an empty text included, is kept as a plain string value.
    if (!ParseJsonText(rc_row->extra_para, app)) app = Json::Value(rc_row->extra_para);
    settings = Json::Value(Json::objectValue);
    settings["appSetting"] = app;
    settings["acSetting"] = ac;
    // A port with no "-dc" row gives null here, not an empty array.
    settings["dcSetting"] = dc;
    settings["rcSetting"] = rc;
    return true;
}

}  // namespace tav::driver
