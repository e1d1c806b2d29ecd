// Plug-ins that load badly, one per build variant:
//   BROKEN_NO_ENTRY     exports no "get_providers"
//   BROKEN_MIXED_KIND   an analogue-input provider ("wrongkind") next to a
//                       digital-input one ("rightkind")
//   BROKEN_NULL_CREATE  an empty element and a provider whose Create
//                       returns null
//   BROKEN_THROWS       "get_providers" throws
#include <memory>
#include <stdexcept>
#include <vector>

#include "fake_kit.h"

namespace {

class PlainDi : public fake::FakeDevice<TAVDIDevice> {
public:
    PlainDi() : FakeDevice("rightkind") {}
};

class PlainAi : public fake::FakeDevice<TAVAIDevice> {
public:
    PlainAi() : FakeDevice("wrongkind") {}
};

class NullProvider : public TAVDIDeviceProvider {
public:
    TAVDIDevice* Create() override { return nullptr; }
};

}  // namespace

#if defined(BROKEN_NO_ENTRY)
extern "C" int plugin_without_entry() { return 1; }
#elif defined(BROKEN_MIXED_KIND)
extern "C" std::vector<std::shared_ptr<Provider>> get_providers() {
    return {std::make_shared<fake::FakeProvider<TAVAIDeviceProvider, PlainAi>>(),
            std::make_shared<fake::FakeProvider<TAVDIDeviceProvider, PlainDi>>()};
}
#elif defined(BROKEN_NULL_CREATE)
extern "C" std::vector<std::shared_ptr<Provider>> get_providers() {
    return {nullptr, std::make_shared<NullProvider>()};
}
#elif defined(BROKEN_THROWS)
extern "C" std::vector<std::shared_ptr<Provider>> get_providers() {
    throw std::runtime_error("no providers today");
}
#endif
