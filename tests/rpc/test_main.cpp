// The fixed system paths (/sbin/reboot among them) lead below a private
// root, which must be in place before anything asks for one.
#include <cstdio>

#include <gtest/gtest.h>

#include "support/hal_fake_board.h"

int main(int argc, char** argv) {
    tavtest::InstallFakeSystemRoot();
    // As in the daemon: the server's trace lines take their shortest way.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
