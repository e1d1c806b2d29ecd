/*
 * Checks the small pure helpers behind the serial ports: the packed line code given to the UART
 * driver, the byte parity table, how unknown parity codes map, how traffic bytes become hex text,
 * and how binary monitor records are decoded and port blocks built. Each test calls one helper
 * directly with fixed inputs and compares exact results, so no port, board or thread is involved.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "device_api/enum_parity.h"
#include "serial/line_code.h"
#include "serial/monitor_record.h"
#include "serial/traffic_text.h"

namespace {

// 115200 is expected to give the same code as 9600 8N1, and the last row pairs unlisted rate,
// size, parity and stop values with its expected code.
TEST(LineCode, FieldsAsTheUartDriverExpectsThem) {
    struct Case {
        int rate, size;
        EnumParity parity;
        int stop;
        unsigned code;
    } cases[] = {
        {9600, 8, kParityNone, 1, 0xBEC5},   {9600, 8, kParityMark, 1, 0xBED5},
        {9600, 8, kParitySpace, 1, 0xBED1},  {9600, 8, kParityEven, 1, 0xBEC9},
        {9600, 8, kParityOdd, 1, 0xBECD},    {300, 5, kParityNone, 2, 0xB766},
        {600, 6, kParityNone, 3, 0xB887},    {1200, 7, kParityNone, 0, 0xB984},
        {2400, 8, kParityNone, 1, 0xBBC5},   {4800, 9, kParityNone, 1, 0xBCC5},
        {19200, 8, kParityNone, 1, 0xBFC5},  {38400, 8, kParityNone, 1, 0xC0C5},
        {115200, 8, kParityNone, 1, 0xBEC5}, {57600, 4, static_cast<EnumParity>(9), 7, 0xBEC4},
    };
    // The failure message prints all four inputs so a broken row can be found.
    for (const auto& c : cases)
        EXPECT_EQ(tav::LineCode(c.rate, c.size, c.parity, c.stop), c.code)
            << c.rate << " " << c.size << " " << c.parity << " " << c.stop;
}

// An entry is 1 for an odd count of set bits and 0 for even: 0x03 has two ones and gives 0, 0x07
// has three and gives 1.
TEST(LineCode, ParityTableCountsOnes) {
    const auto& t = tav::ParityTable();
    EXPECT_EQ(t[0x00], 0);
    EXPECT_EQ(t[0x01], 1);
    EXPECT_EQ(t[0x03], 0);
    EXPECT_EQ(t[0x07], 1);
    EXPECT_EQ(t[0xFF], 0);
    EXPECT_EQ(t[0xFE], 1);
    EXPECT_EQ(t[0x80], 1);
}

TEST(LineCode, UnknownParityCodesAreNone) {
    EXPECT_EQ(NormalizeParity(4), kParitySpace);
    EXPECT_EQ(NormalizeParity(5), kParityNone);
    EXPECT_EQ(NormalizeParity(-1), kParityNone);
}

// HexDumpLine formats each byte with the caller's printf pattern and ends the line, so "%2x "
// turns 0 into " 0".
TEST(TrafficText, UpperCaseHexWithATrailingBlank) {
    const unsigned char bytes[] = {0x00, 0x0A, 0xFF, 0x1A};
    EXPECT_EQ(tav::TrafficText("RECV: ", bytes, 3), "RECV: 00 0A FF ");
    EXPECT_EQ(tav::TrafficText("SEND: ", bytes + 3, 1), "SEND: 1A ");
    EXPECT_EQ(tav::TrafficText("SEND: ", bytes, 0), "SEND: ");
    EXPECT_EQ(tav::HexDumpLine("d:", "%2x ", bytes, 3), "d: 0  a ff \n");
    EXPECT_EQ(tav::HexDumpLine("", " %02x", bytes, 2), " 00 0a\n");
}

// Kind goes as 16 bits at offset 4 and length as 32 bits at offset 12, both in host byte order;
// the payload starts at offset 56.
std::vector<unsigned char> Record(int kind, std::uint32_t length, const std::vector<unsigned char>& payload,
                                  std::size_t total = 0) {
    std::vector<unsigned char> r(std::max<std::size_t>(total, 56 + payload.size()));
    const std::uint16_t k = static_cast<std::uint16_t>(kind);
    std::memcpy(r.data() + 4, &k, 2);
    std::memcpy(r.data() + 12, &length, 4);
    std::copy(payload.begin(), payload.end(), r.begin() + 56);
    return r;
}

// The length field counts 24 bytes before the payload, so 24 + 2 decodes as two payload bytes.
TEST(MonitorRecord, DecodesKindAndPayload) {
    auto r = Record(3, 24 + 2, {0xAB, 0xCD});
    auto rec = tav::DecodeMonitorRecord(r.data(), r.size());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->kind, 3);
    ASSERT_EQ(rec->length, 2u);
    EXPECT_EQ(rec->payload[0], 0xAB);
    EXPECT_EQ(rec->payload[1], 0xCD);
}

// A length under 24, more payload than the buffer holds, the largest 32-bit length, and buffers of
// 15 or 40 bytes are all refused.
TEST(MonitorRecord, LengthsThatDoNotFitAreRejected) {
    auto short_header = Record(3, 23, {});
    EXPECT_FALSE(tav::DecodeMonitorRecord(short_header.data(), short_header.size()));
    auto too_long = Record(3, 24 + 100, {1, 2, 3});
    EXPECT_FALSE(tav::DecodeMonitorRecord(too_long.data(), too_long.size()));
    auto huge = Record(4, 0xFFFFFFFFu, {1});
    EXPECT_FALSE(tav::DecodeMonitorRecord(huge.data(), huge.size()));
    auto ok = Record(4, 24, {});
    EXPECT_FALSE(tav::DecodeMonitorRecord(ok.data(), 15));
    EXPECT_FALSE(tav::DecodeMonitorRecord(ok.data(), 40));
    EXPECT_TRUE(tav::DecodeMonitorRecord(ok.data(), ok.size()));
}

// A 400-character path is cut to 248 bytes, the 256-byte block minus its 8 header bytes.
TEST(MonitorRecord, PortBlockCarriesTheDevicePath) {
    const auto block = tav::MonitorPortBlock("/dev/ttyS3");
    std::uint32_t size, length;
    std::memcpy(&size, block.data(), 4);
    std::memcpy(&length, block.data() + 4, 4);
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data() + 8), 10), "/dev/ttyS3");
    EXPECT_EQ(block[18], 0);
    const auto long_block = tav::MonitorPortBlock(std::string(400, 'x'));
    std::memcpy(&length, long_block.data() + 4, 4);
    EXPECT_EQ(length, 248u);
}

}  // namespace
