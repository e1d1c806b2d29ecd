// Pseudo-terminals standing in for serial lines, and a simulated field
// device on the far end of one.
//
// The daemon's side opens the slave (through a symlink under the fake
// root, for example "/dev/ttyS1"); the test, or FieldDeviceSim, reads and
// writes the master. Unlike a UART, a pty has no real bit rate or parity
// and pushes back instead of dropping bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fieldline/line_server.h"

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

// Field devices on the far end of a pty: each answers its exact request
// with its reply. Keeps everything received and, on the steady clock, when
// each request arrived, so that a test can check the order of the devices
// on a line and the pauses between them.
class FieldDeviceSim {
public:
    using Clock = std::chrono::steady_clock;
    struct Exchange {
        std::string device;  // name given with the reply
        Clock::time_point request_at;
    };

    explicit FieldDeviceSim(PtyPair& line);
    ~FieldDeviceSim();
    FieldDeviceSim(const FieldDeviceSim&) = delete;
    FieldDeviceSim& operator=(const FieldDeviceSim&) = delete;

    // A device named `name` answering `request` with `reply`; devices are
    // tried in the order they were added.
    void AddDevice(const std::string& name, const Bytes& request, const Bytes& reply);
    void AddReply(const Bytes& request, const Bytes& reply) { AddDevice("", request, reply); }

    Bytes Received() const;
    std::vector<Exchange> Exchanges() const;
    // "A,B,A": the devices in the order they were asked.
    std::string Order() const;
    bool WaitExchanges(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct Device {
        std::string name;
        Bytes request, reply;
    };
    Bytes Answer(const std::uint8_t* data, std::size_t size);

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<Device> devices_;
    std::vector<Exchange> exchanges_;
    Bytes received_;
    Bytes pending_;
    LineServer server_;  // last: stops before the rest goes
};

}  // namespace tavtest
