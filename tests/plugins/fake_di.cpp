// fakedi: a digital-input device. OnDiValue journals the sample and answers
// the state, inverted when "appSetting" says "invert": true.
#include <memory>
#include <vector>

#include "fake_kit.h"

namespace {

class FakeDiDevice : public fake::FakeDevice<TAVDIDevice> {
public:
    FakeDiDevice() : FakeDevice("fakedi") {}

    char OnDiValue(char value, bool first) override {
        TAVDIDevice::OnDiValue(value, first);
        journal_.Write(std::string("OnDiValue ") + value + (first ? " first" : ""));
        if (!invert_) return value;
        return value == '1' ? '0' : '1';
    }

protected:
    void ParseOwnSettings(const Json::Value& app) override {
        invert_ = app.get("invert", false).asBool();
    }

private:
    bool invert_ = false;
};

}  // namespace

extern "C" std::vector<std::shared_ptr<Provider>> get_providers() {
    return {std::make_shared<fake::FakeProvider<TAVDIDeviceProvider, FakeDiDevice>>()};
}
