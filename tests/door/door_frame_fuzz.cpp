// Fuzz target: whatever the controller answers, in whatever step the
// device is, DoorXJL must neither crash nor read or write out of bounds.
//
// Input: byte 0 picks the step, byte 1 the chunk size; the rest arrives in
// chunks of that size. The controller records nothing and the database
// cannot be opened, so every lookup comes back empty.
//
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "devices/DoorXJL.h"
#include "devices/door_xjl_protocol.h"
#include "store/database_helper.h"

namespace {

class QuietController final : public TAVController {
public:
    int AddAlert(uint32_t, int, const std::string&, const std::string&, const std::string&, uint16_t) override {
        return 0;
    }
    bool RestoreAlert(uint32_t, int, const std::string&, uint16_t) override { return false; }
    bool HasAlert(uint32_t, int, const std::string&, uint16_t) override { return false; }
    bool ReadDi(int) override { return false; }
};

DatabaseHelper& NoDatabase() {
    static DatabaseHelper db([] {
        DatabaseHelperOptions o;
        o.path = "/nonexistent-tav-fuzz/TAVDevice.db";
        o.retry_pause_ms = 0;
        o.busy_timeout_ms = 0;
        return o;
    }());
    return db;
}

class FuzzDoor : public DoorXJL {
public:
    void SetStep(int s) { step = s; }
};

const int kSteps[] = {0, 1, 10, 12, 13, 14, 15, 16, 7};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static auto controller = std::make_shared<QuietController>();
    auto door = std::make_shared<FuzzDoor>();
    door->SetDatabase(&NoDatabase());
    Json::Value settings;
    settings["appSetting"]["doorId"] = 5;
    settings["appSetting"]["diId"] = 1;
    door->Init(controller, 1, settings);
    door->RefreshStatus();
    door->SetStep(kSteps[data[0] % (sizeof kSteps / sizeof kSteps[0])]);
    const size_t chunk = data[1] == 0 ? 1 : data[1];
    std::vector<unsigned char> copy(data + 2, data + size);
    for (size_t at = 0; at < copy.size(); at += chunk) {
        const size_t n = std::min(chunk, copy.size() - at);
        door->process(copy.data() + at, static_cast<uint32_t>(n));
    }
    // The decoders alone, on the same bytes.
    if (copy.size() >= door_xjl::kEventRecordSize) {
        const auto record = door_xjl::DecodeEventRecord(copy.data());
        (void)door_xjl::ClassifyEvent(record.code, record.byte1);
    }
    unsigned count = 0;
    (void)door_xjl::IsEventCountReply(copy.data(), copy.size(), count);
    (void)door_xjl::IsUserCountReply(copy.data(), copy.size(), count);
    return 0;
}
