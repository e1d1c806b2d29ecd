// Scaling of an analogue input's board value to the unsigned 16-bit number
// the status reports carry: one unit is 1/2000 of the board's value
// (1.0 gives 2000).
#pragma once

#include <optional>

namespace tav {

// The scaled value of `value`, or nothing when the input has no new value:
// the board's -1.0 for a missing input (anything with value + 1 below
// 0.0001) and NaN, for which the caller keeps the previous value.
// Computed as value x 10000 / 5 in single precision and truncated; a
// negative product gives 0 and a product of 65535 or more (value 32.7675
// and up, infinity included) gives 65535 rather than wrapping round to a
// small, plausible-looking reading.
std::optional<unsigned short> ScaleAI(float value);

}  // namespace tav
