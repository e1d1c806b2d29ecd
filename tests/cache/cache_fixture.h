// A CacheHelper on a real cache server of one back end, shared by the
// cases of a test program: one server per back end, started on a free
// loopback port at first use and stopped by its process id at the end.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "store/cache_helper.h"
#include "support/cache_test_server.h"

namespace cachetest {

class CacheBackendTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { Servers().clear(); }

    static tavtest::CacheTestServer& ServerFor(const std::string& driver) {
        auto& server = Servers()[driver];
        if (!server) server = tavtest::MakeCacheTestServer(driver);
        if (!server->running()) server->Start();
        return *server;
    }
    static CacheHelperConfig ConfigFor(const std::string& driver, const std::string& ip = "127.0.0.1") {
        CacheHelperConfig config;
        config.driver = driver;
        config.server_ip = ip;
        if (driver == "memcached" || driver == "redis") {
            const auto port = static_cast<unsigned short>(ServerFor(driver).port());
            config.memcached_port = port;
            config.redis_port = port;
        }
        return config;
    }

private:
    static std::map<std::string, std::unique_ptr<tavtest::CacheTestServer>>& Servers() {
        static std::map<std::string, std::unique_ptr<tavtest::CacheTestServer>> servers;
        return servers;
    }
};

}  // namespace cachetest
