// Serial lines are pseudo-terminals linked below a private root, which must
// be in place before anything asks for a system path.
#include <gtest/gtest.h>

#include "support/hal_fake_board.h"

int main(int argc, char** argv) {
    tavtest::InstallFakeSystemRoot();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
