// HttpTool against a listener on loopback.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "comm/http_tool.h"
#include "support/heap_in_use.h"
#include "support/http_listener.h"
#include "support/test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool LibcurlMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/libcurl") != std::string::npos) return true;
    return false;
}

// Taken before any test runs: libcurl must not come with the program.
const bool kLibcurlMappedAtStart = LibcurlMapped();

TEST(HttpToolLoading, LibcurlIsMappedByTheFirstTransferNotAtStart) {
    EXPECT_FALSE(kLibcurlMappedAtStart);
    tavtest::HttpListener web;
    HttpTool http;
    EXPECT_EQ(http.Get("http://127.0.0.1:" + std::to_string(web.Port()) + "/first", ""), CURLE_OK);
    EXPECT_TRUE(LibcurlMapped());
}

class HttpToolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { HttpTool::GlobalInit(); }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(web_.Port()); }
    tavtest::HttpListener web_;
};

TEST_F(HttpToolTest, GetSendsTheUrlFollowedDirectlyByTheQuery) {
    HttpTool http;
    EXPECT_EQ(http.Get(Base() + "/welcome/upload_alert/id/42", ""), CURLE_OK);
    EXPECT_EQ(http.Get(Base() + "/list", "?page=2&n=20"), CURLE_OK);
    EXPECT_EQ(http.Response(), "ok");
    EXPECT_EQ(web_.RequestLines(), (std::vector<std::string>{"GET /welcome/upload_alert/id/42 HTTP/1.1",
                                                             "GET /list?page=2&n=20 HTTP/1.1"}));
}

TEST_F(HttpToolTest, ErrorStatusIsACompletedTransferWithItsBody) {
    web_.Respond(404, "no such alert");
    HttpTool http;
    EXPECT_EQ(http.Get(Base() + "/welcome/upload_alert/id/1", ""), CURLE_OK);
    EXPECT_EQ(http.Response(), "no such alert");
    web_.Respond(200, "");
    EXPECT_EQ(http.Get(Base() + "/x", ""), CURLE_OK);
    EXPECT_EQ(http.Response(), "");  // emptied by each transfer
}

TEST_F(HttpToolTest, StalledServerEndsWithTheTimeOutOfTheOneShotGet) {
    web_.SetStall(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpTool::GetOnce(Base() + "/slow", 500, 1000), CURLE_OPERATION_TIMEDOUT);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(900));
    EXPECT_LT(took, seconds(30));  // its own limit, not Get's 2000 s
    web_.SetStall(false);
}

TEST_F(HttpToolTest, NobodyListeningIsAConnectFailure) {
    HttpTool http;
    EXPECT_EQ(http.Get("http://127.0.0.1:" + std::to_string(tavtest::FreeTcpPort()) + "/", ""),
              CURLE_COULDNT_CONNECT);
    EXPECT_EQ(http.Response(), "");
}

TEST_F(HttpToolTest, OneObjectTransfersOneAtATimeTwoObjectsInParallel) {
    web_.SetDelay(milliseconds(300));
    HttpTool shared;
    std::thread a([&] { shared.Get(Base() + "/a", ""); });
    std::thread b([&] { shared.Get(Base() + "/b", ""); });
    a.join();
    b.join();
    EXPECT_EQ(web_.MaxConcurrent(), 1);

    tavtest::HttpListener second;
    second.SetDelay(milliseconds(300));
    const std::string base = "http://127.0.0.1:" + std::to_string(second.Port());
    HttpTool one, two;
    std::thread c([&] { one.Get(base + "/c", ""); });
    std::thread d([&] { two.Get(base + "/d", ""); });
    c.join();
    d.join();
    EXPECT_EQ(second.MaxConcurrent(), 2);
}

TEST_F(HttpToolTest, PostJsonSendsTheBodyWithItsThreeHeaders) {
    web_.Respond(200, "{\"ok\":true}");
    HttpTool http;
    // The body goes up to its first zero byte.
    const std::string body = std::string("{\"a\":[1,2],\"t\":\"\xE6\xB8\xA9\"}") + '\0' + "tail";
    EXPECT_EQ(http.post_json(Base() + "/api", body), CURLE_OK);
    EXPECT_EQ(http.Response(), "{\"ok\":true}");
    const auto requests = web_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].line, "POST /api HTTP/1.1");
    EXPECT_EQ(requests[0].body, "{\"a\":[1,2],\"t\":\"\xE6\xB8\xA9\"}");
    // The three header lines, in this order, as written (no space after
    // the colon); libcurl adds its own around them.
    std::vector<std::string> ours;
    for (const std::string& h : requests[0].headers)
        if (h.rfind("Accept", 0) == 0 || h.rfind("Content-Type", 0) == 0 || h.rfind("charset", 0) == 0)
            ours.push_back(h);
    EXPECT_EQ(ours, (std::vector<std::string>{"Accept:application/json", "Content-Type:application/json",
                                              "charset:utf-8"}));
}

