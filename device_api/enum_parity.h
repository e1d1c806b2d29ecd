// Parity of one serial write. Devices, central-server commands and the
// TCP bridge pass it with every write; the port sets its line up for it
// only when it differs from the parity of the previous write.
#pragma once

enum EnumParity : int {
    kParityNone = 0,   // no parity bit
    kParityEven = 1,   // number of one bits made even
    kParityOdd = 2,    // number of one bits made odd
    kParityMark = 3,   // parity bit always 1
    kParitySpace = 4,  // parity bit always 0
};

// Any code outside 0..4 is handled as none.
inline EnumParity NormalizeParity(int code) {
    return (code >= kParityNone && code <= kParitySpace) ? static_cast<EnumParity>(code)
                                                         : kParityNone;
}
