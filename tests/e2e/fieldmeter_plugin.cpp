// fieldmeter: the device plug-in of the simulated field meter (see
// meter_protocol.h), built on the device library exactly as a vendor's
// serial plug-in is. It is what the end-to-end tests, the demo and the
// benchmark poll.
//
// On its turn the device opens its port once, sends its read request and
// waits for the reply. A good reply is decoded and handed on the way a
// real device does it:
//   - the value is stored in the cache under "<data id>_<var>" as text;
//   - the report {"<var>":<value>} goes to the controller (SendSP);
//   - the value is checked against the thresholds of <var>.
// A reply that fails its check ends the exchange without a value.
//
// "appSetting":
//   "addr"     bus address (1)
//   "var"      variable name of the value ("temp")
//   "journal"  file to append "poll", "value <v>", "bad reply", "reset" to
//   "verbose"  1: print one line per value on standard output
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "vdevice/providers.h"
#include "meter_protocol.h"

namespace {

class FieldMeter : public TAVSPDevice {
public:
    FieldMeter() { device_type_ = "fieldmeter"; }

    int ParseAppSetting(const Json::Value& settings) override {
        const Json::Value& app = settings["appSetting"];
        if (app.isObject()) {
            address_ = static_cast<std::uint8_t>(app.get("addr", 1).asInt());
            var_ = app.get("var", "temp").asString();
            journal_ = app.get("journal", "").asString();
            verbose_ = app.get("verbose", 0).asInt() != 0;
        }
        return 1;
    }

    int RefreshStatus() override {
        TAVSPDevice::RefreshStatus();
        if (!port_opened_) {
            OpenPort();
            port_opened_ = true;
        }
        Journal("poll");
        const fieldmeter::Bytes request = fieldmeter::Request(address_);
        SendData(request.data(), static_cast<uint32_t>(request.size()));
        return 1;
    }

    int process(unsigned char* bytes, uint32_t length) override {
        TAVSPDevice::process(bytes, length);
        if (!AppendReceived(bytes, length)) {
            // More than a reply can be: whatever this is, it is no answer.
            ClearReceived();
            Journal("bad reply");
            return 0;
        }
        if (recv_length_ < fieldmeter::kReplySize) return 1;  // the rest is on its way
        std::uint8_t address = 0;
        std::int16_t tenths = 0;
        const bool ok = fieldmeter::ParseReply(recv_buffer_, recv_length_, address, tenths) &&
                        address == address_;
        ClearReceived();
        if (!ok) {
            Journal("bad reply");
            return 0;
        }
        Publish(static_cast<float>(tenths) / 10.0f, tenths);
        return 0;
    }

    void Reset() override {
        Journal("reset");
        TAVSPDevice::Reset();
    }

    float Get_Value(uint32_t data_id, const std::string& name) const override {
        std::lock_guard<std::mutex> lock(value_mutex_);
        if (!has_value_ || name != var_) throw std::out_of_range("数据未就绪");
        return value_;
    }

    int LoadFromBuffer(const char*, uint32_t) override { return 0; }

private:
    void Publish(float value, std::int16_t tenths) {
        {
            std::lock_guard<std::mutex> lock(value_mutex_);
            value_ = value;
            has_value_ = true;
        }
        // Tenths printed exactly: 23.5, -4.0, 31.2.
        char text[32];
        std::snprintf(text, sizeof text, "%s%d.%d", tenths < 0 ? "-" : "", std::abs(tenths) / 10,
                      std::abs(tenths) % 10);
        Journal(std::string("value ") + text);

        const std::string key = std::to_string(DataId()) + "_" + var_;
        const bool cached =
            SaveCache(key, text, static_cast<uint32_t>(std::strlen(text)), kValueLifetime);
        const std::string report = "{\"" + var_ + "\":" + text + "}";
        SendSP(0, reinterpret_cast<const unsigned char*>(report.data()),
               static_cast<uint32_t>(report.size()), false);
        int alarm = 0;
        if (const auto controller = Controller()) alarm = controller->CheckThreshold(DataId(), var_, 1, value);
        if (verbose_) {
            std::cout << "fieldmeter " << DataId() << ": " << var_ << " " << text
                      << (cached ? ", cached as " + key : std::string(", not cached"))
                      << (alarm != 0 ? ", over its threshold" : ", within its thresholds") << std::endl;
        }
    }

    void Journal(const std::string& line) {
        if (journal_.empty()) return;
        std::ofstream(journal_, std::ios::app) << line << '\n';
    }

    // A value older than a few polls is of no use to anybody.
    static constexpr uint32_t kValueLifetime = 60;

    std::uint8_t address_ = 1;
    std::string var_ = "temp";
    std::string journal_;
    bool verbose_ = false;
    bool port_opened_ = false;
    mutable std::mutex value_mutex_;
    float value_ = 0.0f;
    bool has_value_ = false;
};

class FieldMeterProvider : public TAVSPDeviceProvider {
public:
    TAVSPDevice* Create() override { return new FieldMeter(); }
};

}  // namespace

extern "C" std::vector<std::shared_ptr<Provider>> get_providers() {
    return {std::make_shared<FieldMeterProvider>()};
}