// A reply body is kept up to the bound and no further: a longer one ends
// the transfer with a write error instead of growing the caller's memory.
TEST_F(HttpToolTest, GetKeepsABodyUpToTheBoundAndRefusesALongerOne) {
    struct Case {
        std::size_t size;
        int result;
    };
    for (const Case c : {Case{HttpTool::kMaxResponseBytes, CURLE_OK},
                         Case{HttpTool::kMaxResponseBytes + 1, CURLE_WRITE_ERROR}}) {
        web_.Respond(200, std::string(c.size, 'b'));
        HttpTool http;
        EXPECT_EQ(http.Get(Base() + "/big", ""), c.result) << c.size;
        EXPECT_LE(http.Response().size(), HttpTool::kMaxResponseBytes) << c.size;
        if (c.result == CURLE_OK) {
            EXPECT_EQ(http.Response().size(), c.size);
        }
    }
    web_.Respond(200, "ok");
    HttpTool http;
    EXPECT_EQ(http.Get(Base() + "/small", ""), CURLE_OK);
    EXPECT_EQ(http.Response(), "ok");
}

// The notice's one-shot GET reads the reply's body and keeps none of it: a
// web service answering with a body of any size takes none of the daemon's
// memory. The peer sends half of a 64 MiB body and holds the rest back, so
// the heap is looked at while the transfer is still under way.
TEST(HttpToolOneShot, KeepsNoneOfTheBodyItReads) {
    HttpTool::GlobalInit();
    constexpr std::size_t kAnnounced = 64u << 20, kSent = 32u << 20;
    int port = 0;
    const int listener = tavtest::ListenOnLoopback(1, port, "web service");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> sent{false};
    std::thread peer([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        char request[4096];
        (void)::recv(fd, request, sizeof request, 0);
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnnounced) + "\r\n\r\n";
        bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        const std::string chunk(1 << 20, 'x');
        for (std::size_t done = 0; ok && done < kSent; done += chunk.size())
            ok = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size());
        sent = ok;
        released.wait();
        ::close(fd);
    });
    const std::size_t before = tavtest::HeapInUse();
    auto transfer = std::async(std::launch::async, [&] {
        return HttpTool::GetOnce("http://127.0.0.1:" + std::to_string(port) + "/welcome/upload_alert/id/1",
                                 5000, 120000);
    });
    // Once the peer's last send returned, the client has read all but what
    // the two sockets' buffers hold: many MiB.
    const bool reached = tavtest::Eventually([&] { return sent.load(); }, std::chrono::seconds(60));
    const std::size_t during = tavtest::HeapInUse();
    release.set_value();
    EXPECT_EQ(transfer.get(), CURLE_PARTIAL_FILE);  // the peer closed before the whole body
    peer.join();
    ::close(listener);
    ASSERT_TRUE(reached) << "the peer could not send its 32 MiB";
    EXPECT_LT(during, before + (4u << 20)) << before << " -> " << during;
}

// A plug-in compiled against its own two-field declaration of HttpTool
// constructs one on its stack through our constructor, GETs and destroys
// it: nothing of ours may write outside the bytes it sized.
TEST(HttpToolPluginLayout, APluginsObjectIsWrittenOnlyWithinItsOwnSize) {
    tavtest::HttpListener web;
    void* plugin = dlopen(TAV_PLUGIN_SIDE_HTTP_TOOL, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    using Probe = const char* (*)(const char* url, int* result);
    auto probe = reinterpret_cast<Probe>(dlsym(plugin, "plugin_side_http_get"));
    ASSERT_NE(probe, nullptr);
    int result = -1;
    const std::string url = "http://127.0.0.1:" + std::to_string(web.Port()) + "/from/plugin";
    const char* fault = probe(url.c_str(), &result);
    EXPECT_EQ(fault ? std::string(fault) : std::string(), "");
    if (!fault) {
        EXPECT_EQ(result, CURLE_OK);
        EXPECT_EQ(web.RequestLines(), std::vector<std::string>{"GET /from/plugin HTTP/1.1"});
    }
    dlclose(plugin);
}

// Plug-ins resolve these from the executable that hosts them.
TEST(HttpToolExports, DaemonExportsConstructorDestructorAndGet) {
    // No shell between: the daemon's path may hold blanks or quotes.
    tavtest::ProcessOptions nm;
    nm.program = "/usr/bin/nm";
    nm.args = {"-D", "--defined-only", "--demangle", TAV_DAEMON};
    const auto listed = tavtest::RunToEnd(nm, std::chrono::seconds(60));
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::string& symbols = listed.out;
    for (const char* name : {"HttpTool::HttpTool()", "HttpTool::~HttpTool()",
                             "HttpTool::Get(std::__cxx11::basic_string<char, std::char_traits<char>, "
                             "std::allocator<char> > const&, std::__cxx11::basic_string<char, "
                             "std::char_traits<char>, std::allocator<char> >)"})
        EXPECT_NE(symbols.find(name), std::string::npos) << name;
}

}  // namespace
