// libFuzzer target: the DGM reply decoder takes whatever the line brings.
// Whatever the bytes, it must not read outside them, and what it accepts
// must be a whole reply with plain input characters and finite readings.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hal/dgm_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tav::DgmReply r = tav::DecodeDgmReply(reinterpret_cast<const char*>(data), size);
    if (r.status != tav::DgmReply::Ok) {
        if (r.status == tav::DgmReply::BadLength && !r.message.empty()) std::abort();
        return 0;
    }
    if (size != tav::kDgmReplySize || data[size - 1] != '\r') std::abort();
    for (auto di : r.di)
        if (di != '0' && di != '1') std::abort();
    for (int i = 0; i < 8; ++i)
        if (!std::isfinite(r.ai[i]) || r.ai[i] < 0.0f || r.ai[i] > 5.0f) std::abort();
    return 0;
}
