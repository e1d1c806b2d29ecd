// DevManager: the one object through which every other component reaches a
// serial port of the unit (gDevManager), and through which devices write
// the board's digital outputs.
//
// Ports are kept in a registry keyed by 0-based port index and created on
// first use; an entry is never removed. Only indexes 0..kMaxPorts-1 are
// served: an index beyond the largest board, or one that came off the wire
// unchecked, creates nothing. Ports listed in the option sp_monitor are
// driven by another program and left alone by the five port calls.
//
// The same object runs the periodic DI/AI refresh of the board's own
// inputs (StartRefresh; diai_refresh_loop.h) and carries the report
// builders and power-meter records that nothing in the system calls yet.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "hal/board_model.h"
#include "serial/diai_refresh_loop.h"
#include "device_api/enum_parity.h"

class SPDev;
class SPBridgeClient;
class SPReceiver;
class SPWatcher;
class IODataSink;

class FsuBaseHAL;
class SPDataSink;

class DevManager {
public:
    // Largest board has 26 ports; the WebSocket monitor names ports 1..29.
    // Start-up reports the board description's ports beyond it.
    static constexpr int kMaxPorts = tav::kSerialPortIndexes;
    // Longest hold of a port DelayData grants: 20000 x 500 us = 10 s.
    static constexpr int kMaxDelayUnits = 20000;

    // Room for this many power-meter records.
    static constexpr int kPowerMeters = 4;
    static constexpr std::size_t kPowerRecordSize = 248;

    // Ports and timers run on `io` (start-up passes gSampleIoContext).
    // `max_delay_units` bounds DelayData and `refresh` sets the time base
    // of the DI/AI refresh (tests shorten both). The power-meter records
    // start at 0; pd_count outside 0..4 is limited, with a message.
    // `board` is the board layer the ports take their lines from and the
    // DI/AI refresh samples (start-up passes gHAL); without one the ports
    // have no device path and nothing is sampled.
    DevManager(boost::asio::io_context& io, FsuBaseHAL* board, int max_delay_units = kMaxDelayUnits,
               RefreshOptions refresh = {});
    explicit DevManager(boost::asio::io_context& io, int max_delay_units = kMaxDelayUnits,
                        RefreshOptions refresh = {})
        : DevManager(io, nullptr, max_delay_units, std::move(refresh)) {}
    // Stops the DI/AI refresh, then releases every port object; each
    // closes its line and stops its read thread.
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
    // The receiver of the link that drives the port's device (the modem
    // link): it hears the port whatever the watcher and bridge slots hold.
    // Detach clears the slot only while `receiver` holds it.
    void AttachReceiver(int index, std::weak_ptr<SPReceiver> receiver);
    void DetachReceiver(int index, const SPReceiver* receiver);

    // gHAL->WriteDO(index, value as signed char); always 1.
    int WriteDO(int index, int value);

    // Decimal value of the first 5 bytes of a device file, low 16 bits;
    // 0 when it cannot be opened.
    unsigned short ReadI2CDev(const std::string& path);

    // ---- DI/AI refresh ----------------------------------------------------
    // Where the status reports go (the driver manager; null: nowhere, every
    // report is then offered again at the next cycle). May be called at
    // any time; start-up installs it before StartRefresh.
    // Where every port hands what it receives (start-up: the driver
    // manager); ports made before and after get it. Empty: dropped.
    void SetSPDataSink(std::shared_ptr<SPDataSink> sink);
    void SetIODataSink(std::shared_ptr<IODataSink> sink);
    // Starts the DI and AI refreshes on gHAL as board_version asks (7:
    // none; 6 and 11: DI only; otherwise both), every diai_interval
    // seconds. Start-up calls it once, after the devices exist; later
    // calls do nothing.
    void StartRefresh();
    // The refresh's values (latest samples, accepted DI, scaled AI).
    const DiAiRefresh& RefreshState() const { return refresh_->State(); }

    // ---- reports and power-meter routines nothing calls yet ----------------
    // {"ai":[8 scaled AI],"di":[12 raw DI character codes],"do":[6 zeros]}
    // in jsoncpp's compact form.
    std::string GetIOReport() const;
    // The values of power-meter record `meter` (0..3) as compact JSON; ""
    // for any other meter.
    std::string GetPowerReport(int meter) const;
    // ["online"] in compact form.
    static std::string GetOnlineReport();
    // Waits one second, then walks the first pd_count meters; it asks
    // them nothing yet.
    void PollPowerMeters();
    // Prints the four bytes of `p` (lowest first) beside a, b and c, and
    // tells whether a, b and c are bytes 2, 1 and 0 of `p`.
    static bool MatchPowerBytes(unsigned char a, unsigned char b, unsigned char c, std::uint32_t p);
    int PowerMeterCount() const { return pd_count_; }

private:
    // One meter's values; nothing fills them yet, so they stay 0.
    struct PowerMeterRecord {
        float pxValue[4];
        float uxRmsValue[3];
        float ixRmsValue[4];
        float pfxValue[4];
        float freValue[1];
        float esxValue[4];
        unsigned char spare[kPowerRecordSize - 20 * sizeof(float)];
    };
    static_assert(sizeof(PowerMeterRecord) == kPowerRecordSize, "a meter record is 248 bytes");

    static bool Listed(int index);
    static bool Served(int index) { return index >= 0 && index < kMaxPorts; }

    boost::asio::io_context& io_;
    FsuBaseHAL* const board_;
    const int max_delay_units_;
    std::shared_ptr<SPDataSink> sink_;  // registry_mutex_
    std::mutex registry_mutex_;
    std::map<int, std::shared_ptr<SPDev>> registry_;
    const RefreshOptions refresh_options_;
    const std::shared_ptr<DiAiRefreshLoop> refresh_;
    const int pd_count_;  // pd_count limited to 0..kPowerMeters
    // All four start at 0; a pd_count above the room there is must never
    // reach past them.
    std::array<PowerMeterRecord, kPowerMeters> power_records_{};
};
