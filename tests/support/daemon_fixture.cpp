/*
 * Prepares an installation directory for each daemon test: suite-wide TLS files copied in, a
 * configuration on free ports, an empty JSON option file, and launch options that point the daemon
 * at the private root.
 */
#include "support/daemon_fixture.h"

namespace tavtest {

TempDir* DaemonInstallTest::tls_ = nullptr;

void DaemonInstallTest::SetUpTestSuite() {
    // Created once per suite; each SetUp copies only the device-side files from it and leaves the
    // server files out.
    tls_ = new TempDir("tav-tls");
    MakeTlsFiles(tls_->path());
}

void DaemonInstallTest::TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
}

void DaemonInstallTest::SetUp() {
    WriteFile(root_ / "tmp/.keep", "");
    for (const char* f : {"rootca.pem", "device.crt", "device.key"})
        WriteFile(dir_ / f, ReadFile(tls_->path() + "/" + f));
    thrift_port_ = FreeTcpPort();
    ws_port_ = FreeTcpPort();
    WriteConf("");
    WriteFile(dir_ / "tavedge_config.json", "{}\n");
}

void DaemonInstallTest::WriteConf(const std::string& extra, int threads_per_pool) {
    const std::string n = std::to_string(threads_per_pool);
    // Both pools get the same size and `extra` follows the last newline, so extra "x=1" with 2
    // threads ends the file with work_thread_num=2 and then x=1.
    WriteFile(dir_ / "TAVDevice.conf", "thrift_port=" + std::to_string(thrift_port_) +
                                           "\nws_port=" + std::to_string(ws_port_) +
                                           "\nsample_thread_num=" + n + "\nwork_thread_num=" + n +
                                           "\n" + extra);
}

ProcessOptions DaemonInstallTest::Options(std::vector<std::string> args) const {
    ProcessOptions o;
    o.args = std::move(args);
    o.workdir = dir_.path();
    o.env["TAV_ROOT_PREFIX"] = root_.path();
    return o;
}

void DaemonInstallTest::ExpectInOrder(const std::string& out, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const auto& line : lines) {
        // Each search starts where the previous match ended, so a line listed twice must occur
        // twice; ASSERT_NE returns only from this helper, not from the calling test.
        const auto found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " missing or out of order in\n" << out;
        at = found + line.size();
    }
}

}  // namespace tavtest
