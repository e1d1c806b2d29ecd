#include "serial/ws_session.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "serial/dev_manager.h"
#include "serial/sp_watcher.h"

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
namespace asio = boost::asio;

static_assert(ws_monitor::kMaxPortNumber <= DevManager::kMaxPorts, "every selectable port is served");

namespace ws_monitor {

void fail(const boost::system::error_code& ec, const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, ec.message().c_str());
}

int ParsePortNumber(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value >= limit) {
            value = limit;  // saturate; the remaining digits change nothing
            break;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

}  // namespace ws_monitor

// What the port holds for one selection: traffic handed to it goes to the
// session tagged with that selection.
class ws_session::Tap : public SPWatcher {
public:
    Tap(std::weak_ptr<ws_session> session, unsigned generation)
        : session_(std::move(session)), generation_(generation) {}
    void send(const std::string& text) override {
        if (auto session = session_.lock()) session->post_traffic(text, generation_);
    }

private:
    const std::weak_ptr<ws_session> session_;
    const unsigned generation_;
};

ws_session::ws_session(asio::ip::tcp::socket&& socket, DevManager& registry, ws_monitor::Limits limits)
    : ws_(std::move(socket)), registry_(registry), limits_(limits) {}

ws_session::~ws_session() = default;

void ws_session::run() {
    asio::dispatch(ws_.get_executor(), beast::bind_front_handler(&ws_session::on_run, shared_from_this()));
}

void ws_session::on_run() {
    websocket::stream_base::timeout timeouts =
        websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = limits_.handshake_timeout;
    timeouts.idle_timeout = limits_.idle_timeout;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::server, std::string("Boost.Beast/290") + " websocket-server-async");
    }));
    ws_.read_message_max(limits_.max_message);
    ws_.async_accept(beast::bind_front_handler(&ws_session::on_accept, shared_from_this()));
}

void ws_session::on_accept(const boost::system::error_code& ec) {
    if (ec) {
        ws_monitor::fail(ec, "accept");
        return end();
    }
    ws_.text(true);
    do_read();
}

void ws_session::do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&ws_session::on_read, shared_from_this()));
}

void ws_session::on_read(const boost::system::error_code& ec, std::size_t) {
    if (ec == websocket::error::closed) {  // the client said goodbye
        release_port();
        return end();
    }
    if (ec) {
        release_port();
        ws_monitor::fail(ec, "read");
        return end();
    }
    const std::string message = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    const int n = ws_monitor::ParsePortNumber(message);
    if (n < 1 || n > ws_monitor::kMaxPortNumber) return do_read();
    if (pending_.load() >= limits_.max_queued) {
        // Its queue is full and the client asks for yet another reply: it
        // sends without reading, and every reply would stay in memory.
        std::fprintf(stderr, "ws_session: client does not read its replies, session closed\n");
        return close_now();
    }

    release_port();
    index_ = n - 1;
    // Copies still on their way from the old port carry the old selection
    // and are dropped from here on.
    const unsigned generation = ++generation_;
    tap_ = std::make_shared<Tap>(weak_from_this(), generation);
    // Registered before the reply is queued, so a client holding the reply
    // is already watching. Copies the port hands over from now on are
    // posted to this strand and queue up behind the reply.
    registry_.AttachWsSession(index_, std::weak_ptr<SPWatcher>(tap_));
    const std::string reply = "Switch To Sp:" + std::to_string(index_ + 1);
    std::printf("%s\n", reply.c_str());
    ++pending_;
    queue_text({std::make_shared<const std::string>(reply), false});
    do_read();
}

void ws_session::release_port() {
    if (index_ >= 0) registry_.DetachWsSession(index_);
    index_ = -1;
    tap_.reset();
}

void ws_session::send(const std::string& text) { post_traffic(text, generation_.load()); }

void ws_session::post_traffic(const std::string& text, unsigned generation) {
    std::printf("before ws_session::send %s\n", text.c_str());
    if (pending_.fetch_add(1) >= limits_.max_queued) {
        --pending_;
        std::printf("ws_session: client does not keep up, traffic copy dropped\n");
        return;
    }
    auto item = std::make_shared<const std::string>(text);
    asio::post(ws_.get_executor(), [self = shared_from_this(), item, generation] {
        if (generation != self->generation_.load()) {
            --self->pending_;
            return;
        }
        self->queue_text({item, true});
    });
}

void ws_session::queue_text(Outgoing item) {
    if (ended_) {
        --pending_;
        return;
    }
    queue_.push_back(std::move(item));
    if (queue_.size() == 1) do_write();
}

void ws_session::do_write() {
    ws_.async_write(asio::buffer(*queue_.front().text),
                    beast::bind_front_handler(&ws_session::on_write, shared_from_this()));
}

void ws_session::on_write(const boost::system::error_code& ec, std::size_t) {
    if (queue_.empty()) return;  // dropped by end() while the write ran
    if (queue_.front().traffic)
        std::printf("after ws_session::send %s:%d\n", ec.category().name(), ec.value());
    queue_.pop_front();
    --pending_;
    // A failed write ends nothing; the reading decides when the session ends.
    if (!queue_.empty() && !ended_) do_write();
}

void ws_session::close_now() {
    release_port();
    end();
    // No close frame: a client that does not read would never take it.
    // Closing the socket ends the write in flight and frees the session.
    beast::get_lowest_layer(ws_).close();
}

void ws_session::end() {
    ended_ = true;
    // The write in flight (if any) keeps its text; the rest is dropped.
    while (queue_.size() > 1) {
        queue_.pop_back();
        --pending_;
    }
}
