// The RPC thread: builds the threaded Thrift server of ApiCall, reports it
// built, serves, and after any ending or failure builds it again 3 s later,
// for as long as the process lives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace apache::thrift::server {
class TThreadedServer;
}
namespace tav_api {
class ApiCallIf;
}

namespace tav::rpc {

constexpr int32_t kRpcMessageLimit = 4 << 20;
// The thread name of each connection's thread (as /proc/<pid>/task/*/comm
// shows it): these come and go with the callers, up to max_clients, and a
// watcher of the daemon tells them from the threads made at start-up.
constexpr const char* kRpcConnectionThreadName = "rpc-conn";
constexpr std::chrono::milliseconds kRpcIdleLimit{60000};

struct RpcServerConfig {
    // The callers are local programs, and the service can end the process,
    // reboot the unit, switch outputs and open doors without any check:
    // it listens on the loopback address only.
    std::string address = "127.0.0.1";
    int port = 9000;
    std::chrono::milliseconds retry_pause{3000};
    // A declared string length past this closes the connection before
    // anything is allocated for it; likewise a list's element count.
    int32_t string_limit = 1 << 20;
    int32_t container_limit = 10000;
    // Bytes of one call as read from its caller, header and arguments
    // together: past this the connection is closed before the rest is
    // read, so that one call cannot hold memory in proportion to what its
    // caller sends (the per-string and per-list limits alone allow tens of
    // GiB in one message).
    int32_t message_limit = kRpcMessageLimit;
    // Connections served at once; further clients wait to be accepted.
    int64_t max_clients = 64;
    // A connection that has sent nothing for this long, between calls or
    // half-way through one, is closed, so that idle or stalled callers
    // cannot hold every place and shut the service out. Also the bound on
    // writing a reply to a caller that does not read it.
    std::chrono::milliseconds idle_limit = kRpcIdleLimit;
    // A new handler for every build (default: ThriftServerHandler on the
    // daemon's objects).
    std::function<std::shared_ptr<tav_api::ApiCallIf>()> make_handler;
    // Called after every successful build, before serving.
    std::function<void()> on_built;
    // Told the server of each build as it is made, and nullptr once it has
    // ended or failed.
    std::function<void(const std::shared_ptr<apache::thrift::server::TThreadedServer>&)> on_server;
};

class RpcServer {
public:
    explicit RpcServer(RpcServerConfig config);
    ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    // Builds, serves and rebuilds until Stop(); the daemon never stops it.
    void Run();
    // Ends Run(): stops the server being served and cuts a pause short.
    void Stop();

private:
    bool Stopping();
    void Forget();

    RpcServerConfig config_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::shared_ptr<apache::thrift::server::TThreadedServer> server_;
};

}  // namespace tav::rpc

// The daemon's RPC server of the current build (nullptr between builds)
// and whether one was ever built; nothing reads them but diagnostics.
extern std::shared_ptr<apache::thrift::server::TThreadedServer> gThriftServer;
extern std::atomic<bool> gThriftStarted;

// Body of the daemon's RPC thread. The port is taken whole: squeezed into
// 16 signed bits, every port above 32767 would turn negative and never
// listen. A port outside 1..65535 fails to listen and is retried every 3 s.
// Reports each build through gThriftMutex, gThriftReady and gThriftCond.
void thrift_server(int port);
