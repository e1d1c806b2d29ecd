// Datagrams arriving at the broker client from the broker's address on
// loopback, of any length. Whatever arrives, the address the client keeps
// is empty or a dotted IPv4 address, and the receive loop keeps going.
//
// Input: bit 0 of byte 0 asks for the check code to be made right (so that
// the fuzzer reaches the reply handling), bit 1 for a register request
// first; the rest is the datagram.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "comm/broker_client.h"

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

struct Link {
    asio::io_context io;
    udp::socket broker{io};
    std::shared_ptr<BrokerClient> client;
    udp::endpoint client_end;

    Link() {
        broker.open(udp::v4());
        broker.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
        client = std::make_shared<BrokerClient>(io, "127.0.0.1", broker.local_endpoint().port());
        client->StartReceive();
        client_end = udp::endpoint(asio::ip::address_v4::loopback(), client->local_port());
    }
};

// Runs the client's handlers until `done` holds (bounded: a datagram on
// loopback arrives at once), then whatever else is ready.
template <typename Done>
void RunUntil(asio::io_context& io, Done done) {
    io.restart();
    for (int i = 0; i < 200 && !done(); ++i) io.run_one_for(std::chrono::milliseconds(10));
    io.poll();
}

bool IsDottedIPv4(const std::string& text) {
    boost::system::error_code ec;
    asio::ip::make_address_v4(text, ec);
    return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    static Link link;
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    std::vector<std::uint8_t> datagram(data + 1, data + size);
    if (datagram.size() > 512) datagram.resize(512);

    if (flags & 2) {
        link.client->SendRegister();
        RunUntil(link.io, [] { return link.broker.available() > 0; });
        std::uint8_t request[64];
        udp::endpoint from;
        if (link.broker.receive_from(asio::buffer(request), from) != broker_cmd::kSize) std::abort();
        if (!link.client->ServerAddress().empty()) std::abort();
    }
    if ((flags & 1) && datagram.size() >= broker_cmd::kSize) {
        broker_cmd packet;
        std::memcpy(packet.bytes.data(), datagram.data(), broker_cmd::kSize);
        BrokerClient::MakeCheckCode(packet, 0);
        if (BrokerClient::MakeCheckCode(packet, 1) != 1) std::abort();
        std::memcpy(datagram.data(), packet.bytes.data(), broker_cmd::kSize);
    }
    link.broker.send_to(asio::buffer(datagram), link.client_end);
    // The receive is the only operation left: its handler is the next to run.
    link.io.restart();
    std::size_t ran = 0;
    for (int i = 0; i < 200 && ran == 0; ++i) ran = link.io.run_one_for(std::chrono::milliseconds(10));
    if (ran == 0) std::abort();  // the receive loop ended

    const std::string address = link.client->ServerAddress();
    if (!address.empty() && (!IsDottedIPv4(address) || address.size() > broker_cmd::kAddressSize))
        std::abort();
    return 0;
}
