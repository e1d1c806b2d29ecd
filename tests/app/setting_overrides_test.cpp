// Options a test sets for its own duration are put back afterwards.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/settings_override.h"

namespace {

TEST(OptionsSetForATest, EveryKindIsPutBackNewestFirst) {
    ResetSettingsToInitialValues();
    const int port_before = web_port;
    const std::string driver_before = cache_driver;
    const std::vector<int> loop_before = sp_loop;
    const int first_before = gFirstTime;
    {
        tavtest::SettingOverrides settings;
        settings.Set(web_port, 8080);
        settings.Set(web_port, 8081);  // twice: the first value is what comes back
        settings.Set(cache_driver, "redis");
        settings.Set(sp_loop, {0, 2});
        settings.Set(gFirstTime, 1);
        EXPECT_EQ(web_port, 8081);
        EXPECT_EQ(cache_driver, "redis");
        EXPECT_EQ(sp_loop, (std::vector<int>{0, 2}));
        EXPECT_EQ(gFirstTime, 1);
    }
    EXPECT_EQ(web_port, port_before);
    EXPECT_EQ(cache_driver, driver_before);
    EXPECT_EQ(sp_loop, loop_before);
    EXPECT_EQ(gFirstTime, first_before);
}

TEST(OptionsSetForATest, RestoreAllPutsBackAtOnceAndOnlyOnce) {
    ResetSettingsToInitialValues();
    const int before = log_dev;
    tavtest::SettingOverrides settings;
    settings.Set(log_dev, before + 1);
    settings.RestoreAll();
    EXPECT_EQ(log_dev, before);
    log_dev = before + 5;  // set by the code under test, not through the overrides
    settings.RestoreAll();
    EXPECT_EQ(log_dev, before + 5);
    ResetSettingsToInitialValues();
}

}  // namespace
