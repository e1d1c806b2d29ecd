// The test servers themselves: a server is taken for started only when it
// is the one listening. Test programs run side by side, and a readiness
// probe that another program's server answers on the same port would hand
// a test a server that goes away with that program.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_process.h"

namespace {

TEST(TestServer, AProbeAnsweredWhileTheProgramDoesNotListenIsNotAStart) {
    // A program that never listens, and a probe that always answers, as
    // another program's server on the port would.
    tavtest::ServerProcess::Program idle;
    idle.name = "sleep";
    idle.args = [](const std::string&, int) { return std::vector<std::string>{"30"}; };
    idle.ready = [](const std::string&, int) { return true; };
    idle.start_wait = std::chrono::seconds(1);
    EXPECT_THROW(tavtest::ServerProcess server(idle), std::runtime_error);
}

}  // namespace
