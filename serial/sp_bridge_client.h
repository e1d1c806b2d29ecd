// The TCP client bridged to a serial port. The port holds it as a weak
// pointer and hands it a copy of every chunk it receives and every chunk
// written to it, from any thread; the client takes a copy (or drops it)
// and returns at once.
#pragma once

#include <cstddef>

class SPBridgeClient {
public:
    virtual ~SPBridgeClient() = default;
    virtual void SendSPData(const unsigned char* bytes, std::size_t length) = 0;
};
