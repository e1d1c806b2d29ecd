/*
 * Runs a UDP peer on a private io_context thread. Impl binds the main socket on the requested port
 * and a second socket on an ephemeral port, and keeps one receive pending on the main socket. Each
 * datagram is stored under mu along with its sender, cv wakes WaitForRequests, and the configured
 * reply, if any, goes back from either socket. Test-thread calls touch shared state only under mu,
 * and SendToLastSender posts its send to the io thread. Packet and SealPacket build the 21-byte
 * packet and its two-byte check code.
 */
#include "support/comm_broker_peer.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <openssl/evp.h>

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace tavtest {

struct CommBrokerPeer::Impl {
    // Both sockets are bound in the initializer list, so a busy port or a bad address throws from
    // the constructor.
    Impl(const std::string& address, unsigned short wanted_port)
        : socket(io, udp::endpoint(asio::ip::make_address_v4(address), wanted_port)),
          other(io, udp::endpoint(asio::ip::make_address_v4(address), 0)) {
        port = socket.local_endpoint().port();
        // The receive is queued before the thread starts, so io.run has work and does not return
        // at once.
        Receive();
        thread = std::thread([this] { io.run(); });
    }
    ~Impl() {
        io.stop();
        thread.join();
    }

    void Receive() {
        // The reply and its choice of socket are copied under the lock, so SetReply may change
        // them meanwhile; the send itself happens after unlocking.
        socket.async_receive_from(asio::buffer(buf), sender, [this](const error_code& ec, std::size_t n) {
            // An aborted receive ends the loop without re-arming it; any other error skips the
            // datagram and arms the next receive.
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                std::vector<std::uint8_t> reply;
                bool from_other = false;
                {
                    std::lock_guard<std::mutex> lock(mu);
                    requests.emplace_back(buf.begin(), buf.begin() + n);
                    last_sender = sender;
                    reply = this->reply;
                    from_other = reply_from_other;
                }
                cv.notify_all();
                if (!reply.empty()) SendTo(sender, reply, from_other);
            }
            Receive();
        });
    }

    void SendTo(const udp::endpoint& to, const std::vector<std::uint8_t>& bytes, bool from_other) {
        // Send errors are kept in ec, so a failed reply never throws on the io thread.
        error_code ec;
        (from_other ? other : socket).send_to(asio::buffer(bytes), to, 0, ec);
    }

    asio::io_context io;
    udp::socket socket, other;
    unsigned short port = 0;
    std::array<std::uint8_t, 512> buf{};
    udp::endpoint sender;
    std::thread thread;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::vector<std::uint8_t>> requests;
    udp::endpoint last_sender;
    std::vector<std::uint8_t> reply;
    bool reply_from_other = false;
};

CommBrokerPeer::CommBrokerPeer(const std::string& address, unsigned short port)
    : address_(address), impl_(std::make_unique<Impl>(address, port)) {
    port_ = impl_->port;
}

CommBrokerPeer::~CommBrokerPeer() = default;

void CommBrokerPeer::SetReply(const std::vector<std::uint8_t>& reply, bool from_other_socket) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->reply = reply;
    impl_->reply_from_other = from_other_socket;
}

std::vector<std::vector<std::uint8_t>> CommBrokerPeer::Requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->requests;
}

bool CommBrokerPeer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

void CommBrokerPeer::SendToLastSender(const std::vector<std::uint8_t>& bytes, bool from_other_socket) {
    udp::endpoint to;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        to = impl_->last_sender;
    }
    // A default endpoint has port 0, so this means no datagram has arrived yet.
    if (to.port() == 0) throw std::runtime_error("no request received yet");
    // The send is posted so it runs on the io thread, which owns the sockets; the bytes are
    // captured by value.
    asio::post(impl_->io, [this, to, bytes, from_other_socket] {
        impl_->SendTo(to, bytes, from_other_socket);
    });
}

std::vector<std::uint8_t> CommBrokerPeer::Packet(std::uint8_t type, std::uint16_t status,
                                                 const std::string& address) {
    // Layout: byte 0 is the type and bytes 1-2 the status, low byte first (0x0102 gives 0x02,
    // 0x01). Bytes 3-17 hold the address, cut to 15 bytes; byte 18 stays zero and bytes 19-20 get
    // the check code.
    std::vector<std::uint8_t> p(21, 0);
    p[0] = type;
    p[1] = static_cast<std::uint8_t>(status & 0xff);
    p[2] = static_cast<std::uint8_t>(status >> 8);
    std::memcpy(p.data() + 3, address.data(), std::min<std::size_t>(address.size(), 15));
    SealPacket(p);
    return p;
}

void CommBrokerPeer::SealPacket(std::vector<std::uint8_t>& packet, const std::string& salt) {
    // The MD5 input is the first three salt characters, then packet bytes 0-18, then the rest of
    // the salt. The salt needs at least three characters, because substr(3) throws otherwise, and
    // the packet needs at least 21 bytes.
    std::string input = salt.substr(0, 3);
    input.append(reinterpret_cast<const char*>(packet.data()), 19);
    input.append(salt.substr(3));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (::EVP_Digest(input.data(), input.size(), md, &len, ::EVP_md5(), nullptr) != 1)
        throw std::runtime_error("md5 failed");
    packet[19] = md[10];
    packet[20] = md[15];
}

}  // namespace tavtest
