// DevManager: the one object through which every other component reaches a
// serial port of the unit (gDevManager), and through which devices write
// the board's digital outputs.
//
// Ports are kept in a registry keyed by 0-based port index and created on
// first use; an entry is never removed. Only indexes 0..kMaxPorts-1 are
// served: an index beyond the largest board, or one that came off the wire
// unchecked, creates nothing. Ports listed in the option sp_monitor are
// driven by another program and left alone by the five port calls.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "serial/enum_parity.h"

class SPDev;
class SPBridgeClient;
class SPWatcher;

class DevManager {
public:
    // Largest board has 26 ports; the WebSocket monitor names ports 1..29.
    static constexpr int kMaxPorts = 29;
    // Longest hold of a port DelayData grants: 20000 x 500 us = 10 s.
    static constexpr int kMaxDelayUnits = 20000;

    // Ports and timers run on `io` (start-up passes gSampleIoContext).
    // `max_delay_units` bounds DelayData (tests shorten it).
    explicit DevManager(boost::asio::io_context& io, int max_delay_units = kMaxDelayUnits);
    // Releases every port object; each closes its line and stops its
    // read thread.
    ~DevManager();

    DevManager(const DevManager&) = delete;
    DevManager& operator=(const DevManager&) = delete;

    // The port object of an index, created on first use; empty for an
    // index outside 0..kMaxPorts-1. Safe from any number of threads.
    std::shared_ptr<SPDev> GetSPDev(int index);

    // 1 when the port runs at bit_rate afterwards (or is listed in
    // sp_monitor); 0 when it could not be opened.
    int OpenSP(int index, int bit_rate, int char_size, int stop_bit_size);
    // Current bit rate of the port (115200 before any open); 0 when listed.
    int GetBaudRate(int index);
    // 1 written, 0 not written (line error, port unusable, listed or
    // unknown index).
    int WriteSP(int index, const unsigned char* data, int length, EnumParity parity);
    // Always 1.
    int CloseSP(int index);
    // Holds the port for count x 500 us: its writes, opens and closes wait
    // meanwhile, reading goes on. count <= 0 holds nothing; a count above
    // the bound (kMaxDelayUnits) is capped.
    void DelayData(int index, int count);

    // Attach replaces an earlier bridge or watcher of the port.
    void AttachTcp2SpSession(int index, std::weak_ptr<SPBridgeClient> bridge);
    void DetachTcp2SpSession(int index);
    void AttachWsSession(int index, std::weak_ptr<SPWatcher> watcher);
    void DetachWsSession(int index);

    // gHAL->WriteDO(index, value as signed char); always 1.
    int WriteDO(int index, int value);

    // Decimal value of the first 5 bytes of a device file, low 16 bits;
    // 0 when it cannot be opened.
    unsigned short ReadI2CDev(const std::string& path);

private:
    static bool Listed(int index);
    static bool Served(int index) { return index >= 0 && index < kMaxPorts; }

    boost::asio::io_context& io_;
    const int max_delay_units_;
    std::mutex registry_mutex_;
    std::map<int, std::shared_ptr<SPDev>> registry_;
};
