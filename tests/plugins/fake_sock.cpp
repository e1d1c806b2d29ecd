// fakesock: a network device. Each Refresh journals itself and, when
// "appSetting" holds "report" (hex bytes), reports them through SendSP with
// the tag "report_type".
#include <memory>
#include <vector>

#include "fake_kit.h"

namespace {

class FakeSocketDevice : public fake::FakeDevice<TAVSocketDevice> {
public:
    FakeSocketDevice() : FakeDevice("fakesock") {}

    void Refresh() override {
        journal_.Write("Refresh");
        if (!report_.empty())
            SendSP(report_type_, report_.data(), static_cast<uint32_t>(report_.size()), false);
    }

protected:
    void ParseOwnSettings(const Json::Value& app) override {
        report_ = fake::ParseHex(app.get("report", "").asString());
        report_type_ = app.get("report_type", 0).asInt();
    }

private:
    std::vector<unsigned char> report_;
    int report_type_ = 0;
};

}  // namespace

extern "C" std::vector<std::shared_ptr<Provider>> get_providers() {
    return {std::make_shared<fake::FakeProvider<TAVSocketDeviceProvider, FakeSocketDevice>>()};
}
