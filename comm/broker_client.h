// Asks the broker, over UDP, which central server to use.
//
// Requests and replies are 21-byte packets protected by a 2-byte check code
// (MD5 over a salt and the packet). The client never retransmits; it keeps
// only the address named by the last valid reply.
//
// A reply is taken from any sender and only its check code decides: brokers
// in the field answer from another socket than the one asked, or behind a
// NAT, and some pad their replies, of which the first 21 bytes count. A
// forged reply can at most name a server, which must still pass the
// central link's certificate check.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

enum BrokerPacketType : std::uint8_t {
    REG_CLIENT_REQ = 4,
    REG_CLIENT_RES = 5,
    INVALID_REQ = 6,
};

// The packet, 21 bytes on the wire in both directions.
struct broker_cmd {
    static constexpr std::size_t kSize = 21;
    static constexpr std::size_t kAddressSize = 15;
    std::array<std::uint8_t, kSize> bytes{};

    std::uint8_t type() const { return bytes[0]; }
    std::uint16_t status() const {
        return static_cast<std::uint16_t>(bytes[1] | (bytes[2] << 8));
    }
    // The address field up to its first NUL (all 15 bytes when it has none).
    std::string address() const;
};

class BrokerClient : public std::enable_shared_from_this<BrokerClient> {
public:
    static constexpr unsigned short kDefaultPort = 12000;

    // `address` must be a dotted IPv4 address; anything else throws
    // boost::system::system_error (invalid argument). Opens the socket on an
    // ephemeral port of every local IPv4 address. The receive loop keeps
    // only a weak reference, so the owner calls StartReceive once the
    // object is held by a shared_ptr.
    BrokerClient(boost::asio::io_context& io, const std::string& address,
                 unsigned short port = kDefaultPort);
    ~BrokerClient();
    BrokerClient(const BrokerClient&) = delete;
    BrokerClient& operator=(const BrokerClient&) = delete;

    // Empties the stored server address and sends one request; does not wait
    // for the reply. Any thread.
    void SendRegister();

    // Address named by the last valid reply with status 1 since the last
    // request; empty otherwise. Any thread.
    std::string ServerAddress() const;

    // mode 0: writes the check code into bytes 19-20 and returns 1.
    // mode 1: 1 when bytes 19-20 hold the check code of bytes 0-18, else 0.
    static int MakeCheckCode(broker_cmd& packet, int mode);

    // Starts the receive loop.
    void StartReceive();

    const boost::asio::ip::udp::endpoint& broker_endpoint() const { return broker_; }
    unsigned short local_port() const;

private:
    void HandleReceive(const boost::system::error_code& error, std::size_t bytes);
    void HandleSend(const boost::system::error_code& error, std::size_t bytes);
    void Handle(const broker_cmd& packet);

    mutable std::mutex address_mutex_;
    std::string server_address_;
    boost::asio::io_context& io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint broker_;
    // Filled by each receive; not compared with the broker's endpoint: the
    // check code decides whether a reply is taken, whoever sent it.
    boost::asio::ip::udp::endpoint sender_;
    // One packet: a longer datagram is cut to its first 21 bytes.
    std::array<std::uint8_t, broker_cmd::kSize> receive_{};
};
