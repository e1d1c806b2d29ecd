// Shared parts of the fake device plug-ins: a journal file each device
// appends its events to, and a control action that calls one named
// forwarder of the device library from inside the plug-in.
//
// Settings read from "appSetting":
//   "journal"         path of the journal file (no journal without it)
//   "control_result"  what DeviceIoControl answers for other actions (0)
//   "load_result"     what LoadFromBuffer answers (1)
//
// Control actions every fake understands:
//   kActionForward  `in` holds a forwarder name; the device calls it with
//                   fixed arguments, journals "forward <name> -> <result>"
//                   and writes the result as an int to `out`.
//   kActionVariant  writes the plug-in's build variant to `out`.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <json/json.h>

#include "vdevice/providers.h"

#ifndef FAKE_VARIANT
#define FAKE_VARIANT 0
#endif

namespace fake {

constexpr int kActionForward = 100;
constexpr int kActionVariant = 101;

inline std::string Hex(const void* bytes, std::size_t length) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", static_cast<const unsigned char*>(bytes)[i]);
        out += two;
    }
    return out;
}

// "01 03 0a" or "01030a" -> bytes; anything that is not a hex digit is skipped.
inline std::vector<unsigned char> ParseHex(const std::string& text) {
    std::vector<unsigned char> out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

class Journal {
public:
    void Open(const std::string& path) { path_ = path; }
    void Write(const std::string& line) {
        if (path_.empty()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        std::ofstream(path_, std::ios::app) << line << '\n';
    }

private:
    std::mutex mutex_;
    std::string path_;
};

inline void WriteInt(void* out, int out_len, int& used, int value) {
    if (out == nullptr || out_len < static_cast<int>(sizeof(int))) return;
    std::memcpy(out, &value, sizeof value);
    used = sizeof value;
}

// The common behaviour of every fake device, on top of one device kind.
template <class Base>
class FakeDevice : public Base {
public:
    explicit FakeDevice(const std::string& type) { this->device_type_ = type; }

    int ParseAppSetting(const Json::Value& settings) override {
        const Json::Value& app = settings["appSetting"];
        if (app.isObject()) {
            journal_.Open(app.get("journal", "").asString());
            control_result_ = app.get("control_result", 0).asInt();
            load_result_ = app.get("load_result", 1).asInt();
            ParseOwnSettings(app);
        }
        Json::FastWriter writer;
        writer.omitEndingLineFeed();
        journal_.Write("Init " + std::to_string(this->DataId()) + " " + writer.write(settings));
        return 1;
    }

    void Reset() override {
        journal_.Write("Reset");
        Base::Reset();
    }

    int LoadFromBuffer(const char* bytes, uint32_t length) override {
        journal_.Write("LoadFromBuffer " + std::to_string(length) + " " + Hex(bytes, length));
        return load_result_;
    }

    int DeviceIoControl(int action, const void* in, int in_len, void* out, int out_len,
                        int& used) override {
        const std::string request(static_cast<const char*>(in), in != nullptr ? in_len : 0);
        journal_.Write("DeviceIoControl " + std::to_string(action) + " " + request);
        if (action == kActionVariant) {
            WriteInt(out, out_len, used, FAKE_VARIANT);
            return FAKE_VARIANT;
        }
        if (action == kActionForward) {
            try {
                const int result = Forward(request);
                journal_.Write("forward " + request + " -> " + std::to_string(result));
                WriteInt(out, out_len, used, result);
                return 0;
            } catch (const std::out_of_range& e) {
                journal_.Write("forward " + request + " threw " + e.what());
                return -7;
            }
        }
        return control_result_;
    }

protected:
    virtual void ParseOwnSettings(const Json::Value& app) {}

    // Calls one forwarder of the device library with fixed arguments.
    int Forward(const std::string& name) {
        static const unsigned char kReport[] = {0x01, 0x02, 0x03};
        static const unsigned char kAddress[] = {0x09};
        static const unsigned char kPlain[] = {0xaa, 0x55};
        if (name == "SendSP") return this->SendSP(5001, kReport, sizeof kReport, false);
        if (name == "SendDelayData") return this->SendDelayData(150);
        if (name == "SendDoData") return this->SendDoData(2, '1');
        if (name == "ReadDi") return this->ReadDi(4) ? 1 : 0;
        if (name == "ReadAi") return static_cast<int>(this->ReadAi(0) * 10);
        if (name == "Get_SP_Value") return static_cast<int>(this->Get_SP_Value(9, "temp"));
        if (name == "CheckThreshold") {
            this->pending_rules_.clear();
            this->CheckThreshold("door_open_status", "开门状态", 1.0f, 1);
            return this->DoBatchCheckThreshold(this->pending_rules_);
        }
        if (name == "CheckThresholdWork") {
            int ran = 0;
            this->CheckThresholdWork([&ran] { ran = 1; });
            return ran;
        }
        if (name == "SaveCache") return this->SaveCache("k", "abc", 3, 60) ? 1 : 0;
        if (name == "GetCacheValue") {
            std::string value;
            return this->GetCacheValue("k", value) ? static_cast<int>(value.size()) : -1;
        }
        if (name == "GetCacheInt") {
            int value = -1;
            return this->GetCacheInt("k", value) ? value : -1;
        }
        if constexpr (std::is_base_of_v<TAVSPDevice, Base>) {
            if (name == "SendParityData")
                return this->SendParityData(kAddress, sizeof kAddress, kParityMark);
            if (name == "SendData") return this->SendData(kPlain, sizeof kPlain);
            if (name == "OpenPort") return this->OpenPort();
            if (name == "ClosePort") return this->ClosePort();
        }
        return -100;
    }

    Journal journal_;
    int control_result_ = 0;
    int load_result_ = 1;
};

// A provider of kind K that makes devices of class D.
template <class K, class D>
class FakeProvider : public K {
public:
    D* Create() override { return new D(); }
};

}  // namespace fake
