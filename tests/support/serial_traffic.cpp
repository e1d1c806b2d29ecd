/*
 * Collects what the recording sink, bridge and watcher receive into one TrafficLog, each event
 * stamped on the steady clock as it is added. Add appends under the mutex and wakes every WaitFor;
 * the hook set through SetOnSink then runs on the delivering thread. Readers get copies, so a test
 * can inspect events while deliveries go on.
 */
#include "support/serial_traffic.h"

namespace tavtest {

std::vector<TrafficEvent> TrafficLog::Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
}

// Filters a copy taken under the lock, so the loop below runs without holding it.
std::vector<TrafficEvent> TrafficLog::Events(TrafficEvent::Source source) {
    std::vector<TrafficEvent> out;
    for (auto& e : Events())
        if (e.source == source) out.push_back(e);
    return out;
}

bool TrafficLog::WaitFor(TrafficEvent::Source source, std::size_t count,
                         std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    // Counts the matching events afresh on each wake, because Add notifies for every source.
    return cv_.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& e : events_) n += (e.source == source);
        return n >= count;
    });
}

void TrafficLog::Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
}

void TrafficLog::SetOnSink(std::function<void(int, const std::vector<std::uint8_t>&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    on_sink_ = std::move(fn);
}

void TrafficLog::Add(TrafficEvent e) {
    // Whatever time the caller passed is replaced: each event is stamped on arrival here.
    e.at = std::chrono::steady_clock::now();
    std::function<void(int, const std::vector<std::uint8_t>&)> hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The hook is copied under the lock and only for Sink events; SinkCmd, Bridge and Watcher
        // events never call it.
        if (e.source == TrafficEvent::Sink) hook = on_sink_;
        events_.push_back(e);
    }
    cv_.notify_all();
    // Runs after the lock is released, so the hook can deliver more traffic that comes back into
    // Add without deadlocking.
    if (hook) hook(e.port, e.bytes);
}

void RecordingSink::OnSPData(int port_index, const unsigned char* bytes, std::size_t length) {
    // Only the port and bytes are filled; the text stays empty and Add sets the time.
    log_.Add({TrafficEvent::Sink, port_index, {bytes, bytes + length}, {}, {}});
}

void RecordingSink::SendSPCmd(int port_index, const unsigned char* bytes, std::size_t length) {
    log_.Add({TrafficEvent::SinkCmd, port_index, {bytes, bytes + length}, {}, {}});
}

void RecordingBridge::SendSPData(const unsigned char* bytes, std::size_t length) {
    // A bridge has no port index, so -1 stands for none.
    log_.Add({TrafficEvent::Bridge, -1, {bytes, bytes + length}, {}, {}});
}

void RecordingWatcher::send(const std::string& text) {
    log_.Add({TrafficEvent::Watcher, -1, {}, text, {}});
}

}  // namespace tavtest
