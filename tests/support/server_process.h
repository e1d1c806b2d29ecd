// A server program started for a test on loopback: on a free port (or a
// fixed address and port), restartable on the same port, stopped by its
// own process id and never outliving the test run. The memcached and Redis
// test servers are this plus their own command line and readiness probe.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavtest {

class ServerProcess {
public:
    struct Program {
        std::string name;  // the executable, looked up in PATH
        // Arguments after the name, for the address and port to serve.
        std::function<std::vector<std::string>(const std::string& address, int port)> args;
        // Whether the server answers on address:port yet. A launch counts
        // only when the program itself also listens there: another test
        // program's server on the same port answers too.
        std::function<bool(const std::string& address, int port)> ready;
        std::chrono::seconds start_wait{5};  // for one launch to answer
        int death_signal = 0;                // sent to it when the test run dies
    };

    // On 127.0.0.1 and a free port; a port taken between the look and the
    // bind is retried with another. Throws std::runtime_error on failure.
    explicit ServerProcess(Program program);
    // On `address`:`port` exactly.
    ServerProcess(Program program, std::string address, int port);
    ~ServerProcess();  // stops the server
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // SIGKILL and reap: a test server holds nothing worth a polite stop,
    // which would cost most of a second each time.
    void Stop();
    // Starts it again on the same port, waiting out a port in TIME_WAIT.
    void Start();

private:
    bool Launch();
    Program program_;
    std::string address_ = "127.0.0.1";
    int port_ = 0;
    pid_t pid_ = -1;
};

// A TCP connection to `address`:`port` whose sends and receives give up
// after `timeout`; -1 when it cannot be made.
int ConnectWithTimeout(const std::string& address, int port, std::chrono::seconds timeout);

}  // namespace tavtest
