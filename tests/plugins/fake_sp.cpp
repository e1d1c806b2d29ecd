// fakesp: a scriptable serial device. On its turn it sends a Modbus-style
// request (the scripted bytes plus their CRC), collects the reply, checks
// the reply's CRC and reports the reply through SendSP.
//
// Settings of "appSetting" besides those of fake_kit.h:
//   "request"        hex bytes of the request without CRC; none: nothing to send
//   "reply_length"   bytes of a complete reply with CRC (default: read from
//                    a function 3/4 reply's byte count)
//   "report_type"    tag passed to SendSP (default 0)
//   "parity"         parity of the request write; 0 sends it with SendData
//   "bit_rate"       bit rate OpenPort uses (default the library's 9600)
//   "refresh_result" what RefreshStatus answers after sending (default 1)
//
// Build variants: FAKE_SP_TYPE sets the device type, FAKE_VARIANT the
// number kActionVariant answers.
#include <memory>
#include <vector>

#include "fake_kit.h"

#ifndef FAKE_SP_TYPE
#define FAKE_SP_TYPE "fakesp"
#endif

namespace {

uint16_t ModbusCrc(const unsigned char* bytes, std::size_t length) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

class FakeSpDevice : public fake::FakeDevice<TAVSPDevice> {
public:
    FakeSpDevice() : FakeDevice(FAKE_SP_TYPE) {}

    int RefreshStatus() override {
        TAVSPDevice::RefreshStatus();
        journal_.Write("RefreshStatus");
        if (request_.empty()) return 0;
        std::vector<unsigned char> frame = request_;
        const uint16_t crc = ModbusCrc(frame.data(), frame.size());
        frame.push_back(static_cast<unsigned char>(crc & 0xFF));
        frame.push_back(static_cast<unsigned char>(crc >> 8));
        if (parity_ == 0) {
            SendData(frame.data(), static_cast<uint32_t>(frame.size()));
        } else {
            SendParityData(frame.data(), static_cast<uint32_t>(frame.size()),
                           static_cast<EnumParity>(parity_));
        }
        return refresh_result_;
    }

    int process(unsigned char* bytes, uint32_t length) override {
        TAVSPDevice::process(bytes, length);
        journal_.Write("process " + fake::Hex(bytes, length));
        if (!AppendReceived(bytes, length)) {
            journal_.Write("overflow");
            ClearReceived();
            return 0;
        }
        const uint32_t expected = ExpectedLength();
        if (expected == 0 || recv_length_ < expected) return 1;
        const uint16_t crc = ModbusCrc(recv_buffer_, expected - 2);
        const bool crc_ok = recv_buffer_[expected - 2] == (crc & 0xFF) &&
                            recv_buffer_[expected - 1] == (crc >> 8);
        if (crc_ok) {
            journal_.Write("reply " + fake::Hex(recv_buffer_, expected));
            SendSP(report_type_, recv_buffer_, expected, false);
        } else {
            journal_.Write("crc error");
        }
        ClearReceived();
        return 0;
    }

    int BufferedLength() const { return static_cast<int>(recv_length_); }

protected:
    void ParseOwnSettings(const Json::Value& app) override {
        request_ = fake::ParseHex(app.get("request", "").asString());
        reply_length_ = app.get("reply_length", 0).asUInt();
        report_type_ = app.get("report_type", 0).asInt();
        parity_ = app.get("parity", 0).asInt();
        refresh_result_ = app.get("refresh_result", 1).asInt();
        if (app.isMember("bit_rate")) bit_rate_ = app["bit_rate"].asInt();
    }

private:
    uint32_t ExpectedLength() const {
        if (reply_length_ != 0) return reply_length_;
        if (recv_length_ < 3) return 0;
        if (recv_buffer_[1] & 0x80) return 5;  // exception reply
        return 5u + recv_buffer_[2];           // address, function, count, data, CRC
    }

    std::vector<unsigned char> request_;
    uint32_t reply_length_ = 0;
    int report_type_ = 0;
    int parity_ = 0;
    int refresh_result_ = 1;
};

}  // namespace

extern "C" std::vector<std::shared_ptr<Provider>> get_providers() {
    return {std::make_shared<fake::FakeProvider<TAVSPDeviceProvider, FakeSpDevice>>()};
}
