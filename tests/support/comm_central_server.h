// A local TLS server playing the central monitoring server, for tests of
// the central-server link.
//
// Listens on an address of 127.0.0.0/8 and an ephemeral port, requires the
// client's certificate, records every frame it receives (decoded here, byte
// by byte, independently of the link's own code), answers logins, and sends
// whatever the test scripts. Everything runs on one private thread; all
// members are safe to call from the test thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavtest {

struct ServerFrame {
    int connection = 0;  // 0 for the first accepted connection, then 1, 2, ...
    std::uint32_t type = 0, id = 0;
    std::vector<std::uint8_t> body;
    std::chrono::steady_clock::time_point at;
};

// 12-byte little-endian header (type, id, length) followed by the body.
std::vector<std::uint8_t> MakeServerFrame(std::uint32_t type, std::uint32_t id,
                                          const std::vector<std::uint8_t>& body = {});

class CommCentralServer {
public:
    struct Options {
        std::string address = "127.0.0.1";
        // 0: an ephemeral port.
        unsigned short port = 0;
        // rootca.pem, server.crt and server.key (CommPkiDir() when empty).
        std::string tls_dir;
        // Answer each login with an acknowledgement of the same type and id.
        bool ack_login = true;
        // Frames read per connection before it stops reading (-1: all);
        // with 0 the server reads nothing after the handshake.
        int read_frames = -1;
        // Present no certificate at all (anonymous ciphers only).
        bool anonymous = false;
    };

    explicit CommCentralServer(Options options);
    CommCentralServer() : CommCentralServer(Options()) {}
    ~CommCentralServer();
    CommCentralServer(const CommCentralServer&) = delete;
    CommCentralServer& operator=(const CommCentralServer&) = delete;

    const std::string& address() const { return address_; }
    unsigned short port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

    std::vector<ServerFrame> Frames() const;
    bool WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits for a frame of the type, received after `after` frames.
    bool WaitForFrameType(std::uint32_t type, std::chrono::milliseconds timeout,
                          std::size_t after = 0) const;

    // Connections accepted (TCP), handshakes completed, connections ended.
    std::size_t Accepted() const;
    std::size_t Handshakes() const;
    std::size_t Ended() const;
    bool WaitForHandshakes(std::size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForEnded(std::size_t count, std::chrono::milliseconds timeout) const;

    // Subject (one-line form) of the certificate the client presented on a
    // completed connection; empty when there is none.
    std::string ClientSubject(int connection) const;

    // Writes raw bytes, or a frame, to the newest completed connection.
    void Send(const std::vector<std::uint8_t>& bytes);
    void SendFrame(std::uint32_t type, std::uint32_t id, const std::vector<std::uint8_t>& body = {});
    // Closes the newest connection's socket without a TLS close-notify.
    void CloseNewest();

private:
    struct Impl;
    bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& ready) const;

    std::string address_;
    unsigned short port_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavtest
