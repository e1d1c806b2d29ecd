#include "serial/ai_scaling.h"

#include <cmath>
#include <cstdint>

namespace tav {

std::optional<unsigned short> ScaleAI(float value) {
    if (std::isnan(value) || value + 1.0f < 0.0001f) return std::nullopt;
    // Single precision on purpose: the reported units are what the board's
    // float maths gives, step by step.
    float product = value * 10000.0f;
    product = product / 5.0f;
    if (!(product > 0.0f)) return static_cast<unsigned short>(0);
    if (product >= 65535.0f) return static_cast<unsigned short>(65535);
    return static_cast<unsigned short>(static_cast<std::uint32_t>(product));
}

}  // namespace tav
