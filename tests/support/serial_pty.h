// Pseudo-terminals standing in for serial lines, and a simulated field
// device on the far end of one.
//
// The daemon's side opens the slave (through a symlink under the fake
// root, for example "/dev/ttyS1"); the test, or FieldDeviceSim, reads and
// writes the master. Unlike a UART, a pty has no real bit rate or parity
// and pushes back instead of dropping bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavtest {

using Bytes = std::vector<std::uint8_t>;

class PtyPair {
public:
    // Opens the pair with the slave in raw mode (no echo, no line editing).
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlaveName() const { return slave_name_; }
    int MasterFd() const { return master_; }

    // Symlinks `system_path` below the fake root (InstallFakeSystemRoot) to
    // the slave and returns `system_path`, ready for a board description.
    std::string LinkAs(const std::string& system_path);

    // The far end: what the field device sends.
    void Send(const Bytes& bytes);
    // What the daemon wrote: waits until `n` bytes arrived or `timeout`
    // passed; returns what arrived.
    Bytes Receive(std::size_t n, std::chrono::milliseconds timeout);
    // Everything that arrives until the line stays quiet for `quiet`.
    Bytes ReceiveUntilQuiet(std::chrono::milliseconds quiet);

private:
    int master_ = -1;
    int slave_ = -1;  // kept open so the pair survives the daemon closing its end
    std::string slave_name_;
};

// A field device on a pty: answers each exact request with its reply,
// and keeps everything it received.
class FieldDeviceSim {
public:
    explicit FieldDeviceSim(PtyPair& line);
    ~FieldDeviceSim();
    FieldDeviceSim(const FieldDeviceSim&) = delete;
    FieldDeviceSim& operator=(const FieldDeviceSim&) = delete;

    void AddReply(const Bytes& request, const Bytes& reply);
    Bytes Received();

private:
    void Run();
    PtyPair& line_;
    std::mutex mu_;
    std::vector<std::pair<Bytes, Bytes>> replies_;
    Bytes received_;
    Bytes pending_;
    bool stop_ = false;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace tavtest
