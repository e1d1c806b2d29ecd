// A local UDP peer playing the broker, for tests of broker registration and
// of the connection check.
//
// Binds an address of 127.0.0.0/8 (on an ephemeral port by default), records every
// datagram it receives and answers each with the reply the test set (or
// stays silent). Replies can also come from a second socket, to play a
// stranger on the network. Runs on one private thread; all members are safe
// to call from the test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavtest {

class CommBrokerPeer {
public:
    // port 0: an ephemeral port (the daemon itself always asks port 12000).
    explicit CommBrokerPeer(const std::string& address = "127.0.0.1", unsigned short port = 0);
    ~CommBrokerPeer();
    CommBrokerPeer(const CommBrokerPeer&) = delete;
    CommBrokerPeer& operator=(const CommBrokerPeer&) = delete;

    const std::string& address() const { return address_; }
    unsigned short port() const { return port_; }

    // Sent back to the sender of every later request; empty: stay silent.
    // With from_other_socket the reply leaves from another port.
    void SetReply(const std::vector<std::uint8_t>& reply, bool from_other_socket = false);

    std::vector<std::vector<std::uint8_t>> Requests() const;
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Sends bytes to the sender of the newest request.
    void SendToLastSender(const std::vector<std::uint8_t>& bytes, bool from_other_socket = false);

    // A 21-byte packet: type, status (u16 little-endian), the address NUL-
    // filled to 15 bytes, a zero byte and the check code, which is computed
    // here from its definition (MD5 of "^ ?", bytes 0-18, "#K"; digest
    // bytes 10 and 15).
    static std::vector<std::uint8_t> Packet(std::uint8_t type, std::uint16_t status,
                                            const std::string& address);
    // Writes the check code of bytes 0-18 into bytes 19-20.
    static void SealPacket(std::vector<std::uint8_t>& packet, const std::string& salt = "^ ?#K");

private:
    struct Impl;
    std::string address_;
    unsigned short port_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavtest
