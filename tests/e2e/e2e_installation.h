// The whole installation the end-to-end tests run the real daemon in:
//
//   - TAVDevice.db made from the schema: configuration keys ("b_mode",
//     "device_no", "sp1"), the comm_fail rule of the fieldmeter model in
//     device_threshold, and the meter rows each test adds (with their own
//     "temp" rule in threshold_setting);
//   - the board description tavedge_config.json: serial ports 0..2 are
//     pseudo-terminals linked under <root>/dev, DI 0 / DO 0 / AI 0 are
//     plain files under <root>/sys;
//   - simulated fieldmeter meters behind every line (MeterLine), polled by
//     the fieldmeter plug-in in ./SPPlugins;
//   - a real cache server on CacheAddress() at the daemon's fixed port:
//     memcached on 11211, or redis-server on 6379 for a fixture whose
//     CacheDriver() is "redis";
//   - the broker's UDP peer on BrokerAddress():12000 naming the central
//     server, a local TLS server on ServerAddress() and a free port;
//   - an HTTP listener on a free port as the unit's web service.
//
// Every peer runs on loopback and is stopped by its own process id or
// thread; the daemon is killed first.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/cache_test_server.h"
#include "meter_line.h"
#include "support/comm_broker_peer.h"
#include "support/comm_central_server.h"
#include "support/daemon_fixture.h"
#include "support/http_listener.h"
#include "support/serial_pty.h"
#include "support/test_support.h"

namespace e2e {

using namespace std::chrono_literals;
using fieldmeter::MeterLine;

// Addresses of the peers in 127.0.0.0/8, chosen once per test process so
// that the fixed ports (memcached 11211, Redis 6379, broker 12000) never meet those of
// another test run on the same host.
const std::string& CacheAddress();
const std::string& BrokerAddress();
const std::string& ServerAddress();
// The unit id the database's "device_no" gives.
constexpr std::uint32_t kUnitId = 4321;
constexpr std::size_t kLines = 3;

// "temp" above 30.0 is a level-2 alert, raised at once.
extern const char kTempRule[];
// Signal id of that rule, and of the model's comm_fail rule.
extern const char kTempSignal[];
extern const char kCommFailSignal[];

class E2EInstallation : public tavtest::DaemonInstallTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The cache back end the daemon is given (cache_driver).
    virtual std::string CacheDriver() const { return "memcached"; }

    // A meter row (model "fieldmeter") on board port `port` (1-based) at bus
    // address `address`, answering `tenths` from the simulator on that line.
    void AddMeter(std::uint32_t data_id, int port, int address, std::int16_t tenths,
                  const std::string& threshold_setting = kTempRule);
    // Writes TAVDevice.conf (peers, board_version 8, refresh_interval 1,
    // log_threshold) plus `extra`, starts the daemon and waits for its
    // offline start.
    void StartDaemon(const std::string& extra = "");

    MeterLine& Line(int port) { return *meters_[static_cast<std::size_t>(port - 1)]; }

    // Waits until the cache holds `key` with `value`; false on timeout.
    bool WaitCached(const std::string& key, const std::string& value, std::chrono::milliseconds timeout);
    std::string Cached(const std::string& key) const;

    std::string DbPath() const { return dir_ / "TAVDevice.db"; }
    // Runs a query on a connection of the test's own, retrying while the
    // daemon holds the write lock.
    std::string Query(const std::string& sql) const;
    std::vector<std::string> QueryColumn(const std::string& sql) const;
    // Polls `sql` until it yields a row; its first value, or "" on timeout.
    std::string WaitRow(const std::string& sql, std::chrono::milliseconds timeout) const;
    // Polls `sql` until its first value is `want`; false on timeout.
    bool WaitQuery(const std::string& sql, const std::string& want, std::chrono::milliseconds timeout) const;

    std::string JournalPath(std::uint32_t data_id) const;
    // Lines of the meter's journal equal to `line`.
    int JournalCount(std::uint32_t data_id, const std::string& line) const;
    bool WaitJournal(std::uint32_t data_id, const std::string& line, int count,
                     std::chrono::milliseconds timeout) const;

    // A file of the private root, by its system path ("/sys/...").
    std::string Physical(const std::string& system_path) const { return root_.path() + system_path; }

    // Type-`type` frames the central server received, in order.
    std::vector<tavtest::ServerFrame> FramesOfType(std::uint32_t type) const;
    // Waits until the server received a login from this unit on connection
    // `connection`.
    bool WaitLogin(int connection, std::chrono::milliseconds timeout) const;

    std::string Out() const { return daemon_ ? daemon_->Out() + daemon_->Err() : std::string(); }

    static const std::string kDiPath, kDoPath, kAiPath;

    std::array<std::unique_ptr<tavtest::PtyPair>, kLines> ptys_;
    std::array<std::unique_ptr<MeterLine>, kLines> meters_;
    std::unique_ptr<tavtest::CacheTestServer> cache_;
    std::unique_ptr<tavtest::CommBrokerPeer> broker_;
    std::unique_ptr<tavtest::CommCentralServer> server_;
    std::unique_ptr<tavtest::HttpListener> web_;
    // Declared last: the daemon goes before any peer it talks to.
    std::unique_ptr<tavtest::ChildProcess> daemon_;
};

}  // namespace e2e
