// Serial lines on pseudo-terminals, the port registry on them, and an I/O
// context run by several threads, as the daemon's sample context is: a
// bridge's write may hold one thread while the line's reads go on.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "serial/dev_manager.h"
#include "serial/serial_fixture.h"
#include "support/bridge_clients.h"

namespace bridgetest {

using namespace std::chrono_literals;
using tavtest::Bytes;
using tavtest::TcpClient;
using tavtest::WsClient;

class BridgeFixture : public serialtest::SerialFixture {
protected:
    void SetUp() override {
        SerialFixture::SetUp();
        for (int i = 0; i < 3; ++i) more_runners_.emplace_back([this] { io_.run(); });
    }

    // Every thread stops before the registry goes: bridges and sessions
    // whose handlers are still pending refer to it.
    void TearDown() override {
        guard_.reset();
        io_.stop();
        runner_.join();
        for (auto& t : more_runners_) t.join();
        registry_.reset();
        gHAL = nullptr;
        ResetSettingsToInitialValues();
    }

    // Lines for `indexes` on a board, and the registry over them.
    void UseLines(std::initializer_list<int> indexes) {
        for (int i : indexes) AddLine(i);
        UseBoard("unicom_su");
        testing::internal::CaptureStdout();
        registry_ = std::make_unique<DevManager>(io_, gHAL);
        testing::internal::GetCapturedStdout();
    }


    std::unique_ptr<DevManager> registry_;
    std::vector<std::thread> more_runners_;
};

}  // namespace bridgetest
