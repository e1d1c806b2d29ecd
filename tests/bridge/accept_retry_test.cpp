// A failed accept (here: no descriptors left, EMFILE) is retried after a
// pause, never in a tight loop: the listeners share their threads with the
// serial ports and the central-server link.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "serial/tcp2sp_session.h"
#include "serial/ws_listener.h"

namespace bridgetest {
namespace {

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// While it exists the process can open no further descriptor.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (const dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
            ::closedir(d);
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        // Fill the holes below the limit.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    }
    ~NoFreeDescriptors() {
        for (int fd : fillers_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

// A client socket made now, connected later (when no descriptor is left).
class LateClient {
public:
    LateClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~LateClient() { ::close(fd_); }
    bool Connect(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

class AcceptRetry : public BridgeFixture {};

TEST_F(AcceptRetry, BridgeWaitsAfterAFailedAcceptAndThenServes) {
    UseLines({0});
    // Port 0: the system gives the bridge a port nobody else holds.
    auto bridge = std::make_shared<Tcp2SpSession>(io_, 0, 0, 9600, *registry_);
    bridge->start();
    LateClient client;
    double used = 0;
    {
        NoFreeDescriptors exhausted;
        ASSERT_TRUE(client.Connect(bridge->local_port()));
        const double before = CpuSeconds();
        std::this_thread::sleep_for(1500ms);
        used = CpuSeconds() - before;
    }
    EXPECT_LT(used, 0.5) << "accepting spun while no descriptor was free";
    // Descriptors are back: the waiting client is served within a retry.
    const unsigned char chunk[] = {0x31, 0x32};
    ASSERT_EQ(::send(client.fd(), chunk, 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(Line(0).Receive(2, 5s), (Bytes{0x31, 0x32}));
}

TEST_F(AcceptRetry, MonitorReportsAFailedAcceptAndRetriesAfterAPause) {
    UseLines({0});
    auto listener = std::make_shared<ws_listener>(
        io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), *registry_);
    listener->run();
    LateClient client;
    // Standard error into a file opened before the descriptors run out.
    std::fflush(stderr);
    char name[] = "/tmp/tav-stderr-XXXXXX";
    const int file = ::mkstemp(name);
    ::unlink(name);
    const int saved = ::dup(2);
    ::dup2(file, 2);
    double used = 0;
    {
        NoFreeDescriptors exhausted;
        client.Connect(listener->local_port());
        const double before = CpuSeconds();
        std::this_thread::sleep_for(1500ms);
        used = CpuSeconds() - before;
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string err(65536, '\0');
    err.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(file, &err[0], err.size(), 0))));
    ::close(file);

    EXPECT_LT(used, 0.5) << "accepting spun while no descriptor was free";
    std::size_t failures = 0;
    for (std::size_t at = 0; (at = err.find("accept: ", at)) != std::string::npos; ++at) ++failures;
    EXPECT_GE(failures, 1u) << err;
    EXPECT_LE(failures, 3u) << err;
    // Served once descriptors are back.
    for (int i = 0; i < 50 && listener->open_sessions() == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(listener->open_sessions(), 1);
}

}  // namespace
}  // namespace bridgetest
