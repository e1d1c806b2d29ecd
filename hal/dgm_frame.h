// The DGM controller's ASCII frames: SOI '~', VER, ADR, CID1, CID2, LENGTH
// (LCHKSUM digit + three LENID digits), INFO, CHKSUM, EOI '\r'; every byte
// as two upper-case hexadecimal digits. Pure functions of bytes, so the
// reply decoder can be tried on anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tav {

constexpr std::size_t kDgmReplySize = 186;
// The fixed sample request.
extern const char kDgmSampleRequest[];  // "~FFFF03540000FD5C\r"

// CHKSUM of frame characters [1, end): the negated 16-bit sum of their codes.
std::uint16_t DgmChecksum(const char* frame, std::size_t end);
// LCHKSUM digit of a LENID.
int DgmLengthChecksum(unsigned lenid);

// The 38-character output command carrying the state of outputs 0..3
// (bit k of mask).
std::string DgmOutputFrame(std::uint8_t mask);

struct DgmReply {
    enum Status {
        Ok,
        BadLength,        // not 186 characters, or no final carriage return
        ChecksumMismatch,  // CHKSUM digits differ; `message` says how
        LengthMismatch,   // LCHKSUM does not fit LENID
    };
    Status status = BadLength;
    std::string message;
    // DI 0..15 as '0'/'1'.
    std::array<std::int16_t, 16> di{};
    // Raw AI readings; a channel without a reading (FF FF) has none.
    std::array<std::uint16_t, 8> raw{};
    std::array<bool, 8> has_reading{};
    std::array<float, 8> ai{};
};

// Checks and decodes a reply to the sample request.
DgmReply DecodeDgmReply(const char* reply, std::size_t n);

}  // namespace tav
