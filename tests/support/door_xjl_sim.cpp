/*
 * Simulates an XJL door controller on a pty master. A private thread polls the descriptor, appends
 * incoming bytes to a buffer under the mutex, and parses that buffer into polls, checksummed
 * command frames and, during a list handover, 26 FA and 26 bytes. Handle answers each command;
 * count requests load items_, which SendNextItem releases one item per 26 FA. Test-thread setters
 * change behaviour under the same mutex, and Run wakes WaitFor callers after each pass.
 */
#include "support/door_xjl_sim.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tavtest {

namespace {

// 26 acknowledges (three of them confirm a command), FA asks for the next list item, and 15
// refuses a command.
constexpr std::uint8_t kAck = 0x26;
constexpr std::uint8_t kNext = 0xFA;
constexpr std::uint8_t kRefuse = 0x15;
// How long a lone 26 may wait for its FA before it counts as the list's end.
constexpr auto kLoneAckWait = std::chrono::milliseconds(300);

// Payload bytes after the command frame, by command code; 0 for a code the
// controller does not know.
std::size_t PayloadLength(std::uint8_t code) {
    // A code of 0xA3 means 8 more bytes, so that frame spans 11 + 8 = 19 bytes; a result of 0
    // makes Parse treat the frame as bad.
    switch (code) {
        case 0xA7: return 3;  // 2 bytes, then the closing 26
        case 0xB1: return 2;
        case 0xA3: return 8;
        case 0xA9: return 5;
        case 0xA8: return 33;
        default: return 0;
    }
}

// The most significant byte comes first, so 00 00 01 02 gives 258.
std::uint32_t BigEndian(const std::uint8_t* b) {
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

}  // namespace

DoorXjlSim::DoorXjlSim(int master_fd, std::uint8_t address) : fd_(master_fd), address_(address) {
    // On failure both ends stay -1, which poll ignores and the destructor skips; stopping then
    // waits for the next 50 ms poll timeout.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    // The thread starts last, once fd_, address_ and the pipe are set, because Run uses them at
    // once.
    thread_ = std::thread([this] { Run(); });
}

DoorXjlSim::~DoorXjlSim() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    // The byte ends Run's poll early. Joining before closing the pipe keeps the thread from
    // polling a closed descriptor.
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    thread_.join();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

void DoorXjlSim::QueueCardEvents(int count, std::uint32_t first_card, std::uint8_t code) {
    std::lock_guard<std::mutex> lock(mu_);
    // One date record, 2024-03-10, then the card records at 08:mm.
    pending_events_.push_back({kNext, kNext, kNext, 24, 3, 10});
    for (int i = 0; i < count; ++i) {
        // Cards are cut to 24 bits because a record holds three card bytes, so 0x1234567 becomes
        // 0x234567; the minute byte cycles through 0 to 59.
        const std::uint32_t card = (first_card + static_cast<std::uint32_t>(i)) & 0xFFFFFF;
        pending_events_.push_back({code, std::uint8_t(card >> 16), std::uint8_t(card >> 8), std::uint8_t(card), 8,
                                   std::uint8_t(i % 60)});
    }
    // Only card records are counted, so QueueCardEvents(2, ...) queues three items but the next
    // event count reports 2.
    pending_cards_ += count;
}

void DoorXjlSim::SetCards(const std::set<std::uint32_t>& cards) {
    std::lock_guard<std::mutex> lock(mu_);
    cards_ = cards;
}

std::set<std::uint32_t> DoorXjlSim::Cards() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cards_;
}

void DoorXjlSim::SetSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mu_);
    silent_ = silent;
}

void DoorXjlSim::SetBabble(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    babble_ = bytes;
}

void DoorXjlSim::SetRefuseUserCommands(bool refuse) {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_users_ = refuse;
}

void DoorXjlSim::RefuseDeletes(int count) {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_deletes_ = count;
}

void DoorXjlSim::IgnoreDeletes(int count) {
    std::lock_guard<std::mutex> lock(mu_);
    ignore_deletes_ = count;
}

DoorXjlSim::Counts DoorXjlSim::Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
}

bool DoorXjlSim::WaitFor(const std::function<bool(const Counts&)>& done, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return done(counts_); });
}

void DoorXjlSim::Run() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        ::poll(fds, 2, 50);
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        std::uint8_t buf[4096];
        for (;;) {
            // Drains the non-blocking descriptor. While silent, bytes are read and discarded, so
            // nothing is parsed or answered.
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            if (!silent_) in_.insert(in_.end(), buf, buf + n);
        }
        Parse();
        changed_.notify_all();
    }
}

void DoorXjlSim::Send(const Bytes& bytes) {
    std::size_t done = 0;
    // Gives up after 2 seconds, or on an error other than EAGAIN or EINTR, with the rest unsent;
    // mu_ stays held meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 20);
        } else {
            return;
        }
    }
}

void DoorXjlSim::SendNextItem() {
    if (items_.empty()) return;
    const Bytes item = items_.front();
    items_.pop_front();
    // Only six-byte records other than the FA FA FA date record count as sent events; 33-byte user
    // entries are not counted.
    if (!(item.size() == 6 && item[0] == kNext && item[1] == kNext && item[2] == kNext) && item.size() == 6)
        ++counts_.events_sent;
    Send(item);
}

