// CDMASession: the central-server link through a cellular modem on one of
// the unit's serial ports, for builds that have no wired network.
//
// It drives the modem with AT commands (echo off, supply voltage, SIM card,
// registration, packet attach, access point "CTNET", bring-up, serial
// number, shut, TCP connect), logs in with the 12-byte login frame and
// keeps the login alive, sends the unit's frames as hexadecimal text
// through the modem's send command, and sends text messages in UCS-2. A
// modem that stops answering is restarted, and power-cycled through a
// GPIO when restarts do not help.
//
// Nothing in the daemon puts the link in service. Whoever does makes it
// with std::make_shared (its timer handlers hold only a weak pointer, so a
// destroyed link is never reached), calls start, feeds every chunk the
// modem's port receives to handle_data (DevManagerModemPort does), calls
// CheckConnection periodically and send_sms for messages.
//
// Threads: the timers run on the I/O context's threads through a strand;
// handle_data runs on the thread that delivers the port's bytes. Every
// entry point (public calls and timer handlers) holds one mutex, so they
// run one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

class DevManager;
class SPReceiver;

// The modem's power GPIO: 62, or 69 once a link is made on board_version 7.
extern int gModemPowerGpio;
// The GPIO that shows whether the link is up.
constexpr int kModemLinkGpio = 63;

// The modem's serial line.
class ModemPort {
public:
    virtual ~ModemPort() = default;
    // Opens the line at 115,200 bit/s, 8 data bits, 1 stop bit.
    virtual bool Open() = 0;
    // Writes without parity; false when nothing was written.
    virtual bool Write(const unsigned char* bytes, int length) = 0;
    virtual void Close() = 0;
};

// The daemon's modem port: a port of the serial-port registry. Every chunk
// the port receives is also handed to the receiver, once one is set,
// through the port's receiver slot: a WebSocket monitor of the same port
// watches the modem's traffic without taking it from the link.
class DevManagerModemPort : public ModemPort {
public:
    using Receiver = std::function<void(const unsigned char* bytes, std::size_t length)>;
    // `devices` is gDevManager, `index` gModemSpIndex.
    DevManagerModemPort(DevManager& devices, int index);
    ~DevManagerModemPort() override;
    bool Open() override;
    bool Write(const unsigned char* bytes, int length) override;
    void Close() override;
    // Attaches the receive path to the port (replacing an earlier one).
    void SetReceiver(Receiver receiver);

private:
    DevManager& devices_;
    const int index_;
    std::shared_ptr<SPReceiver> tap_;
};

// What the link asks of the rest of the daemon.
class ModemHost {
public:
    virtual ~ModemHost() = default;
    // After each successful connect: the devices' refresh pass starts (once).
    virtual void StartRefreshTimer() = 0;
};

// Every interval the link waits; tests shorten them.
struct ModemTiming {
    using Duration = std::chrono::steady_clock::duration;
    Duration echo_interval = std::chrono::seconds(3);       // state 4
    Duration default_interval = std::chrono::seconds(5);    // most states
    Duration apn_interval = std::chrono::seconds(10);       // state 8
    Duration bring_up_interval = std::chrono::seconds(15);  // state 9
    Duration connect_interval = std::chrono::seconds(20);   // state 12
    Duration power_pulse = std::chrono::seconds(2);
    Duration restart_delay = std::chrono::seconds(5);
    Duration short_delay = std::chrono::milliseconds(500);  // send, message, reconnect
    Duration connect_delay = std::chrono::seconds(2);       // after "SHUT OK"
    Duration keepalive_period = std::chrono::seconds(60);
    // A server keepalive older than this ends the login.
    Duration keepalive_silence = std::chrono::microseconds(120999999);
    // Not connected for longer than this: the link has been down too long
    // and retries with back-off.
    Duration offline_limit = std::chrono::microseconds(600999999);
    Duration retry_backoff_min = std::chrono::seconds(30);
    Duration retry_backoff_max = std::chrono::seconds(600);

    // Every interval divided by `divisor`.
    ModemTiming Scaled(int divisor) const;
};

struct ModemOptions {
    ModemTiming timing;
    // The operator login of the access point.
    std::string apn_user = "ctnet@mycdma.cn";
    // Where the link's log lines go (each line without its line end);
    // empty: standard output.
    std::function<void(const std::string&)> log;
};

