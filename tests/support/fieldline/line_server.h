// The far end of a serial line in a test: serves the master side of a
// pseudo-terminal on a thread of its own.
//
// Every field-device simulator is one of these plus its protocol: the
// server hands each chunk it reads to the simulator's handler, which
// returns the bytes to answer with; Write sends unprompted bytes. Replies
// and writes never interleave, and a line the other side pushes back on
// (nobody reading the slave) is waited on, not dropped.
//
// Kept free of the test framework, so the standalone meter simulator links
// it as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavtest {

class LineServer {
public:
    using Bytes = std::vector<std::uint8_t>;
    // Called on the server's thread with each chunk read; returns the reply.
    using Handler = std::function<Bytes(const std::uint8_t* data, std::size_t size)>;

    // `master_fd` must be non-blocking and outlive the server; it is not
    // owned. Serves at once.
    LineServer(int master_fd, Handler handler);
    // Stops serving (see Stop).
    ~LineServer();
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    // Ends the thread; the handler is never called after this returns.
    // An owner whose handler uses its other members calls it first thing
    // in its destructor (or declares the server last).
    void Stop();

    // Bytes from the device, unprompted.
    void Write(const Bytes& bytes);

private:
    void Run();

    const int fd_;
    Handler handler_;
    std::mutex write_mutex_;
    std::mutex stop_mutex_;
    bool stop_ = false;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace tavtest