bool DoorXjlSim::ParseList() {
    if (in_.empty()) return false;
    // The byte is not consumed; returning true lets Parse read it again as the start of a poll or
    // command.
    if (in_[0] != kAck) {
        mode_ = Mode::Idle;  // the unit gave up on the list
        return true;
    }
    // Once items_ is empty, a 26 FA sends nothing, and the list still waits for its closing 26.
    if (in_.size() >= 2 && in_[1] == kNext) {
        in_.erase(in_.begin(), in_.begin() + 2);
        lone_ack_since_ = {};
        SendNextItem();
        return true;
    }
    const bool lone = in_.size() == 1;
    if (lone && !items_.empty()) {
        // Perhaps the first half of 26 FA: give its second byte a moment.
        const auto now = std::chrono::steady_clock::now();
        if (lone_ack_since_ == std::chrono::steady_clock::time_point{}) lone_ack_since_ = now;
        if (now - lone_ack_since_ < kLoneAckWait) return false;
    }
    // A 26 followed by something other than FA, a lone 26 with no items left, or one that waited
    // too long: only the 26 is consumed, unsent items are dropped, and the mode returns to idle.
    in_.erase(in_.begin());
    lone_ack_since_ = {};
    items_.clear();
    mode_ = Mode::Idle;
    return true;
}

void DoorXjlSim::Parse() {
    for (;;) {
        if (mode_ == Mode::List) {
            if (!ParseList()) return;
            continue;
        }
        if (in_.empty()) return;
        // Dropping one byte at a time resynchronises on the next address byte.
        if (in_[0] != address_) {
            ++counts_.foreign;
            in_.erase(in_.begin());
            continue;
        }
        if (in_.size() < 2) return;
        // A poll is answered with 02 while card events are queued and 00 otherwise, or with
        // babble_ bytes of 0x55.
        if (in_[1] == 0x00) {
            in_.erase(in_.begin(), in_.begin() + 2);
            ++counts_.polls;
            if (babble_ != 0) {
                Send(Bytes(babble_, 0x55));
            } else {
                Send({static_cast<std::uint8_t>(pending_cards_ > 0 ? 0x02 : 0x00)});
            }
            continue;
        }
        if (in_[1] != 0x09) {
            ++counts_.foreign;
            in_.erase(in_.begin());
            continue;
        }
        if (in_.size() < 11) return;
        std::uint8_t x = 0;
        for (int i = 2; i < 10; ++i) x ^= in_[i];
        const std::size_t payload = PayloadLength(in_[2]);
        // A bad XOR or an unknown code drops only the first byte, so a real frame starting one
        // byte later is still found.
        if (x != in_[10] || payload == 0) {
            ++counts_.bad_frames;
            in_.erase(in_.begin());
            continue;
        }
        if (in_.size() < 11 + payload) return;
        const std::uint8_t code = in_[2];
        const Bytes body(in_.begin() + 11, in_.begin() + 11 + static_cast<long>(payload));
        in_.erase(in_.begin(), in_.begin() + 11 + static_cast<long>(payload));
        Handle(code, body);
    }
}

void DoorXjlSim::Handle(std::uint8_t code, const Bytes& p) {
    const Bytes yes{kAck, kAck, kAck};
    switch (code) {
        case 0xA7:
            // 01 01 asks for the user count and any other pair asks for the event count; the count
            // goes out big-endian, so 300 is sent as 01 2C.
            if (p[0] == 0x01 && p[1] == 0x01) {
                ++counts_.user_counts;
                const auto n = static_cast<unsigned>(cards_.size());
                Send({kAck, kAck, 0x20, 0x00, std::uint8_t(n >> 8), std::uint8_t(n), 0x00});
                items_.clear();
                for (std::uint32_t card : cards_) {
                    // Entries are zero apart from the card, which sits big-endian in bytes 1 to 4.
                    Bytes entry(33, 0);
                    entry[1] = std::uint8_t(card >> 24);
                    entry[2] = std::uint8_t(card >> 16);
                    entry[3] = std::uint8_t(card >> 8);
                    entry[4] = std::uint8_t(card);
                    items_.push_back(entry);
                }
                // With no entries the list mode is skipped, so no closing 26 is expected.
                if (n != 0) mode_ = Mode::List;
            } else {
                ++counts_.event_counts;
                const auto n = static_cast<unsigned>(pending_cards_);
                Send({kAck, kAck, 0x06, 0x06, std::uint8_t(n >> 8), std::uint8_t(n), 0x00});
                // The batch is handed over only once: a second event count reports 0 unless more
                // events are queued.
                items_.assign(pending_events_.begin(), pending_events_.end());
                pending_events_.clear();
                pending_cards_ = 0;
                if (n != 0) mode_ = Mode::List;
            }
            return;
        case 0xA3:
            ++counts_.clock_sets;
            counts_.last_clock = p;
            Send(yes);
            return;
        case 0xB1:
            ++counts_.opens;
            Send(yes);
            return;
        case 0xA8:
            // Refusing user commands takes precedence and uses up no deletion counts; the added
            // card is read from payload bytes 1 to 4.
            if (refuse_users_) return Send({kRefuse});
            counts_.added.push_back(BigEndian(&p[1]));
            cards_.insert(BigEndian(&p[1]));
            Send(yes);
            return;
        case 0xA9:
            if (refuse_users_) return Send({kRefuse});
            // Refusals are used up before ignores: RefuseDeletes(1) with IgnoreDeletes(1) refuses
            // the first deletion, ignores the second and acknowledges the third.
            if (refuse_deletes_ > 0) {
                --refuse_deletes_;
                ++counts_.refused_deletes;
                return Send({kRefuse});
            }
            if (ignore_deletes_ > 0) {
                --ignore_deletes_;
                ++counts_.ignored_deletes;
                return;
            }
            // The card is read from payload bytes 0 to 3, unlike additions; deleting a card that
            // is not held is still acknowledged.
            counts_.deleted.push_back(BigEndian(&p[0]));
            cards_.erase(BigEndian(&p[0]));
            Send(yes);
            return;
        default:
            return;
    }
}

}  // namespace tavtest
