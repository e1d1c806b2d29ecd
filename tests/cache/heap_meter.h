// The C++ heap of this test program, measured: every operator new and
// delete of the program goes through a counter of the bytes in use and
// their highest mark. Exact and independent of thread timing: a buffer
// reserved for a moment counts as much as one kept.
#pragma once

#include <cstddef>

namespace heapmeter {

// Bytes the C++ heap holds now (as the allocator rounds them).
std::size_t InUse();
// The most it held since the last ResetPeak().
std::size_t Peak();
// Starts a new highest mark from what is in use now.
void ResetPeak();

}  // namespace heapmeter
