#include "comm/broker_client.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/evp.h>

#include "comm/comm_log.h"

using tav::comm::Log;
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Salt of the check code: the first three characters go before the packet
// bytes, the last two after them.
constexpr char kSalt[] = "^ ?#K";
constexpr std::size_t kCoveredBytes = 19;

// Only a dotted IPv4 address may come out of a reply: it goes straight to
// the name resolution of the next connection attempt.
bool IsDottedIPv4(const std::string& text) {
    error_code ec;
    asio::ip::make_address_v4(text, ec);
    return !ec;
}

}  // namespace

std::string broker_cmd::address() const {
    const char* p = reinterpret_cast<const char*>(bytes.data() + 3);
    std::size_t n = 0;
    while (n < kAddressSize && p[n] != '\0') ++n;
    return std::string(p, n);
}

BrokerClient::BrokerClient(asio::io_context& io, const std::string& address, unsigned short port)
    : io_(io), socket_(io) {
    error_code ec;
    const auto broker_address = asio::ip::make_address_v4(address, ec);
    if (ec) throw boost::system::system_error(asio::error::invalid_argument, "BrokerClient");
    broker_ = asio::ip::udp::endpoint(broker_address, port);
    socket_.open(asio::ip::udp::v4());
    socket_.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
}

BrokerClient::~BrokerClient() = default;

unsigned short BrokerClient::local_port() const {
    error_code ec;
    return socket_.local_endpoint(ec).port();
}

int BrokerClient::MakeCheckCode(broker_cmd& packet, int mode) {
    std::uint8_t input[3 + kCoveredBytes + 2];
    std::memcpy(input, kSalt, 3);
    std::memcpy(input + 3, packet.bytes.data(), kCoveredBytes);
    std::memcpy(input + 3 + kCoveredBytes, kSalt + 3, 2);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (::EVP_Digest(input, sizeof input, digest, &digest_len, ::EVP_md5(), nullptr) != 1 ||
        digest_len < 16)
        return 0;
    if (mode == 0) {
        packet.bytes[19] = digest[10];
        packet.bytes[20] = digest[15];
        return 1;
    }
    return (packet.bytes[19] == digest[10] && packet.bytes[20] == digest[15]) ? 1 : 0;
}

std::string BrokerClient::ServerAddress() const {
    std::lock_guard<std::mutex> lock(address_mutex_);
    return server_address_;
}

void BrokerClient::SendRegister() {
    {
        std::lock_guard<std::mutex> lock(address_mutex_);
        server_address_.clear();
    }
    auto packet = std::make_shared<broker_cmd>();
    packet->bytes[0] = REG_CLIENT_REQ;
    Log("REG_CLIENT_REQ");
    MakeCheckCode(*packet, 0);
    // The socket belongs to the session thread; callers may be elsewhere.
    std::weak_ptr<BrokerClient> weak = weak_from_this();
    asio::post(io_, [weak, packet] {
        auto self = weak.lock();
        if (!self) return;
        self->socket_.async_send_to(asio::buffer(packet->bytes), self->broker_,
                                    [weak, packet](const error_code& e, std::size_t n) {
                                        if (auto s = weak.lock()) s->HandleSend(e, n);
                                    });
    });
}

void BrokerClient::HandleSend(const error_code&, std::size_t) {
    // Nothing to do: the packet lived until here; a lost request is
    // repeated by the next check.
}

void BrokerClient::StartReceive() {
    std::weak_ptr<BrokerClient> weak = weak_from_this();
    socket_.async_receive_from(asio::buffer(receive_), sender_,
                               [weak](const error_code& e, std::size_t n) {
                                   if (auto self = weak.lock()) self->HandleReceive(e, n);
                               });
}

void BrokerClient::HandleReceive(const error_code& error, std::size_t bytes) {
    if (error && error.value() != EMSGSIZE) return;  // the loop ends here
    // A longer datagram arrives cut to the buffer, its first 21 bytes (said
    // with EMSGSIZE where the system reports the cut): that is its packet.
    const std::size_t received = error ? receive_.size() : bytes;
    try {
        if (received == broker_cmd::kSize) {
            broker_cmd packet;
            std::memcpy(packet.bytes.data(), receive_.data(), broker_cmd::kSize);
            if (MakeCheckCode(packet, 1) == 1) Handle(packet);
        }
    } catch (const std::exception& e) {
        Log(std::string("BrokerClient::HandleReceive exception: ") + e.what());
    }
    StartReceive();
}

void BrokerClient::Handle(const broker_cmd& packet) {
    switch (packet.type()) {
    case REG_CLIENT_RES:
        if (packet.status() == 1) {
            const std::string address = packet.address();
            if (!address.empty() && !IsDottedIPv4(address)) return;
            {
                std::lock_guard<std::mutex> lock(address_mutex_);
                server_address_ = address;
            }
            Log("REG_CLIENT_RES Server IP:" + address);
        } else {
            Log("没有可用处理服务器");
        }
        return;
    case INVALID_REQ:
        Log("INVALID_REQ");
        return;
    default:
        return;
    }
}