// UTF-8 to UCS-2 big-endian, at most `room` bytes into `out`. Returns the
// number of bytes written; on input that cannot be converted (invalid
// UTF-8, characters beyond U+FFFF) the part converted before it is kept.
// 0 when no converter can be opened. `log` gets the converter's messages.
int utf8_to_ucs2(const char* text, std::size_t length, unsigned char* out, std::size_t room,
                 const std::function<void(const std::string&)>& log = nullptr);

class CDMASession : public std::enable_shared_from_this<CDMASession> {
public:
    static constexpr std::size_t kReceiveHeld = 8191;   // bytes held at most
    static constexpr std::size_t kSendText = 81920;     // pending hex characters at most
    static constexpr std::size_t kChunk = 510;          // hex characters per send
    static constexpr std::uint32_t kMaxBody = 1000;     // of a received frame
    static constexpr std::size_t kImeiLength = 31;

    // Opens the port; sets gModemPowerGpio to 69 when board_version is 7.
    // Writes nothing until start.
    CDMASession(boost::asio::io_context& io, ModemPort& port, ModemHost& host,
                ModemOptions options = ModemOptions());
    // Closes the port. Pending timer handlers find the link gone.
    ~CDMASession();
    CDMASession(const CDMASession&) = delete;
    CDMASession& operator=(const CDMASession&) = delete;

    // Starts the command sequence from the echo-off command.
    void start();
    // The periodic check: an idle link checks its supply and signal and
    // reconnects when down, or sends the queued messages.
    void CheckConnection();
    // Queues a frame as hexadecimal text for the modem's send command.
    // False when refused (not connected, login required and not logged
    // in, no room); otherwise whether as much again would still fit.
    bool send_data(const std::uint8_t* bytes, int length, bool require_login);
    // Queues a text message to an 11-digit number (every queued message
    // goes to the number given last). True when the message sequence
    // started at once.
    bool send_sms(const std::string& number, const std::string& text);
    // Bytes received from the modem.
    void handle_data(const std::uint8_t* bytes, int length);

    // Timer handlers; OnStateTimer with a success code takes a step at once.
    void OnStateTimer(const boost::system::error_code& error);
    void ResetPower();
    void OnChipPowerOn(const boost::system::error_code& error);
    void keepalive_timeout(const boost::system::error_code& error);

    // ---- views, for diagnostics and tests ----
    int State() const;
    bool ModuleReady() const;
    bool Connected() const;
    bool LoggedIn() const;
    float SupplyVoltage() const;
    int SignalQuality() const;
    std::string Imei() const;
    std::size_t PendingSendLength() const;
    std::size_t QueuedMessages() const;
    std::string DestinationNumber() const;
    std::size_t HeldBytes() const;

private:
    using Clock = std::chrono::steady_clock;
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    enum class Handler { Step, PowerOn };

    void Log(const std::string& line) const;
    void Write(const std::string& bytes);
    void Step();
    // Cancel the command timer, attempt counter 0, state `next`, step at once.
    void Advance(int next);
    void ArmCommand(ModemTiming::Duration after, Handler handler);
    void CancelCommand();
    void ArmKeepalive();
    void CancelKeepalive();
    void PowerPulse();
    void SendChunk();
    void SendFirstMessage();
    void WriteMessageCommand();
    // Reply line handling; true: return at once from the receive call.
    bool HandleLine(const std::string& line);
    bool HandleStateLine(const std::string& line);
    void HandleFrame(std::uint32_t type);
    void OnConnected();
    std::string CommandOf(int state) const;
    ModemTiming::Duration IntervalOf(int state) const;
    int LimitOf(int state) const;

    ModemPort& port_;
    ModemHost& host_;
    ModemOptions options_;
    Strand strand_;
    boost::asio::steady_timer command_timer_;
    boost::asio::steady_timer keepalive_timer_;

    mutable std::recursive_mutex mutex_;  // every entry point
    float supply_voltage_ = 0.0f;
    int signal_quality_ = 0;
    std::vector<std::uint8_t> rx_;
    int state_ = 0;
    bool module_ready_ = false;
    int reset_count_ = 0;
    bool connected_ = false;
    Clock::time_point connect_time_;
    bool logged_in_ = false;
    std::optional<Clock::time_point> last_keepalive_;
    int attempts_ = 0;
    std::vector<std::string> messages_;
    std::string pending_;  // uppercase hex, at most kSendText characters
    std::string destination_;
    bool connecting_ = false;
    std::string imei_;
    unsigned command_generation_ = 0;
    unsigned keepalive_generation_ = 0;
    ModemTiming::Duration backoff_{};
};
