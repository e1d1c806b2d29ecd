// A link that drives the device on a serial port itself (the modem link)
// and so must hear every byte the port receives, whoever else watches or
// bridges the port. The port holds it as a weak pointer, apart from its
// WebSocket watcher, and hands it the received bytes on the port's reading
// thread; it must return soon.
#pragma once

#include <cstddef>

class SPReceiver {
public:
    virtual ~SPReceiver() = default;
    virtual void OnReceived(const unsigned char* bytes, std::size_t length) = 0;
};
