// A temporary installation directory the real daemon can start in: TLS
// files (made once per test suite), an option file on free ports, and a
// private root that stands in for "/" (lock file, sysfs, /dev).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tavtest {

class DaemonInstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // Writes TAVDevice.conf: free thrift_port and ws_port, small pools, then
    // `extra` (lines of name=value).
    void WriteConf(const std::string& extra, int threads_per_pool = 2);

    // Runs the daemon in the installation directory with the private root.
    ProcessOptions Options(std::vector<std::string> args = {}) const;

    // Every line of `lines` appears in `out`, in this order.
    static void ExpectInOrder(const std::string& out, const std::vector<std::string>& lines);

    TempDir dir_{"tav-install"};
    TempDir root_{"tav-root"};
    int thrift_port_ = 0;
    int ws_port_ = 0;

private:
    static TempDir* tls_;
};

}  // namespace tavtest
