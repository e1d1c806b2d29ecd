// Common ground of the driver manager's tests (header only; link tav_core,
// tav_store, tav_testsupport): a real TAVDevice.db in a temporary working
// folder, plug-in folders beside it, the sample and work contexts each run by
// their own threads, and a manager made with test collaborators.
//
// DriverManagerProbe is the manager's declared friend: it lets a test file
// its own providers and look at or set the polling state.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "core/driver_manager.h"
#include "store/cache_helper.h"
#include "store/database_helper.h"
#include "support/cache_memcached_server.h"
#include "support/driver_scripted_device.h"
#include "support/plugin_fixture.h"
#include "support/store_fixture.h"
#include "support/test_support.h"
#include "support/settings_override.h"

struct DriverManagerProbe {
    static void AddSpProvider(DriverManager& m, const std::string& key,
                              std::shared_ptr<TAVSPDeviceProvider> provider) {
        m.plugins_.FileProvider(key, std::move(provider));
    }
    static void AddDiProvider(DriverManager& m, const std::string& key,
                              std::shared_ptr<TAVDIDeviceProvider> provider) {
        m.plugins_.FileProvider(key, std::move(provider));
    }
    static void AddAiProvider(DriverManager& m, const std::string& key,
                              std::shared_ptr<TAVAIDeviceProvider> provider) {
        m.plugins_.FileProvider(key, std::move(provider));
    }
    static bool ControlForced(DriverManager& m) {
        std::lock_guard<std::mutex> lock(m.poll_mutex_);
        return m.turn_state_.Forced();
    }
    static bool PortHeld(DriverManager& m, int port_key) {
        std::lock_guard<std::mutex> lock(m.poll_mutex_);
        return m.turn_state_.Held(port_key);
    }
    // Data ids of the port key's devices that hold the turn.
    static std::vector<std::uint32_t> Holders(DriverManager& m, int port_key) {
        std::vector<std::uint32_t> ids;
        for (std::uint32_t id : m.PolledIds(port_key))
            if (m.HoldsTurn(id)) ids.push_back(id);
        return ids;
    }
    // The polled, type 5 or linked serial device of a data id.
    static std::shared_ptr<TAVSPDevice> SpDevice(DriverManager& m, std::uint32_t data_id) {
        std::lock_guard<std::mutex> lock(m.poll_mutex_);
        for (const auto& e : m.sp_devices_)
            if (e.second->DataId() == data_id) return e.second;
        for (const auto& e : m.type5_devices_)
            if (e.second->DataId() == data_id) return e.second;
        return nullptr;
    }
    static std::size_t Count(DriverManager& m, const std::string& map) {
        std::lock_guard<std::mutex> lock(m.poll_mutex_);
        if (map == "di") return m.di_devices_.size();
        if (map == "ai") return m.ai_devices_.size();
        if (map == "sp") return m.sp_devices_.size();
        if (map == "type5") return m.type5_devices_.size();
        if (map == "socket") return m.socket_devices_.size();
        if (map == "rows") return m.rows_.size();
        return 0;
    }
    static std::shared_ptr<TAVSPDevice> AtAddress(DriverManager& m, int port_index, int address) {
        std::lock_guard<std::mutex> lock(m.poll_mutex_);
        const auto& map = m.AddressMap(port_index);
        const auto it = map.find(address);
        return it != map.end() ? it->second : nullptr;
    }
    static std::shared_ptr<TAVSPDevice> SlotDevice(DriverManager& m, int port_index) {
        std::lock_guard<std::mutex> lock(m.poll_mutex_);
        return m.PortDevice(port_index);
    }
    static void SetSlotDevice(DriverManager& m, int port_index, std::shared_ptr<TAVSPDevice> d) {
        std::lock_guard<std::mutex> lock(m.poll_mutex_);
        m.PortDevice(port_index) = std::move(d);
    }
    static void Claim(DriverManager& m, int port_key, unsigned data_id,
                      std::chrono::steady_clock::duration age = {}) {
        std::lock_guard<std::mutex> lock(m.poll_mutex_);
        m.turn_state_.SetClaim(port_key, data_id, std::chrono::steady_clock::now() - age);
    }
    static unsigned ClaimOf(DriverManager& m, int port_key) {
        std::lock_guard<std::mutex> lock(m.poll_mutex_);
        return m.turn_state_.ClaimOf(port_key);
    }
    static void Hold(DriverManager& m, int port_key, bool hold) {
        std::lock_guard<std::mutex> lock(m.poll_mutex_);
        m.turn_state_.Hold(port_key, hold);
    }
    static void SetTurn(DriverManager& m, std::uint32_t data_id, bool turn) {
        std::lock_guard<std::mutex> lock(m.poll_mutex_);
        m.turn_state_.SetTurn(data_id, turn);
    }
    // Makes the device look silent for `age`.
    static void AgeLastRx(DriverManager& m, std::uint32_t data_id,
                          std::chrono::steady_clock::duration age) {
        std::lock_guard<std::mutex> lock(m.poll_mutex_);
        m.turn_state_.Heard(data_id, std::chrono::steady_clock::now() - age);
    }
    static int StallCount(DriverManager& m, std::uint32_t data_id) {
        std::lock_guard<std::mutex> lock(m.poll_mutex_);
        return m.turn_state_.Stalls(data_id);
    }
    static std::vector<int> SpPorts(DriverManager& m) {
        std::lock_guard<std::mutex> lock(m.poll_mutex_);
        return m.sp_ports_;
    }
    // Runs one refresh pass on the strand and waits for it.
    static void RunRefreshPass(DriverManager& m) {
        std::promise<void> done;
        boost::asio::post(m.strand_, [&] {
            m.RefreshPass();
            done.set_value();
        });
        done.get_future().wait();
    }
};

