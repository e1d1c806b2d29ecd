// The Modbus CRC of the frame routing, against the standard vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/modbus_crc.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Crc16Modbus returns the CRC with its two bytes swapped, so the value's high byte is the first
// CRC byte on the wire; the catalogue check value for "123456789" therefore shows up as 0x374B.
// With no input nothing is folded in and the initial 0xFFFF comes back.
TEST(ModbusCrc, StandardVectorsComeOutByteSwapped) {
    const std::string digits = "123456789";
    EXPECT_EQ(Crc16Modbus(reinterpret_cast<const unsigned char*>(digits.data()), 9), 0x374B);
    EXPECT_EQ(Crc16Modbus(nullptr, 0), 0xFFFF);
    const Bytes request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(Crc16Modbus(request.data(), 6), 0x840A);
}

// CheckModbusCrc takes the last two bytes as the CRC of everything before them. A frame of two
// 0xFF bytes passes because the CRC of an empty payload is 0xFFFF. Frames shorter than two bytes
// have no room for a CRC and fail.
TEST(ModbusCrc, CheckAcceptsOnlyAFrameEndingInItsOwnCrc) {
    struct Case {
        const char* name;
        Bytes frame;
        bool valid;
    };
    const Case cases[] = {
        {"request with CRC", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}, true},
        {"CRC bytes swapped", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x84}, false},
        {"payload byte corrupted", {0x01, 0x03, 0x00, 0x01, 0x00, 0x01, 0x84, 0x0A}, false},
        {"reply with CRC", {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B}, true},
        {"CRC of nothing", {0xFF, 0xFF}, true},
        {"one byte", {0x01}, false},
        {"no bytes", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckModbusCrc(c.frame.data(), static_cast<uint32_t>(c.frame.size())), c.valid)
            << c.name;
}

TEST(ModbusCrc, EveryFrameCheckedWithTheCrcAppendedPasses) {
    // The reflected table against the bitwise definition over many lengths.
    Bytes frame;
    // n is the current frame length, from 0 to 63, since one byte is appended at the end of each
    // round.
    for (int n = 0; n < 64; ++n) {
        uint16_t crc = 0xFFFF;
        for (unsigned char b : frame) {
            crc ^= b;
            // This is the bitwise reflected definition with polynomial 0xA001, the reference the
            // table-driven function is compared against.
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        }
        const uint16_t swapped = Crc16Modbus(frame.data(), static_cast<uint32_t>(frame.size()));
        // The reference result is byte-swapped here to match the form Crc16Modbus returns.
        ASSERT_EQ(swapped, static_cast<uint16_t>((crc << 8) | (crc >> 8))) << "length " << n;
        Bytes with_crc = frame;
        // The high byte of the swapped value is appended first, which puts the CRC's low byte
        // first, as Modbus sends it.
        with_crc.push_back(static_cast<unsigned char>(swapped >> 8));
        with_crc.push_back(static_cast<unsigned char>(swapped & 0xFF));
        EXPECT_TRUE(CheckModbusCrc(with_crc.data(), static_cast<uint32_t>(with_crc.size())));
        // n * 37 + 11, cut to a byte, gives varied but repeatable content.
        frame.push_back(static_cast<unsigned char>(n * 37 + 11));
    }
}

}  // namespace
