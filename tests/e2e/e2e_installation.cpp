/*
 * Builds a private installation for each end-to-end case. SetUp copies the link's PKI files, links
 * a pseudo-terminal per serial line with a simulated meter on its master side, and writes the
 * DI/DO/AI files and the board description. It also seeds the database, then starts the cache,
 * central server, broker peer and web listener on per-process loopback addresses. Tests add meters
 * with AddMeter and call StartDaemon, which writes a configuration naming those peers. The other
 * helpers poll the cache, database, meter journals or server frames until a state appears or a
 * timeout passes. TearDown stops the daemon before any peer goes.
 */
#include "e2e_installation.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "support/comm_tls.h"
#include "support/plugin_fixture.h"
#include "support/store_fixture.h"

namespace e2e {

// The signal_id inside this rule equals kTempSignal, so the two must change together.
const char kTempRule[] =
    "{\"temp\":[{\"block\":0,\"type\":\"upper\",\"level\":2,\"value\":\"30\","
    "\"msg\":\"温度过高\",\"signal_name\":\"温度过高\",\"signal_id\":\"0418001\",\"timeout\":0}]}";
const char kTempSignal[] = "0418001";
const char kCommFailSignal[] = "0499001";

const std::string E2EInstallation::kDiPath = "/sys/class/gpio/gpio60/value";
const std::string E2EInstallation::kDoPath = "/sys/class/gpio/gpio61/value";
const std::string E2EInstallation::kAiPath = "/sys/e2e/ai0";

namespace {

// Two middle octets come from the process id so that test processes on one host bind different
// addresses. For example, pid 12345 gives 40 + 12345 % 200 = 185 and 1 + 61 % 250 = 62, so host 31
// becomes 127.185.62.31. The second octet stays in 40..239 and the third in 1..250.
std::string PeerAddress(int host) {
    const unsigned pid = static_cast<unsigned>(::getpid());
    return "127." + std::to_string(40 + pid % 200) + "." + std::to_string(1 + pid / 200 % 250) + "." +
           std::to_string(host);
}

// Wraps text as an SQL string literal, doubling each single quote, so it's becomes 'it''s'; the
// JSON settings pass through here before going into INSERT statements.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

}  // namespace

// Computed on the first call and kept for the whole process, so every fixture and every daemon
// configuration in one run agree on it.
const std::string& CacheAddress() {
    static const std::string address = PeerAddress(31);
    return address;
}

const std::string& BrokerAddress() {
    static const std::string address = PeerAddress(32);
    return address;
}

const std::string& ServerAddress() {
    static const std::string address = PeerAddress(33);
    return address;
}

void E2EInstallation::SetUp() {
    // Runs first so the base fixture's directories exist before anything is written into them.
    DaemonInstallTest::SetUp();
    // The local central server trusts the link's own test authority.
    for (const char* f : {"rootca.pem", "device.crt", "device.key"})
        tavtest::WriteFile(dir_ / f, tavtest::ReadFile(tavtest::CommPkiDir() + "/" + f));

    // Serial lines: pseudo-terminals where the board description names them.
    boost::filesystem::create_directories(root_ / "dev");
    std::string sp;
    // Each of the kLines lines gets a fresh pseudo-terminal whose slave is linked under the
    // private root as /dev/ttyE2E<i>, with a MeterLine serving the master. sp gathers the matching
    // JSON entries, comma-separated after the first, e.g. {"index":0,"dev":"/dev/ttyE2E0"}.
    for (std::size_t i = 0; i < kLines; ++i) {
        const std::string name = "/dev/ttyE2E" + std::to_string(i);
        ptys_[i] = std::make_unique<tavtest::PtyPair>();
        // Throwing here stops the case in SetUp when a link cannot be made, before any daemon
        // runs.
        if (::symlink(ptys_[i]->SlaveName().c_str(), Physical(name).c_str()) != 0)
            throw std::runtime_error("cannot link " + Physical(name));
        meters_[i] = std::make_unique<MeterLine>(ptys_[i]->MasterFd());
        sp += std::string(i != 0 ? "," : "") + "{\"index\":" + std::to_string(i) + ",\"dev\":\"" + name + "\"}";
    }
    // The DI, DO and AI files start at 0 so they exist before the board description names them.
    tavtest::WriteFile(Physical(kDiPath), "0\n");
    tavtest::WriteFile(Physical(kDoPath), "0\n");
    tavtest::WriteFile(Physical(kAiPath), "0\n");
    tavtest::WriteFile(dir_ / "tavedge_config.json",
                       "{\"SP\":[" + sp + "],\n \"DI\":[{\"index\":0,\"dev\":\"" + kDiPath +
                           "\"}],\n \"DO\":[{\"index\":0,\"dev\":\"" + kDoPath +
                           "\"}],\n \"AI\":[{\"index\":0,\"dev\":\"" + kAiPath + "\"}]}\n");

    tavtest::MakeDatabase(DbPath());
    // Seeds device_no with kUnitId and gives the fieldmeter model a comm_fail rule whose signal_id
    // is kCommFailSignal; the rule goes through Quoted so its JSON survives the SQL literal.
    tavtest::ExecSql(DbPath(),
                     "INSERT INTO \"config\" (\"key\",\"value\") VALUES ('b_mode','telecom'),"
                     "('device_no','" + std::to_string(kUnitId) + "'),('sp1','auto');"
                     "INSERT INTO \"device_threshold\" (\"dev_type\",\"var_name\",\"setting\") VALUES "
                     "('fieldmeter','comm_fail'," +
                         Quoted(std::string("[{\"block\":0,\"type\":\"value\",\"level\":1,\"value\":\"0\","
                                            "\"msg\":\"通信中断\",\"signal_name\":\"通信中断\",\"signal_id\":\"") +
                                kCommFailSignal + "\",\"timeout\":0}]") +
                         ")");
    tavtest::InstallPlugin("fieldmeter", dir_ / "SPPlugins/fieldmeter.so");

    // The daemon reaches its cache on the fixed port of cache_server_ip,
    // so ours listens there on an address of its own in 127.0.0.0/8.
    cache_ = tavtest::MakeCacheTestServer(CacheDriver(), CacheAddress(), tavtest::DaemonCachePort(CacheDriver()));
    tavtest::CommCentralServer::Options so;
    so.address = ServerAddress();
    server_ = std::make_unique<tavtest::CommCentralServer>(so);
    broker_ = std::make_unique<tavtest::CommBrokerPeer>(BrokerAddress(), 12000);
    // The broker's reply names ServerAddress(), where server_ was started just above.
    broker_->SetReply(tavtest::CommBrokerPeer::Packet(5, 1, ServerAddress()));
    web_ = std::make_unique<tavtest::HttpListener>();
}

void E2EInstallation::TearDown() {
    // The daemon's output is the first thing to read when a link breaks;
    // E2E_SHOW_DAEMON_OUTPUT=1 shows it for passing cases too.
    if (daemon_ && (HasFailure() || std::getenv("E2E_SHOW_DAEMON_OUTPUT") != nullptr))
        std::cout << "---- daemon output ----\n" << Out() << std::endl;
    // Resetting here stops the daemon while every peer is still alive; the remaining members go
    // afterwards in reverse declaration order.
    daemon_.reset();
}

void E2EInstallation::AddMeter(std::uint32_t data_id, int port, int address, std::int16_t tenths,
                               const std::string& threshold_setting) {
    // extra_para gives the plug-in its bus address and a journal file keyed by data_id, the same
    // path JournalCount and WaitJournal read back.
    const std::string extra =
        "{\"addr\":" + std::to_string(address) + ",\"journal\":\"" + JournalPath(data_id) + "\"}";
    tavtest::ExecSql(DbPath(),
                     "INSERT INTO \"device\" (\"data_id\",\"dev_type\",\"port\",\"model\",\"extra_para\","
                     "\"threshold_setting\") VALUES (" +
                         std::to_string(data_id) + ",2," + std::to_string(port) + ",'fieldmeter'," + Quoted(extra) +
                         "," + Quoted(threshold_setting) + ")");
    // The simulator on that 1-based line answers at this address with tenths, so 235 reads as
    // 23.5.
    Line(port).AddMeter(static_cast<std::uint8_t>(address), tenths);
}

void E2EInstallation::StartDaemon(const std::string& extra) {
    // The peer addresses and refresh_interval=1 are always written; extra is appended last, after
    // the empty log_threshold line.
    WriteConf("board_version=8\n"
              "server_addr=" + ServerAddress() + "\nserver_port=" + server_->port_text() +
                  "\nbroker_server_ip=" + BrokerAddress() + "\ncache_server_ip=" + CacheAddress() + "\ncache_driver=" + CacheDriver() +
                  "\nweb_port=" + std::to_string(web_->Port()) + "\nrefresh_interval=1\nlog_threshold=\n" + extra,
              4);
    daemon_ = std::make_unique<tavtest::ChildProcess>(Options());
    // On a 15 s timeout ASSERT_TRUE fails the case and returns from StartDaemon, with the daemon
    // output in the message.
    ASSERT_TRUE(daemon_->WaitForOutput("after connection init", 15s)) << Out();
}

bool E2EInstallation::WaitCached(const std::string& key, const std::string& value,
                                 std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The do-while reads at least once, so a zero timeout still checks the cache one time; it
    // polls every 50 ms.
    do {
        std::string got;
        if (cache_->RawGet(key, got) && got == value) return true;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

std::string E2EInstallation::Cached(const std::string& key) const {
    std::string value;
    // A missing key reads as <missing>, which keeps it apart from a stored empty value in failure
    // messages.
    return cache_->RawGet(key, value) ? value : std::string("<missing>");
}

std::vector<std::string> E2EInstallation::QueryColumn(const std::string& sql) const {
    // Any exception is retried up to 51 tries with 100 ms between them; after the fiftieth sleep,
    // about 5 s, the next failure is rethrown.
    for (int attempt = 0;; ++attempt) {
        try {
            return tavtest::QueryColumn(DbPath(), sql);
        } catch (const std::exception&) {
            if (attempt >= 50) throw;  // "database is locked" for 5 s: something is wrong
            std::this_thread::sleep_for(100ms);
        }
    }
}

std::string E2EInstallation::Query(const std::string& sql) const {
    const auto rows = QueryColumn(sql);
    // No rows give an empty string, so WaitQuery with an empty want also succeeds on an empty
    // result.
    return rows.empty() ? std::string() : rows.front();
}

std::string E2EInstallation::WaitRow(const std::string& sql, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Polls every 100 ms; a row whose first value is empty returns the same empty string as a
    // timeout.
    do {
        const auto rows = QueryColumn(sql);
        if (!rows.empty()) return rows.front();
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::string();
}

bool E2EInstallation::WaitQuery(const std::string& sql, const std::string& want,
                                std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        if (Query(sql) == want) return true;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

std::string E2EInstallation::JournalPath(std::uint32_t data_id) const {
    return dir_ / ("meter-" + std::to_string(data_id) + ".journal");
}

int E2EInstallation::JournalCount(std::uint32_t data_id, const std::string& line) const {
    int n = 0;
    // Counts exact whole-line matches, so "value 23.5" does not match "value 23.50".
    for (const auto& l : tavtest::ReadJournal(JournalPath(data_id)))
        if (l == line) ++n;
    return n;
}

bool E2EInstallation::WaitJournal(std::uint32_t data_id, const std::string& line, int count,
                                  std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        // Succeeds once at least count matching lines exist, so lines written earlier in the same
        // case count too.
        if (JournalCount(data_id, line) >= count) return true;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

std::vector<tavtest::ServerFrame> E2EInstallation::FramesOfType(std::uint32_t type) const {
    std::vector<tavtest::ServerFrame> out;
    for (const auto& f : server_->Frames())
        if (f.type == type) out.push_back(f);
    return out;
}

bool E2EInstallation::WaitLogin(int connection, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        for (const auto& f : server_->Frames())
            if (f.connection == connection && (f.type == 0 || f.type == 29) && f.id == kUnitId) return true;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace e2e
