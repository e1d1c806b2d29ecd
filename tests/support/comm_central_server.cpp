/*
 * Runs a TLS-over-TCP server on a private io_context thread for tests of a client that speaks
 * length-prefixed frames. Impl configures the TLS context, accepts connections without end, and
 * gives each one a Connection. A Connection handshakes, records the client certificate subject and
 * then reads frames made of a 12-byte header plus a body. Frames, subjects and counters live under
 * mu, and each change notifies cv, which the WaitFor family waits on from the test thread. Test
 * writes go to the newest handshaken connection by posting to the io thread, and each connection
 * queues them so only one async_write runs at a time.
 */
#include "support/comm_central_server.h"

#include <array>
#include <deque>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "support/comm_tls.h"

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

namespace tavtest {

namespace {

// Little-endian: the bytes 01 00 00 00 read as 1.
std::uint32_t U32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// The header is type, id and body length, each four bytes little-endian. An empty body gives a
// 12-byte frame: type 1 and id 2 give 01 00 00 00 02 00 00 00 00 00 00 00.
std::vector<std::uint8_t> MakeServerFrame(std::uint32_t type, std::uint32_t id,
                                          const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> f;
    PutU32(f, type);
    PutU32(f, id);
    PutU32(f, static_cast<std::uint32_t>(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

struct CommCentralServer::Impl {
    // Kept alive by the shared_ptr copies held in pending handlers and by newest. Once none remain
    // it is destroyed and its socket closes.
    struct Connection : std::enable_shared_from_this<Connection> {
        Connection(Impl& owner, tcp::socket socket, int index)
            : owner(owner), stream(std::move(socket), owner.ssl), index(index) {}

        void Start() {
            auto self = shared_from_this();
            // A failed handshake ends the connection before it counts as a handshake or can become
            // newest.
            stream.async_handshake(asio::ssl::stream_base::server, [self](const error_code& ec) {
                if (ec) return self->End();
                self->OnHandshake();
            });
        }

        void OnHandshake() {
            std::string subject;
            // With anonymous TLS, or when the client sends no certificate, the subject stays
            // empty.
            if (X509* cert = ::SSL_get1_peer_certificate(stream.native_handle())) {
                char buf[256] = {0};
                ::X509_NAME_oneline(::X509_get_subject_name(cert), buf, sizeof buf);
                subject = buf;
                ::X509_free(cert);
            }
            {
                std::lock_guard<std::mutex> lock(owner.mu);
                // subjects is indexed by accept order. It grows to fit because handshakes can
                // finish out of order, which leaves empty entries for connections that have not
                // handshaken or have failed.
                owner.subjects.resize(std::max<std::size_t>(owner.subjects.size(), index + 1));
                owner.subjects[index] = subject;
                ++owner.handshakes;
                owner.newest = shared_from_this();
            }
            owner.cv.notify_all();
            ReadHeader();
        }

        void ReadHeader() {
            // With read_frames set to n >= 0, the connection stops reading after n frames but
            // stays open; a negative value reads without limit.
            if (owner.options.read_frames >= 0 && frames_read >= owner.options.read_frames) return;
            auto self = shared_from_this();
            asio::async_read(stream, asio::buffer(header), [self](const error_code& ec, std::size_t) {
                if (ec) return self->End();
                // Bytes 8-11 of the header give the body length; a zero length completes the frame
                // without a second read.
                const std::uint32_t length = U32(self->header.data() + 8);
                self->body.assign(length, 0);
                if (length == 0) return self->OnFrame();
                asio::async_read(self->stream, asio::buffer(self->body),
                                 [self](const error_code& e, std::size_t) {
                                     if (e) return self->End();
                                     self->OnFrame();
                                 });
            });
        }

        void OnFrame() {
            ServerFrame f;
            f.connection = index;
            f.type = U32(header.data());
            f.id = U32(header.data() + 4);
            f.body = body;
            f.at = std::chrono::steady_clock::now();
            ++frames_read;
            {
                std::lock_guard<std::mutex> lock(owner.mu);
                owner.frames.push_back(f);
            }
            owner.cv.notify_all();
            // With ack_login, frames of type 0 and 29 are echoed back as an empty frame with the
            // same type and id.
            if (owner.options.ack_login && (f.type == 0 || f.type == 29))
                Write(MakeServerFrame(f.type, f.id));
            ReadHeader();
        }

        void Write(std::vector<std::uint8_t> bytes) {
            // Only the first queued buffer starts a write; later ones wait in outbox until the
            // completion handler sends them. This keeps one async_write in flight and its buffer
            // alive while it runs.
            outbox.push_back(std::move(bytes));
            if (outbox.size() == 1) WriteFront();
        }

        void WriteFront() {
            auto self = shared_from_this();
            asio::async_write(stream, asio::buffer(outbox.front()),
                              [self](const error_code& ec, std::size_t) {
                                  // On an error the rest of outbox is left unsent and the
                                  // connection ends.
                                  self->outbox.pop_front();
                                  if (ec) return self->End();
                                  if (!self->outbox.empty()) self->WriteFront();
                              });
        }

        void Close() {
            error_code ec;
            stream.lowest_layer().close(ec);
        }

        void End() {
            // ended makes End run once, so a read error, a write error and CloseNewest on the same
            // connection count only once.
            if (ended) return;
            ended = true;
            Close();
            {
                std::lock_guard<std::mutex> lock(owner.mu);
                ++owner.ended;
            }
            owner.cv.notify_all();
        }

        Impl& owner;
        asio::ssl::stream<tcp::socket> stream;
        int index;
        int frames_read = 0;
        bool ended = false;
        std::array<std::uint8_t, 12> header{};
        std::vector<std::uint8_t> body;
        std::deque<std::vector<std::uint8_t>> outbox;
    };

    explicit Impl(Options o)
        : options(std::move(o)), ssl(asio::ssl::context::tls), acceptor(io) {
        const std::string dir = options.tls_dir.empty() ? CommPkiDir() : options.tls_dir;
        // Anonymous mode caps TLS at 1.2 and allows only aNULL ciphers at security level 0, so no
        // certificate is loaded or requested. Otherwise the server presents server.crt and
        // requires a client certificate that verifies against rootca.pem.
        if (options.anonymous) {
            ::SSL_CTX_set_max_proto_version(ssl.native_handle(), TLS1_2_VERSION);
            if (::SSL_CTX_set_cipher_list(ssl.native_handle(), "aNULL:@SECLEVEL=0") != 1)
                throw std::runtime_error("no anonymous ciphers");
        } else {
            ssl.load_verify_file(dir + "/rootca.pem");
            ssl.use_certificate_chain_file(dir + "/server.crt");
            ssl.use_private_key_file(dir + "/server.key", asio::ssl::context::pem);
            ssl.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        }
        const tcp::endpoint ep(asio::ip::make_address_v4(options.address), options.port);
        acceptor.open(ep.protocol());
        // reuse_address lets a fixed port be bound again while sockets from an earlier run linger.
        // Port 0 picks an ephemeral port, which is read back below.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        // Accept is queued before the thread starts, so io.run has work and does not return at
        // once.
        Accept();
        thread = std::thread([this] { io.run(); });
    }

    // Stopping the context drops every pending handler with the io_context,
    // and with them the connections, whose sockets then close.
    ~Impl() {
        io.stop();
        thread.join();
        // newest is dropped only after the join, when no handler can touch it any more.
        newest.reset();
    }

    void Accept() {
        acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
            // On any error, including the abort at shutdown, no new accept is queued, so accepting
            // stops.
            if (ec) return;
            int index;
            {
                std::lock_guard<std::mutex> lock(mu);
                // accepted counts TCP connections whether or not they handshake; the index is the
                // connection's position in subjects and in ServerFrame::connection.
                index = static_cast<int>(accepted++);
            }
            cv.notify_all();
            auto c = std::make_shared<Connection>(*this, std::move(socket), index);
            c->Start();
            Accept();
        });
    }

    Options options;
    asio::ssl::context ssl;
    asio::io_context io;
    tcp::acceptor acceptor;
    unsigned short port = 0;
    std::thread thread;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<ServerFrame> frames;
    std::vector<std::string> subjects;
    std::size_t accepted = 0, handshakes = 0, ended = 0;
    std::shared_ptr<Connection> newest;
};

CommCentralServer::CommCentralServer(Options options)
    : address_(options.address), impl_(std::make_unique<Impl>(std::move(options))) {
    port_ = impl_->port;
}

CommCentralServer::~CommCentralServer() = default;

bool CommCentralServer::WaitFor(std::chrono::milliseconds timeout,
                                const std::function<bool()>& ready) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    // ready runs with mu held, so it may read frames and counters directly but must not call the
    // locking accessors.
    return impl_->cv.wait_for(lock, timeout, ready);
}

std::vector<ServerFrame> CommCentralServer::Frames() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->frames;
}

bool CommCentralServer::WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor(timeout, [&] { return impl_->frames.size() >= count; });
}

