// Stand-ins for what a serial port hands its traffic to: the driver
// manager (SPDataSink), a bridged TCP client (SPBridgeClient) and a
// WebSocket watcher (SPWatcher). All three write into one ordered log, so
// a test sees in which order a chunk reached them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serial/sp_bridge_client.h"
#include "serial/sp_data_sink.h"
#include "serial/sp_watcher.h"

namespace tavtest {

struct TrafficEvent {
    enum Source { Sink, SinkCmd, Bridge, Watcher };
    Source source;
    int port = -1;                    // Sink, SinkCmd
    std::vector<std::uint8_t> bytes;  // Sink, SinkCmd, Bridge
    std::string text;                 // Watcher
    std::chrono::steady_clock::time_point at;
};

class TrafficLog {
public:
    std::vector<TrafficEvent> Events();
    std::vector<TrafficEvent> Events(TrafficEvent::Source source);
    // Waits until `count` events of `source` are logged; false on timeout.
    bool WaitFor(TrafficEvent::Source source, std::size_t count, std::chrono::milliseconds timeout);
    void Clear();
    void Add(TrafficEvent e);
    // Called after each event is logged, outside the log's lock, on the
    // thread that delivered it (for example to answer on the same port).
    void SetOnSink(std::function<void(int port, const std::vector<std::uint8_t>&)> fn);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<TrafficEvent> events_;
    std::function<void(int, const std::vector<std::uint8_t>&)> on_sink_;
};

class RecordingSink : public SPDataSink {
public:
    explicit RecordingSink(TrafficLog& log) : log_(log) {}
    void OnSPData(int port_index, const unsigned char* bytes, std::size_t length) override;
    void SendSPCmd(int port_index, const unsigned char* bytes, std::size_t length) override;

private:
    TrafficLog& log_;
};

class RecordingBridge : public SPBridgeClient {
public:
    explicit RecordingBridge(TrafficLog& log) : log_(log) {}
    void SendSPData(const unsigned char* bytes, std::size_t length) override;

private:
    TrafficLog& log_;
};

class RecordingWatcher : public SPWatcher {
public:
    explicit RecordingWatcher(TrafficLog& log) : log_(log) {}
    void send(const std::string& text) override;

private:
    TrafficLog& log_;
};

}  // namespace tavtest
