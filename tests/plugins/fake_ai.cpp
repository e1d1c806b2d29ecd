// fakeai: an analogue-input device. OnAiValue journals the raw sample and
// answers raw * "scale" + "offset" (1 and 0 unless "appSetting" says).
#include <memory>
#include <vector>

#include "fake_kit.h"

namespace {

class FakeAiDevice : public fake::FakeDevice<TAVAIDevice> {
public:
    FakeAiDevice() : FakeDevice("fakeai") {}

    float OnAiValue(int16_t raw) override {
        TAVAIDevice::OnAiValue(raw);
        journal_.Write("OnAiValue " + std::to_string(raw));
        return static_cast<float>(raw) * scale_ + offset_;
    }

protected:
    void ParseOwnSettings(const Json::Value& app) override {
        scale_ = app.get("scale", 1.0).asFloat();
        offset_ = app.get("offset", 0.0).asFloat();
    }

private:
    float scale_ = 1.0f;
    float offset_ = 0.0f;
};

}  // namespace

extern "C" std::vector<std::shared_ptr<Provider>> get_providers() {
    return {std::make_shared<fake::FakeProvider<TAVAIDeviceProvider, FakeAiDevice>>()};
}