bool CommCentralServer::WaitForFrameType(std::uint32_t type, std::chrono::milliseconds timeout,
                                         std::size_t after) const {
    return WaitFor(timeout, [&] {
        // after skips frames already seen; passing an earlier Frames().size() waits only for a
        // newer frame of that type.
        for (std::size_t i = after; i < impl_->frames.size(); ++i)
            if (impl_->frames[i].type == type) return true;
        return false;
    });
}

std::size_t CommCentralServer::Accepted() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->accepted;
}

std::size_t CommCentralServer::Handshakes() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->handshakes;
}

std::size_t CommCentralServer::Ended() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->ended;
}

bool CommCentralServer::WaitForHandshakes(std::size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor(timeout, [&] { return impl_->handshakes >= count; });
}

bool CommCentralServer::WaitForEnded(std::size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor(timeout, [&] { return impl_->ended >= count; });
}

std::string CommCentralServer::ClientSubject(int connection) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // An index out of range gives an empty string, the same as a connection without a certificate.
    if (connection < 0 || static_cast<std::size_t>(connection) >= impl_->subjects.size()) return "";
    return impl_->subjects[connection];
}

void CommCentralServer::Send(const std::vector<std::uint8_t>& bytes) {
    std::shared_ptr<Impl::Connection> c;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        c = impl_->newest;
    }
    // Throws on the test thread when no connection has finished its handshake yet.
    if (!c) throw std::runtime_error("no connection to send to");
    // Posted so Write, which touches outbox, runs only on the io thread; the copy of c keeps the
    // connection alive until then.
    asio::post(impl_->io, [c, bytes] { c->Write(bytes); });
}

void CommCentralServer::SendFrame(std::uint32_t type, std::uint32_t id,
                                  const std::vector<std::uint8_t>& body) {
    Send(MakeServerFrame(type, id, body));
}

void CommCentralServer::CloseNewest() {
    std::shared_ptr<Impl::Connection> c;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        c = impl_->newest;
    }
    // Does nothing when no connection has handshaken. Otherwise End runs on the io thread and
    // counts toward Ended.
    if (c) asio::post(impl_->io, [c] { c->End(); });
}

}  // namespace tavtest
