/*
 * Builds the controller's output command and checks and decodes its sample reply; DgmChecksum
 * serves both directions. Decoding stops at the first failure: length and final carriage return,
 * then CHKSUM digits, character pairs to bytes, the LCHKSUM nibble against LENID, and finally INFO
 * bytes into DI bits and scaled AI readings.
 */
#include "hal/dgm_frame.h"

#include <cstdio>

namespace tav {

const char kDgmSampleRequest[] = "~FFFF03540000FD5C\r";

namespace {

const char kHex[] = "0123456789ABCDEF";

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A character pair as a byte: two blanks give 0; otherwise the leading
// hexadecimal digits (at most two, blanks before them skipped); a pair that
// begins with no digit gives 0.
std::uint8_t PairValue(char a, char b) {
    const char pair[2] = {a, b};
    int i = 0;
    while (i < 2 && pair[i] == ' ') ++i;
    int value = 0;
    for (; i < 2; ++i) {
        const int d = HexDigit(pair[i]);
        if (d < 0) break;
        value = value * 16 + d;
    }
    // Examples: "3A" gives 58, " 7" gives 7, "5Z" gives 5 and "G1" gives 0.
    return static_cast<std::uint8_t>(value);
}

void PutHex(std::string& out, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(value >> (4 * i)) & 0xF]);
}

}  // namespace

std::uint16_t DgmChecksum(const char* frame, std::size_t end) {
    unsigned sum = 0;
    for (std::size_t i = 1; i < end; ++i) sum += static_cast<unsigned char>(frame[i]);
    // The outer mask turns a sum of 0 into 0 instead of 0x10000; a character sum of 0x0123 gives
    // 0xFEDD.
    return static_cast<std::uint16_t>((0x10000u - (sum & 0xFFFF)) & 0xFFFF);
}

int DgmLengthChecksum(unsigned lenid) {
    const unsigned digits = ((lenid >> 8) & 0xF) + ((lenid >> 4) & 0xF) + (lenid & 0xF);
    // Returns the digit that brings the three LENID nibbles to a multiple of 16: LENID 20 (0x014)
    // sums to 5, giving 11.
    return static_cast<int>((16 - digits % 16) % 16);
}

std::string DgmOutputFrame(std::uint8_t mask) {
    std::string frame = "~FFFF0555";
    // LENID 20 counts the INFO characters that follow, "1F0", the mask character and sixteen more;
    // LENGTH therefore reads "B014".
    PutHex(frame, static_cast<unsigned>(DgmLengthChecksum(20)), 1);
    PutHex(frame, 20, 3);
    frame += "1F0";
    // The controller reads the mask as '0' plus its value: 10..15 become
    // ':' .. '?', not the hexadecimal digits A..F.
    frame.push_back(static_cast<char>('0' + (mask & 0x0F)));
    frame += "FFFFFFFFFF000000";
    PutHex(frame, DgmChecksum(frame.data(), frame.size()), 4);
    frame.push_back('\r');
    return frame;
}

DgmReply DecodeDgmReply(const char* reply, std::size_t n) {
    DgmReply out;
    if (n != kDgmReplySize || reply[n - 1] != '\r') return out;

    // CHKSUM covers characters 1..180, after '~' and before its four digits at 181..184; 185 is
    // the carriage return.
    const std::uint16_t computed = DgmChecksum(reply, 181);
    char expected[4];
    for (int i = 0; i < 4; ++i) expected[i] = kHex[(computed >> (4 * (3 - i))) & 0xF];
    bool same = true;
    for (int i = 0; i < 4; ++i) same = same && reply[181 + i] == expected[i];
    if (!same) {
        char line[200];
        auto code = [reply](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(reply[i])); };
        std::snprintf(line, sizeof line,
                      "PMBusProtocol checksum mismatch total:%d, first:%x last:%x %x:%x %x:%x %x:%x %x:%x\n",
                      static_cast<int>(n), code(0), code(n - 1), code(181), static_cast<unsigned>(expected[0]),
                      code(182), static_cast<unsigned>(expected[1]), code(183),
                      static_cast<unsigned>(expected[2]), code(184), static_cast<unsigned>(expected[3]));
        out.status = DgmReply::ChecksumMismatch;
        out.message = line;
        return out;
    }

    std::uint8_t bytes[92];
    // Pair p is characters 1+2p and 2+2p, so the 92 bytes span characters 1..184, CHKSUM digits
    // included.
    for (int p = 0; p < 92; ++p) bytes[p] = PairValue(reply[1 + 2 * p], reply[2 + 2 * p]);

    // bytes[4] and bytes[5] are LENGTH: the top nibble is LCHKSUM, the remaining twelve bits
    // LENID.
    const unsigned lenid = static_cast<unsigned>((bytes[4] & 0x0F) << 8 | bytes[5]);
    if ((bytes[4] >> 4) != DgmLengthChecksum(lenid)) {
        out.status = DgmReply::LengthMismatch;
        out.message = "PMBusProtocol checksum mismatch2\n";
        return out;
    }

    // INFO begins after VER, ADR, CID1, CID2 and LENGTH; bit k of INFO byte 64 is DI k and of byte
    // 65 is DI 8+k.
    const std::uint8_t* info = bytes + 6;
    for (int k = 0; k < 8; ++k) {
        out.di[k] = (info[64] >> k) & 1 ? '1' : '0';
        out.di[8 + k] = (info[65] >> k) & 1 ? '1' : '0';
    }
    for (int i = 0; i < 8; ++i) {
        const std::uint8_t hi = info[4 * i], lo = info[4 * i + 1];
        out.raw[i] = static_cast<std::uint16_t>(hi << 8 | lo);
        out.has_reading[i] = !(hi == 0xFF && lo == 0xFF);
        // Each AI is a big-endian pair scaled to 0..5: raw 0x8000 (32768) gives about 2.50, while
        // FF FF leaves 0.0 with has_reading false.
        out.ai[i] = out.has_reading[i] ? static_cast<float>(out.raw[i]) / 65535.0f * 5.0f : 0.0f;
    }
    out.status = DgmReply::Ok;
    return out;
}

}  // namespace tav
