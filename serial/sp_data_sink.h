// Where a serial port hands what it receives.
//
// The driver manager sits above the serial ports in the link graph, so the
// ports reach it through this narrow interface. Start-up gives it to the
// port registry (DevManager::SetSPDataSink); until then (and in tests that
// give none) received bytes are dropped after the bridge and watcher copies.
#pragma once

#include <cstddef>
#include <memory>

class SPDataSink {
public:
    virtual ~SPDataSink() = default;
    // Every chunk a port receives, after the bridge and watcher copies, on
    // the thread that read it. The bytes are valid during the call only.
    virtual void OnSPData(int port_index, const unsigned char* bytes, std::size_t length) = 0;
    // A frame another program wrote to a port whose line it drives; only
    // the serial-port taps produce these.
    virtual void SendSPCmd(int port_index, const unsigned char* bytes, std::size_t length) {}
};