namespace drivertest {

// What the manager handed on as serial-port data for the central server.
struct SentSPData {
    int port = 0;
    Bytes bytes;
};

class DriverFixture : public ::testing::Test {
protected:
    tavtest::SettingOverrides settings_;  // options this test set, put back after it
    void SetUp() override {
        ResetSettingsToInitialValues();
        tavtest::MakeDatabase(DbPath());
        for (const char* folder : {"DIPlugins", "AIPlugins", "SPPlugins", "SocketPlugins"})
            boost::filesystem::create_directories(PluginRoot() + "/" + folder);
        DatabaseHelperOptions options;
        options.path = DbPath();
        database_ = std::make_unique<DatabaseHelper>(options);
        // Every test of the program shares the memcached: each starts from
        // an empty one, whatever ran before it.
        ASSERT_EQ(tavtest::MemcachedCommand(Memcached().port(), "flush_all\r\n"), "OK\r\n");
        CacheHelperConfig cache_config;
        cache_config.memcached_port = static_cast<unsigned short>(Memcached().port());
        cache_ = std::make_unique<CacheHelper>(cache_config);
        for (int i = 0; i < SampleThreads(); ++i) threads_.emplace_back([this] { sample_.run(); });
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { work_.run(); });
    }

    void TearDown() override {
        ReleaseManager();
        sample_guard_.reset();
        work_guard_.reset();
        sample_.stop();
        work_.stop();
        for (auto& t : threads_) t.join();
        // The database's alert-notice worker and the cache read the settings
        // globals: they go before the globals are reset for the next test.
        cache_.reset();
        database_.reset();
        ResetSettingsToInitialValues();
    }

    // Threads running the sample context (the daemon's sample_thread_num).
    virtual int SampleThreads() const { return 3; }

    // One memcached for the whole test program, started on first use.
    static tavtest::MemcachedServer& Memcached() {
        static tavtest::MemcachedServer server;
        return server;
    }
    // The value memcached holds under `key`, read without CacheHelper; empty
    // when the key is missing.
    static std::string CachedText(const std::string& key) {
        std::string value;
        tavtest::MemcachedRawGet(Memcached().port(), key, value);
        return value;
    }

    std::string DbPath() const { return dir_ / "TAVDevice.db"; }
    std::string PluginRoot() const { return dir_ / "plugins"; }

    // Copies the built test plug-in into the plug-in folder of its kind.
    void InstallPlugin(const std::string& folder, const std::string& name) {
        tavtest::InstallPlugin(name, PluginRoot() + "/" + folder + "/" + name + ".so");
    }

