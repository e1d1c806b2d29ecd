// The WebSocket client watching a serial port. The port holds it as a weak
// pointer and hands it the traffic as text ("RECV: 00 0A FF ", "SEND: ..."),
// from any thread; the watcher queues it (or drops it) and returns at once.
#pragma once

#include <string>

class SPWatcher {
public:
    virtual ~SPWatcher() = default;
    virtual void send(const std::string& text) = 0;
};
