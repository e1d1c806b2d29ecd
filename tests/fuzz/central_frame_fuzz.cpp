// The central server's byte stream as the session reads it: 12-byte
// headers, the bodies they announce, each frame handed to the dispatcher.
// Bodies live in buffers of exactly their length, so any read past one is
// caught; every action must name a port the board has and stay inside the
// frame's bytes.
//
// Input: byte 0 picks the board version and the port count; the rest is
// the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "comm/comm_log.h"
#include "comm/frame.h"
#include "comm/frame_dispatcher.h"

namespace {

class CheckingActions final : public FrameActions, public SessionEvents {
public:
    int port_count = 0;
    const std::uint8_t* body = nullptr;
    std::uint32_t length = 0;

    void OpenSP(int port, int, int, int) override { CheckPort(port); }
    void WriteSP(int port, const std::uint8_t* data, int n, int parity) override {
        CheckPort(port);
        if (n <= 0 || data != body || static_cast<std::uint32_t>(n) > length) std::abort();
        if (parity < 0 || parity > 4) std::abort();
        unsigned sum = 0;  // touch every byte the port would send
        for (int i = 0; i < n; ++i) sum += data[i];
        (void)sum;
    }
    void CloseSP(int port) override { CheckPort(port); }
    void DelayData(int port, unsigned count) override {
        CheckPort(port);
        if (count > FrameDispatcher::kMaxDelayCount) std::abort();
    }
    void WriteGpioNum(int gpio, char value) override {
        if (gpio < 0 || gpio > FrameDispatcher::kMaxGpio) std::abort();
        CheckValue(value);
    }
    int WriteBoardDo(int index, char value) override {
        if (index < 0 || index >= static_cast<int>(FrameDispatcher::kMaxBoardDo)) std::abort();
        CheckValue(value);
        return index % 2 == 0 ? 0 : -1;
    }
    void OnLoginAcknowledged() override {}
    void OnKeepalive() override {}

private:
    void CheckPort(int port) const {
        if (port < 0 || port >= port_count) std::abort();
    }
    static void CheckValue(char value) {
        if (value != '0' && value != '1') std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        tav::comm::SetLogHook(nullptr);
        return std::freopen("/dev/null", "w", stdout) != nullptr;
    }();
    (void)quiet;
    if (size < 1) return 0;
    static const int kVersions[] = {1, 4, 5, 8};
    CheckingActions actions;
    DispatchConfig config;
    config.device_id = 7;
    config.board_version = kVersions[data[0] & 3];
    config.port_count = (data[0] >> 2) % 40;
    actions.port_count = config.port_count;
    FrameDispatcher dispatcher(actions, actions, config);

    std::size_t at = 1;
    while (size - at >= kFrameHeaderSize) {
        const FrameHeader header = DecodeHeader(data + at);
        at += kFrameHeaderSize;
        // The header must read back as it was written.
        std::uint8_t again[kFrameHeaderSize];
        EncodeHeader(header, again);
        for (std::size_t i = 0; i < kFrameHeaderSize; ++i)
            if (again[i] != data[at - kFrameHeaderSize + i]) std::abort();
        if (!HeaderWithinLimits(header)) break;  // the session drops the link here
        if (header.length > kMaxFrameBody) std::abort();
        if (header.length == 0) {
            actions.body = nullptr;
            actions.length = 0;
            dispatcher.Dispatch(header, nullptr);
            continue;
        }
        if (size - at < header.length) break;  // the rest never arrives
        const std::vector<std::uint8_t> body(data + at, data + at + header.length);
        at += header.length;
        actions.body = body.data();
        actions.length = header.length;
        dispatcher.Dispatch(header, body.data());
    }
    return 0;
}
