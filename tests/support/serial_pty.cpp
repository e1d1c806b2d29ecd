/*
 * PtyPair opens a pseudo-terminal in raw mode, can place its slave under the fake system root as a
 * symbolic link, and lets a test talk through the non-blocking master with Send, Receive and
 * ReceiveUntilQuiet. FieldDeviceSim serves that master through server_, whose callback Answer
 * collects incoming bytes and replies for the first registered device whose request appears in
 * them, logging each exchange with its time. Its state is guarded by mu_, and changed_ wakes
 * WaitExchanges.
 */
#include "support/serial_pty.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "support/hal_fake_board.h"

namespace tavtest {

PtyPair::PtyPair() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    slave_name_ = name;
    // Raw mode passes bytes through unchanged, with no echo or line editing.
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
    ::close(master_);
    ::close(slave_);
}

std::string PtyPair::LinkAs(const std::string& system_path) {
    // Any file or link already there is removed first so a second call relinks; the path is
    // returned as given, not the link's full path.
    const std::string link = InstallFakeSystemRoot() + system_path;
    boost::filesystem::create_directories(boost::filesystem::path(link).parent_path());
    ::unlink(link.c_str());
    if (::symlink(slave_name_.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink failed");
    return system_path;
}

void PtyPair::Send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            throw std::runtime_error("pty write failed");
        }
    }
}

Bytes PtyPair::Receive(std::size_t n, std::chrono::milliseconds timeout) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Returns fewer than `n` bytes once the deadline passes; each read is capped at the bytes
    // still wanted, so nothing past `n` is consumed.
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        std::uint8_t buf[4096];
        const ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
        if (got > 0) out.insert(out.end(), buf, buf + got);
    }
    return out;
}

Bytes PtyPair::ReceiveUntilQuiet(std::chrono::milliseconds quiet) {
    Bytes out;
    for (;;) {
        pollfd p{master_, POLLIN, 0};
        // Returns after the first gap of `quiet` with nothing to read, e.g. 50 ms after the last
        // chunk when `quiet` is 50 ms.
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
        std::uint8_t buf[4096];
        const ssize_t got = ::read(master_, buf, sizeof buf);
        if (got <= 0) return out;
        out.insert(out.end(), buf, buf + got);
    }
}

FieldDeviceSim::FieldDeviceSim(PtyPair& line)
    : server_(line.MasterFd(), [this](const std::uint8_t* data, std::size_t size) { return Answer(data, size); }) {}

FieldDeviceSim::~FieldDeviceSim() { server_.Stop(); }

void FieldDeviceSim::AddDevice(const std::string& name, const Bytes& request, const Bytes& reply) {
    std::lock_guard<std::mutex> lock(mu_);
    devices_.push_back({name, request, reply});
}

Bytes FieldDeviceSim::Received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

std::vector<FieldDeviceSim::Exchange> FieldDeviceSim::Exchanges() const {
    std::lock_guard<std::mutex> lock(mu_);
    return exchanges_;
}

std::string FieldDeviceSim::Order() const {
    std::string out;
    // Device names in exchange order, e.g. "a,b,a".
    for (const auto& e : Exchanges()) out += (out.empty() ? "" : ",") + e.device;
    return out;
}

bool FieldDeviceSim::WaitExchanges(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return exchanges_.size() >= count; });
}

Bytes FieldDeviceSim::Answer(const std::uint8_t* data, std::size_t size) {
    Bytes reply;
    {
        std::lock_guard<std::mutex> lock(mu_);
        received_.insert(received_.end(), data, data + size);
        pending_.insert(pending_.end(), data, data + size);
        for (const auto& d : devices_) {
            // Devices are tried in the order they were added and the first whose request occurs
            // anywhere in pending_ wins; everything up to the end of that match is erased,
            // including bytes before it. Unmatched bytes stay, so a request split over several
            // reads still matches, but at most one reply is produced per chunk.
            auto at = std::search(pending_.begin(), pending_.end(), d.request.begin(), d.request.end());
            if (at == pending_.end()) continue;
            pending_.erase(pending_.begin(), at + static_cast<std::ptrdiff_t>(d.request.size()));
            exchanges_.push_back({d.name, Clock::now()});
            reply = d.reply;
            break;
        }
    }
    // Notified after the lock is released, so a woken WaitExchanges can take it at once.
    changed_.notify_all();
    return reply;
}

}  // namespace tavtest
