// An XJL door controller on the far end of a pseudo-terminal.
//
// A pty carries no parity, so the simulator recognises the unit's traffic
// by its layout: the controller's address byte first, then 00 for a poll or
// the 10-byte command frame (09, table entry, XOR) and its payload, whose
// length follows from the command code. While it hands over a list (events,
// users) it takes 26 FA as "next" and a lone 26 as the end of the list.
//
// It answers polls (02 while events wait), GETINF (event or user count),
// and STIMER, OPDOOR, ADDLST and DELLST with 26 26 26, keeps the card list
// the unit pushed, and can misbehave on request: stay silent, babble, or
// refuse user commands (all, or a number of deletions), or leave a number
// of deletions unanswered. One private thread serves the line; every member
// is safe to call from other threads. The file descriptor (non-blocking) is
// not owned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tavtest {

class DoorXjlSim {
public:
    using Bytes = std::vector<std::uint8_t>;

    struct Counts {
        int polls = 0;
        int clock_sets = 0;
        int user_counts = 0;    // GETINF 01 01
        int event_counts = 0;   // GETINF 00 00
        int opens = 0;
        int events_sent = 0;    // card records handed over
        int bad_frames = 0;     // command frames whose XOR did not match
        std::size_t foreign = 0;  // bytes that fit no layout
        Bytes last_clock;       // the last STIMER payload
        std::vector<std::uint32_t> added, deleted;  // cards, in order
        int refused_deletes = 0;
        int ignored_deletes = 0;
    };

    DoorXjlSim(int master_fd, std::uint8_t address);
    ~DoorXjlSim();
    DoorXjlSim(const DoorXjlSim&) = delete;
    DoorXjlSim& operator=(const DoorXjlSim&) = delete;

    // Card records for the next event batch, each preceded by the date
    // record of `date` (year - 2000, month, day) when it changes.
    void QueueCardEvents(int count, std::uint32_t first_card, std::uint8_t code = 0x00);
    // The cards the controller holds.
    void SetCards(const std::set<std::uint32_t>& cards);
    std::set<std::uint32_t> Cards() const;

    void SetSilent(bool silent);
    // Answers every poll with `bytes` bytes of noise instead of its status.
    void SetBabble(std::size_t bytes);
    void SetRefuseUserCommands(bool refuse);
    // Refuses the next `count` DELLST commands, then acknowledges again.
    void RefuseDeletes(int count);
    // Leaves the next `count` DELLST commands without any answer (the card
    // stays), as a controller that missed them; then acknowledges again.
    void IgnoreDeletes(int count);

    Counts Snapshot() const;
    // Waits until `done` holds for the counts; false on timeout.
    bool WaitFor(const std::function<bool(const Counts&)>& done, std::chrono::milliseconds timeout) const;

private:
    void Run();
    void Parse();                 // with mu_ held
    bool ParseList();             // with mu_ held; false: wait for more bytes
    void Handle(std::uint8_t code, const Bytes& payload);
    void Send(const Bytes& bytes);  // with mu_ held
    void SendNextItem();

    enum class Mode { Idle, List };

    const int fd_;
    const std::uint8_t address_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    Counts counts_;
    Bytes in_;
    Mode mode_ = Mode::Idle;
    std::deque<Bytes> items_;           // the list being handed over
    std::deque<Bytes> pending_events_;  // records of the next batch
    int pending_cards_ = 0;
    std::set<std::uint32_t> cards_;
    bool silent_ = false;
    std::size_t babble_ = 0;
    bool refuse_users_ = false;
    int refuse_deletes_ = 0;
    int ignore_deletes_ = 0;
    std::chrono::steady_clock::time_point lone_ack_since_{};
    bool stop_ = false;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace tavtest
