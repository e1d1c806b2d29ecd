// Frame header and the frames the unit builds, against bytes written out
// by hand from the wire format.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "comm/frame.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each field's bytes are distinct, so the expected bytes prove both the field order (type, id,
// length) and the little-endian order within each field; decoding must give back the same values.
TEST(FrameHeader, EncodesLittleEndianFieldByField) {
    std::uint8_t out[12];
    EncodeHeader(FrameHeader{0x04030201u, 0x08070605u, 0x0c0b0a09u}, out);
    EXPECT_EQ(Bytes(out, out + 12), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    const FrameHeader h = DecodeHeader(out);
    EXPECT_EQ(h.type, 0x04030201u);
    EXPECT_EQ(h.id, 0x08070605u);
    EXPECT_EQ(h.length, 0x0c0b0a09u);
}

// Both limits are inclusive and checked independently: type 50 with length 4000 passes, while type
// 51 or length 4001 fails on its own.
TEST(FrameHeader, LimitsAreTypeFiftyAndBodyFourThousand) {
    struct Case { std::uint32_t type, length; bool ok; };
    const Case cases[] = {{50, 4000, true}, {51, 0, false}, {0, 4001, false},
                          {0, 0, true},     {0xffffffffu, 0, false}, {5, 0xffffffffu, false}};
    for (const Case& c : cases)
        EXPECT_EQ(HeaderWithinLimits(FrameHeader{c.type, 0, c.length}), c.ok)
            << "type " << c.type << " length " << c.length;
}

TEST(FrameBuilders, LoginIsTwelveBytesOfTypeIdAndZeroLength) {
    // The first argument selects type 29 over 0; id 258 is 0x0102, written as 2, 1.
    EXPECT_EQ(BuildLoginFrame(false, 258), (Bytes{0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(BuildLoginFrame(true, 7), (Bytes{29, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(FrameBuilders, SerialDataPowerAndDeviceFramesCarryTheBodyUnchanged) {
    const std::uint8_t body[] = {0x41, 0x42, 0x00};
    // Only serial data carries an id (the port); the length field is the count passed in, so the
    // power frame takes just 2 of the 3 body bytes.
    EXPECT_EQ(BuildSPDataFrame(3, body, 3), (Bytes{2, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 0x41, 0x42, 0}));
    EXPECT_EQ(BuildPowerStatusFrame(body, 2), (Bytes{13, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x41, 0x42}));
    EXPECT_EQ(BuildDeviceDataFrame(body, 1), (Bytes{30, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x41}));
    // A null body with zero length yields the header alone.
    EXPECT_EQ(BuildDeviceDataFrame(nullptr, 0).size(), 12u);
}

// Length 28 is 12 DI characters plus 8 AI words of 2 bytes each; each word is written low byte
// first.
TEST(FrameBuilders, PortStatusIsFortyBytesWithDiThenAiWords) {
    const char di[] = "101010101011";
    const std::uint16_t ai[8] = {0x0102, 0x0304, 0, 0xffff, 5, 6, 7, 0x8000};
    const Bytes expected = {
        4, 0, 0, 0, 0, 0, 0, 0, 28, 0, 0, 0,                          // header
        '1', '0', '1', '0', '1', '0', '1', '0', '1', '0', '1', '1',  // DI at 12
        0x02, 0x01, 0x04, 0x03, 0, 0, 0xff, 0xff,                    // AI at 24
        5, 0, 6, 0, 7, 0, 0x00, 0x80};
    EXPECT_EQ(BuildPortStatusFrame(di, 12, ai, 8), expected);
}

// Extra inputs are cut off: 14 DI characters and 10 AI words still give 40 bytes, with DI bytes
// 12–23 all '1' and AI words 1 to 8.
TEST(FrameBuilders, PortStatusNeverReadsOrWritesPastTwelveDiAndEightAi) {
    const char di[14] = {'1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', 'X', 'X'};
    const std::uint16_t ai[10] = {1, 2, 3, 4, 5, 6, 7, 8, 0x9999, 0x9999};
    // Ten AI values once overwrote DI bytes 8-11; fourteen DI bytes would
    // spill into the AI words.
    Bytes f = BuildPortStatusFrame(di, 14, ai, 10);
    ASSERT_EQ(f.size(), 40u);
    for (int i = 12; i < 24; ++i) EXPECT_EQ(f[i], '1') << i;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(f[24 + 2 * i], i + 1) << i;

    // Fewer values than the layout holds leave zeros behind them.
    f = BuildPortStatusFrame(di, 3, ai, 2);
    EXPECT_EQ(f[14], '1');
    EXPECT_EQ(f[15], 0);
    EXPECT_EQ(f[26], 2);
    for (int i = 28; i < 40; ++i) EXPECT_EQ(f[i], 0) << i;
    // Negative counts with null pointers act like zero counts.
    EXPECT_EQ(BuildPortStatusFrame(nullptr, -4, nullptr, -1), BuildPortStatusFrame(nullptr, 0, nullptr, 0));
}

// The list form has no fixed layout: its length of 8 is 2 DI characters plus 3 words × 2 bytes.
TEST(FrameBuilders, SessionPortStatusListsEveryValue) {
    const char di[] = "10";
    const std::uint16_t ai[] = {0x0201, 0x0403, 0x0605};
    EXPECT_EQ(BuildPortStatusListFrame(di, 2, ai, 3),
              (Bytes{4, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, '1', '0', 1, 2, 3, 4, 5, 6}));
}

}  // namespace
