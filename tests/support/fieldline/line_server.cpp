/*
 * Serves the master side of a pty on a thread of its own. Run polls the line and a wake pipe,
 * hands each chunk it reads to the handler and sends any non-empty reply through Write, which
 * other threads may also call. write_mutex_ keeps replies and unprompted writes from interleaving.
 * stop_ is guarded by stop_mutex_ and checked after every wakeup; Stop writes one byte to the pipe
 * to end Run's untimed poll and then joins the thread.
 */
#include "support/fieldline/line_server.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace tavtest {

LineServer::LineServer(int master_fd, Handler handler) : fd_(master_fd), handler_(std::move(handler)) {
    // The pipe must exist before the thread starts, because Run polls wake_[0] from its first
    // pass.
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("LineServer: pipe failed");
    thread_ = std::thread([this] { Run(); });
}

LineServer::~LineServer() {
    Stop();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// Later calls return at once. The destructor calls Stop before closing the pipe, so the thread
// never polls a closed descriptor.
void LineServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex_);
        if (stop_) return;
        stop_ = true;
    }
    const char x = 0;
    [[maybe_unused]] const ssize_t w = ::write(wake_[1], &x, 1);
    if (thread_.joinable()) thread_.join();
}

void LineServer::Write(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            // A partial write moves on from `done` and sends the rest.
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The line pushes back while the other side is not reading.
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
            // Waits at most 100 ms for room and then checks for a stop, so Write cannot block
            // forever once Stop has been called.
            std::lock_guard<std::mutex> stop_lock(stop_mutex_);
            if (stop_) return;
        } else {
            return;  // the line is gone; the device just stops talking
        }
    }
}

void LineServer::Run() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        ::poll(p, 2, -1);
        {
            std::lock_guard<std::mutex> lock(stop_mutex_);
            if (stop_) return;
        }
        if (!(p[0].revents & POLLIN)) {
            // No reader on the slave side (hang-up): wait for one instead
            // of spinning.
            if (p[0].revents & (POLLHUP | POLLERR)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        std::uint8_t buf[4096];
        const ssize_t got = ::read(fd_, buf, sizeof buf);
        // A failed or empty read is skipped, and the loop polls again.
        if (got <= 0) continue;
        const Bytes reply = handler_(buf, static_cast<std::size_t>(got));
        if (!reply.empty()) Write(reply);
    }
}

}  // namespace tavtest
