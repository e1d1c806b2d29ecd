// The cache keys other programs on the unit read: their exact spelling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/cache_helper_keys.h"

namespace {

// Each expected text is matched exactly, so a change in a helper's formatting shows up here.
// CardUser zero-pads to ten digits: 1234567 gives "0001234567", 0 gives ten zeros, and 4294967295
// fills all ten with no padding.
TEST(CacheKeys, SpelledAsOtherProgramsExpect) {
    // Pairs of built key and expected text. The fixed constants sit beside the built keys because
    // both are compared as std::string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {cache_keys::DeviceReport(7), "7"},
        {cache_keys::DeviceReport(4294967295u), "4294967295"},
        {cache_keys::DynamicResult(7), "7_dc"},
        {cache_keys::DoorStatus(1001), "1001:door_status"},
        {cache_keys::CardUser(1234567), "cardno_0001234567"},
        {cache_keys::CardUser(0), "cardno_0000000000"},
        {cache_keys::CardUser(4294967295u), "cardno_4294967295"},
        {cache_keys::TimeCompanion("7_dc"), "7_dc:time"},
        {cache_keys::kAuxiliaryStatus, "0"},
        {cache_keys::kFeedDog, "feed_php_dog"},
        {cache_keys::kFeedDogValue, "tavdevice"},
        {cache_keys::kBoardIo, "s105"},
    };
    // EXPECT_EQ rather than ASSERT_EQ, so every mismatching key is reported in one run.
    for (const auto& [key, expected] : cases) EXPECT_EQ(key, expected);
}

}  // namespace