    static std::string Quote(const std::string& text) {
        std::string out = "'";
        for (char c : text) out += (c == '\'') ? std::string("''") : std::string(1, c);
        return out + "'";
    }
    void AddDevice(unsigned data_id, int dev_type, int port, const std::string& model,
                   const std::string& extra_para = "", const std::string& threshold = "") {
        tavtest::ExecSql(DbPath(),
                         "INSERT INTO \"device\" (\"data_id\",\"dev_type\",\"port\",\"model\","
                         "\"extra_para\",\"threshold_setting\") VALUES (" +
                             std::to_string(data_id) + "," + std::to_string(dev_type) + "," +
                             std::to_string(port) + "," + Quote(model) + "," + Quote(extra_para) +
                             "," + Quote(threshold) + ")");
    }
    void AddNetworkSp(unsigned id, const std::string& ip, long long port) {
        tavtest::ExecSql(DbPath(), "INSERT INTO \"network_sp\" (\"id\",\"ip\",\"port\") VALUES (" +
                                       std::to_string(id) + "," + Quote(ip) + "," +
                                       std::to_string(port) + ")");
    }
    void AddProtocol(const std::string& category, const std::string& driver) {
        tavtest::ExecSql(DbPath(),
                         "INSERT INTO \"spdev_protocol\" (\"dev_type\",\"category\",\"driver\","
                         "\"active\",\"alert_active\") VALUES (2," +
                             Quote(category) + "," + Quote(driver) + ",1,1)");
    }

    // Test timings: the real hand-over pause, supervision and refresh far
    // away unless a test brings them closer.
    DriverManagerOptions Options() {
        DriverManagerOptions options;
        options.network_period = std::chrono::hours(1);
        options.refresh_period = std::chrono::hours(1);
        options.plugin_root = PluginRoot();
        options.database = database_.get();
        options.cache = cache_.get();
        options.thresholds = thresholds_;
        options.send_sp_data = [this](int port, const unsigned char* bytes, std::uint32_t length) {
            std::lock_guard<std::mutex> lock(sent_mutex_);
            sent_.push_back({port, Bytes(bytes, bytes + length)});
        };
        return options;
    }

    // Makes the manager; `before_start` may file providers of the test.
    std::shared_ptr<DriverManager> MakeManager(DriverManagerOptions options) {
        // As start-up does: the registry and the board the test set up.
        if (options.ports == nullptr) options.ports = gDevManager;
        if (options.board == nullptr) options.board = gHAL;
        manager_ = std::make_shared<DriverManager>(sample_, work_, std::move(options));
        return manager_;
    }
    std::shared_ptr<DriverManager> Start(DriverManagerOptions options) {
        MakeManager(std::move(options));
        manager_->StartOfflineRun();
        return manager_;
    }
    // Start, keeping what the offline start printed.
    std::shared_ptr<DriverManager> StartCapturing(DriverManagerOptions options) {
        MakeManager(std::move(options));
        testing::internal::CaptureStdout();
        manager_->StartOfflineRun();
        start_output_ = testing::internal::GetCapturedStdout();
        return manager_;
    }

    // Files a scripted provider under `key` (before the offline start).
    void AddScriptedProvider(const std::string& key,
                             std::function<void(ScriptedSpDevice&)> prepare = nullptr) {
        DriverManagerProbe::AddSpProvider(
            *manager_, key, std::make_shared<ScriptedSpProvider>(key, events_, std::move(prepare)));
    }
    std::shared_ptr<ScriptedSpDevice> Scripted(std::uint32_t data_id) {
        return std::dynamic_pointer_cast<ScriptedSpDevice>(
            DriverManagerProbe::SpDevice(*manager_, data_id));
    }

    std::vector<SentSPData> Sent() {
        std::lock_guard<std::mutex> lock(sent_mutex_);
        return sent_;
    }

    // Stops the timers and waits until nothing but the test holds the
    // manager, then releases it (devices, providers, libraries).
    void ReleaseManager() {
        if (!manager_) return;
        manager_->Stop();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (manager_.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(manager_.use_count(), 1) << "a handler still holds the manager";
        manager_.reset();
    }

    tavtest::TempDir dir_{"tav-driver"};
    boost::asio::io_context sample_;
    boost::asio::io_context work_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> sample_guard_{
        sample_.get_executor()};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_guard_{
        work_.get_executor()};
    std::vector<std::thread> threads_;
    std::unique_ptr<DatabaseHelper> database_;
    std::unique_ptr<CacheHelper> cache_;
    std::shared_ptr<RecordingThresholds> thresholds_ = std::make_shared<RecordingThresholds>();
    EventLog events_;
    std::mutex sent_mutex_;
    std::vector<SentSPData> sent_;
    std::shared_ptr<DriverManager> manager_;
    std::string start_output_;
};

}  // namespace drivertest
