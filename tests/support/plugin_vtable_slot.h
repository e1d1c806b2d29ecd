// The slot a virtual member function occupies in its class's table of
// virtual functions, read from the pointer-to-member representation of the
// Itanium C++ ABI (GCC and Clang on Linux). Plug-ins are compiled against
// these slots, so tests pin them.
#pragma once

#include <cstddef>
#include <cstring>

namespace tavtest {

// -1 when `member` is not virtual.
template <class MemberPointer>
long VtableSlot(MemberPointer member) {
    struct Representation {
        std::ptrdiff_t ptr;
        std::ptrdiff_t adj;
    };
    static_assert(sizeof(MemberPointer) == sizeof(Representation),
                  "not an Itanium pointer to member function");
    Representation r;
    std::memcpy(&r, &member, sizeof r);
#if defined(__arm__) || defined(__aarch64__)
    // ARM keeps the "virtual" flag in the adjustment and the plain offset in ptr.
    if ((r.adj & 1) == 0) return -1;
    return static_cast<long>(r.ptr / static_cast<std::ptrdiff_t>(sizeof(void*)));
#else
    if ((r.ptr & 1) == 0) return -1;
    return static_cast<long>((r.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
#endif
}

}  // namespace tavtest
