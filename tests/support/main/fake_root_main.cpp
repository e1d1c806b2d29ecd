// The main of the test programs whose serial lines and board files live
// below a private root: the root must be in place before anything asks for
// a system path.
#include <gtest/gtest.h>

#include "support/hal_fake_board.h"

int main(int argc, char** argv) {
    tavtest::InstallFakeSystemRoot();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
