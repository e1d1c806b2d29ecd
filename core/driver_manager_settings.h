// The device settings object every device receives through Init, and the
// small text rules of device rows it is built from.
//
// Pure functions of a row and the settings globals (b_mode, save_interval):
// no I/O, no logging. DriverManager adds the messages.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include "store/persistent.h"

namespace tav::driver {

// The four kinds of created device (dev_type 0, 1, 2 or 5, 4).
enum class DeviceKind { DigitalInput, AnalogueInput, Serial, Socket };

// Parses JSON text written by other programs into `out`, with a nesting
// limit so that a hostile row cannot exhaust the stack. False when the text
// is not JSON (an empty text included).
bool ParseJsonText(const std::string& text, Json::Value& out);

// "appSetting" before the kind's own members: the extra_para object, or an
// empty object holding "addr" when the text begins with a decimal integer
// other than 0 (as strtol reads it).
Json::Value BaseAppSetting(const std::string& extra_para);

// The whole settings object of a DI, AI, serial or socket row:
// "appSetting" with the kind's members, "thresholdSetting" when the row's
// text parses, "website_image_dir" for a "camera" socket row. `driver` is
// the serial driver name ("py_driver" when not empty).
Json::Value BuildDeviceSettings(const device& row, DeviceKind kind, const std::string& driver);

// The bus address of a serial device from its "appSetting": "addr" read as
// decimal (a number's integer part, a string's leading integer, anything
// else 0); 0 without "addr". Sets `present` when "addr" is there.
int BusAddress(const Json::Value& app_setting, bool& present);

// A non-linked serial model split at its first '-': {provider key, driver}.
// No '-': the whole model for both. A leading '-': the whole model as the
// key and no driver.
std::pair<std::string, std::string> SplitSerialModel(const std::string& model);

// Linked-device role of a serial model, by its exact ending.
enum class LinkedRole { None, Dc, Ac, Rc };
LinkedRole LinkedRoleOf(const std::string& model);

// The settings object of the linked device made of one port's rows (in row
// order). False when the rows hold no "-rc" row; otherwise `rc_row` is the
// last "-rc" row, whose data id and model (less "-rc") make the device.
bool BuildLinkedSettings(const std::vector<boost::shared_ptr<device>>& rows, Json::Value& settings,
                         boost::shared_ptr<device>& rc_row);

}  // namespace tav::driver
