// An RPC server of our own on a free loopback port, in the test program:
// the real handler over a real TAVDevice.db, a real memcached and the
// driver manager's fixture, with a recording board, device control and
// auxiliary controller where a test puts them in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings/platform_paths.h"
#include "core/tav_3rd_controller.h"
#include "core/threshold_controller.h"
#include "hal/fsu_base_hal.h"
#include "rpc/thrift_server.h"
#include "rpc/thrift_server_handler.h"
#include "rpc_test_client.h"
#include "support/driver_fixture.h"
#include "support/test_support.h"

namespace rpctest {

// One device-control call as the handler made it.
struct ControlCall {
    uint32_t data_id = 0;
    int action = 0;
    bool null_input = false;
    std::string input;
};

// Device control that answers a scripted result and output, and records.
class FakeDeviceControl {
public:
    int result = 0;
    int out = 0;
    // While set, each call waits until `gate_count` calls are inside.
    int gate_count = 0;

    int operator()(uint32_t data_id, int action, const void* in, int in_len, void* out_area,
                   int out_len, int& used) {
        std::unique_lock<std::mutex> lock(mutex_);
        ControlCall call{data_id, action, in == nullptr,
                         in != nullptr ? std::string(static_cast<const char*>(in), in_len) : ""};
        calls_.push_back(call);
        ++inside_;
        changed_.notify_all();
        if (gate_count > 0)
            changed_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_ >= gate_count; });
        if (out_len >= 4) {
            std::memcpy(out_area, &out, 4);
            used = 4;
        }
        return result;
    }
    std::vector<ControlCall> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ControlCall> calls_;
    int inside_ = 0;
};

// The base board with its output writes recorded instead of made.
class RecordingBoard : public FsuBaseHAL {
public:
    int write_result = 0;
    std::vector<std::pair<int, char>> writes;
    int WriteDO(int index, char value) override {
        writes.emplace_back(index, value);
        return write_result;
    }
};

class RecordingAux : public TAV3rdController {
public:
    int answer = 0;
    std::vector<std::string> actions;  // "<data id> <action> <parameter>"
    int SendDeviceData(uint32_t, int, int, const unsigned char*, int) override { return 1; }
    int HandleAction(int64_t data_id, int action, const std::string& parameter) override {
        actions.push_back(std::to_string(data_id) + " " + std::to_string(action) + " " + parameter);
        return answer;
    }
    void start() override {}
};

class RpcFixture : public drivertest::DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        ThresholdControllerDeps deps;
        deps.io = &sample_;
        deps.db = database_.get();
        engine_ = std::make_unique<ThresholdController>(deps);
    }
    void TearDown() override {
        StopServer();
        engine_.reset();
        DriverFixture::TearDown();
    }

    // The test's services: recording device control, board and exit, the
    // fixture's database, cache and engine; reboot through the path seam.
    tav::rpc::RpcServices Services() {
        tav::rpc::RpcServices s;
        s.device_control = [this](uint32_t id, int action, const void* in, int in_len, void* out,
                                  int out_len, int& used) {
            return control_(id, action, in, in_len, out, out_len, used);
        };
        s.board = [this]() -> FsuBaseHAL* { return board_present_ ? &board_ : nullptr; };
        s.aux_controller = [this]() -> TAV3rdController* { return aux_present_ ? &aux_ : nullptr; };
        s.database = [this] { return database_.get(); };
        s.cache = [this] { return cache_.get(); };
        s.thresholds = [this] { return engine_.get(); };
        s.exit_process = [this] { ++exits_; };
        return s;
    }

    void StartServer(tav::rpc::RpcServices services) {
        tav::rpc::RpcServerConfig config;
        port_ = tavtest::FreeTcpPort();
        config.port = port_;
        config.retry_pause = std::chrono::milliseconds(200);
        config.make_handler = [services] { return std::make_shared<ThriftServerHandler>(services); };
        server_ = std::make_unique<tav::rpc::RpcServer>(config);
        thread_ = std::thread([this] { server_->Run(); });
        client_ = ConnectRpc(port_);
    }
    void StartServer() { StartServer(Services()); }

    void StopServer() {
        client_ = RpcConnection();
        if (!server_) return;
        server_->Stop();
        thread_.join();
        server_.reset();
    }

    // What the server printed while `call` ran.
    template <class F>
    std::string Printed(F call) {
        testing::internal::CaptureStdout();
        call();
        return testing::internal::GetCapturedStdout();
    }

    FakeDeviceControl control_;
    RecordingBoard board_;
    bool board_present_ = true;
    RecordingAux aux_;
    bool aux_present_ = false;
    int exits_ = 0;
    std::unique_ptr<ThresholdController> engine_;
    int port_ = 0;
    std::unique_ptr<tav::rpc::RpcServer> server_;
    std::thread thread_;
    RpcConnection client_;
};

}  // namespace rpctest
