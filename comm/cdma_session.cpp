/*
 * Drives a serial modem through AT commands to bring up a data link, hold a TCP connection to the
 * server, send text messages, and read supply voltage and signal quality. A state number picks the
 * command, retry interval and retry limit. Step sends it and arms the command timer, while
 * handle_data splits modem output into reply lines, '> ' prompts and frames whose handlers move
 * the state on. Bring-up runs states 4, 19, 5, 6, 7, 8, 9, 11, 10, 12 and rests at 0. One
 * recursive mutex guards all state, and timer handlers run on a strand holding only a weak
 * reference.
 */
#include "comm/cdma_session.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

#include <iconv.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>

#include "settings/settings.h"
#include "comm/frame.h"
#include "hal/sp_gpio.h"
#include "serial/dev_manager.h"
#include "serial/sp_receiver.h"

// GPIO number that PowerPulse raises and OnChipPowerOn lowers; the constructor switches it to 69
// on board version 7, so it holds the right pin only once a session exists.
int gModemPowerGpio = 62;

namespace {

// ASCII Ctrl-Z, appended after each TCP chunk and each message text to end the payload the modem
// is collecting after its '> ' prompt.
constexpr unsigned char kCtrlZ = 26;
// Byte room for one message converted to UCS-2, two bytes per character; longer text is cut where
// the buffer fills.
constexpr std::size_t kUcs2Room = 4096;

// Renders one integer through a printf format, which must take a long long (%lld); anything past
// 255 characters is cut.
std::string Format(const char* format, long long value) {
    char line[256];
    std::snprintf(line, sizeof line, format, value);
    return line;
}

// Plain substring test, so "OK" also matches "SHUT OK", "SEND OK" and "CONNECT OK"; the order of
// checks in the state handlers relies on this.
bool Contains(const std::string& line, const char* what) {
    return line.find(what) != std::string::npos;
}

// The decimal number right after `marker` in the line, saturated to the
// int range: a modem's absurd reading must not overflow what is computed
// from it.
long long NumberAfter(const std::string& line, const char* marker) {
    // A missing marker gives 0. strtoll skips spaces and stops at the first non-digit, so "+CSQ:
    // 23,99" with marker "+CSQ:" yields 23.
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) return 0;
    const long long v = std::strtoll(line.c_str() + at + std::strlen(marker), nullptr, 10);
    return std::clamp<long long>(v, INT_MIN, INT_MAX);
}

// Two upper-case hex digits per byte, high nibble first: {0x1A, 0xF0} becomes "1AF0". With n of 0
// no byte is read, so a null pointer is harmless there.
std::string Hex(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// What the modem sent, as the port received it.
class ReceiveTap : public SPReceiver {
public:
    explicit ReceiveTap(DevManagerModemPort::Receiver receiver) : receiver_(std::move(receiver)) {}
    // Empty callbacks and zero-length reads are dropped before they reach the session.
    void OnReceived(const unsigned char* bytes, std::size_t length) override {
        if (receiver_ && length > 0) receiver_(bytes, length);
    }

private:
    DevManagerModemPort::Receiver receiver_;
};

}  // namespace

// ---- the daemon's modem port ----

DevManagerModemPort::DevManagerModemPort(DevManager& devices, int index)
    : devices_(devices), index_(index) {}

DevManagerModemPort::~DevManagerModemPort() {
    // The tap exists only after SetReceiver; it is detached here so the device manager stops
    // calling into a port that is gone.
    if (tap_) devices_.DetachReceiver(index_, tap_.get());
}

// The device manager reports success as nonzero; this turns it into a bool.
bool DevManagerModemPort::Open() { return devices_.OpenSP(index_, 115200, 8, 1) != 0; }

bool DevManagerModemPort::Write(const unsigned char* bytes, int length) {
    return devices_.WriteSP(index_, bytes, length, kParityNone) != 0;
}

void DevManagerModemPort::Close() { devices_.CloseSP(index_); }

void DevManagerModemPort::SetReceiver(Receiver receiver) {
    auto tap = std::make_shared<ReceiveTap>(std::move(receiver));
    devices_.AttachReceiver(index_, tap);
    // The port keeps the tap so its destructor can detach it.
    tap_ = std::move(tap);
}

// ---- timing ----

ModemTiming ModemTiming::Scaled(int divisor) const {
    // Divides every listed period by the same divisor, for example 30 s by 10 gives 3 s; chrono
    // integer division truncates. A divisor of 0 or 1 returns an unchanged copy.
    ModemTiming t = *this;
    if (divisor <= 1) return t;
    for (Duration* d : {&t.echo_interval, &t.default_interval, &t.apn_interval,
                        &t.bring_up_interval, &t.connect_interval, &t.power_pulse,
                        &t.restart_delay, &t.short_delay, &t.connect_delay, &t.keepalive_period,
                        &t.keepalive_silence, &t.offline_limit, &t.retry_backoff_min,
                        &t.retry_backoff_max})
        *d /= divisor;
    return t;
}

// ---- UCS-2 ----

int utf8_to_ucs2(const char* text, std::size_t length, unsigned char* out, std::size_t room,
                 const std::function<void(const std::string&)>& log) {
    auto say = [&](const std::string& line) {
        if (log) log(line);
        else std::cout << line << std::endl;
    };
    // Without a buffer nothing is converted and 0 is returned. The buffer is zeroed first, so
    // bytes past the converted part are always zero.
    if (out == nullptr || room == 0) return 0;
    std::memset(out, 0, room);
    // Big-endian by name: the same bytes on every processor.
    iconv_t cd = iconv_open("UCS-2BE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        say("iconv open failed");
        return 0;
    }
    // A null text is converted as an empty one, giving 0.
    char* in = const_cast<char*>(text != nullptr ? text : "");
    std::size_t in_left = text != nullptr ? length : 0;
    char* outp = reinterpret_cast<char*>(out);
    std::size_t out_left = room;
    // iconv advances the pointers even when it fails (E2BIG when the buffer fills, EILSEQ on bad
    // input or a character outside UCS-2, EINVAL on a cut sequence), so whatever was converted
    // before the failure still counts. The result is the bytes written rounded down to even: "Hi"
    // becomes 00 48 00 69 and gives 4.
    const std::size_t converted = iconv(cd, &in, &in_left, &outp, &out_left);
    if (converted == static_cast<std::size_t>(-1)) {
        const int error = errno;
        char line[160];
        std::snprintf(line, sizeof line, "error:%s, %d", std::strerror(error), error);
        say(line);
    }
    iconv_close(cd);
    char line[160];
    std::snprintf(line, sizeof line, "inRemains:%zu outRemains:%zu cvtlen:%ld", in_left, out_left,
                  static_cast<long>(converted));
    say(line);
    // Whole 16-bit units only.
    return static_cast<int>((room - out_left) & ~static_cast<std::size_t>(1));
}

// ---- construction ----

CDMASession::CDMASession(boost::asio::io_context& io, ModemPort& port, ModemHost& host,
                         ModemOptions options)
    : port_(port),
      host_(host),
      options_(std::move(options)),
      strand_(boost::asio::make_strand(io)),
      command_timer_(io),
      keepalive_timer_(io),
      connect_time_(Clock::now()) {
    // Eleven UCS-2 hex units for the digit '0' (U+0030). send_sms swaps the last hex digit of each
    // unit, so the digit 7 makes "0037" and the whole field spells the number in UCS-2 hex.
    for (int i = 0; i < 11; ++i) destination_ += "0030";
    // A failed open is only logged; the session is still built and its commands go to a closed
    // port.
    if (!port_.Open()) Log("CDMASession: the modem port cannot be opened");
    if (board_version == 7) gModemPowerGpio = 69;
}

CDMASession::~CDMASession() {
    // Cancelling here stops pending waits. Their handlers hold only a weak reference, so once the
    // session is gone they find nothing and return.
    command_timer_.cancel();
    keepalive_timer_.cancel();
    port_.Close();
}

void CDMASession::Log(const std::string& line) const {
    if (options_.log) options_.log(line);
    else std::cout << line << std::endl;
}

void CDMASession::Write(const std::string& bytes) {
    // An empty command, from a state that has none, writes nothing.
    if (bytes.empty()) return;
    port_.Write(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

// ---- timers ----

void CDMASession::ArmCommand(ModemTiming::Duration after, Handler handler) {
    // The command timer serves both Step and the power pulse. Each arming bumps the generation,
    // and expires_after aborts any earlier wait, so only the latest arming can act.
    const unsigned generation = ++command_generation_;
    command_timer_.expires_after(after);
    std::weak_ptr<CDMASession> weak = weak_from_this();
    command_timer_.async_wait(boost::asio::bind_executor(
        strand_, [weak, generation, handler](const boost::system::error_code& error) {
            const auto self = weak.lock();
            if (!self) return;  // the link is gone
            // The power-pulse handler skips the generation check: a CancelCommand during the pulse
            // still lowers the pin and restarts the sequence.
            if (handler == Handler::PowerOn) {
                // The pulse ends even when its wait was cut short.
                self->OnChipPowerOn(error);
                return;
            }
            std::lock_guard<std::recursive_mutex> lock(self->mutex_);
            // A wait overtaken by a later arming or cancel is over, even
            // when its expiry was already queued.
            if (error == boost::asio::error::operation_aborted ||
                generation != self->command_generation_)
                return;
            self->Step();
        }));
}

void CDMASession::CancelCommand() {
    // The bump comes first so that an expiry already queued on the strand sees a stale generation
    // and does nothing.
    ++command_generation_;
    command_timer_.cancel();
}

void CDMASession::ArmKeepalive() {
    // Same generation scheme as the command timer. A stale wait is passed on as operation_aborted,
    // and keepalive_timeout returns at once on any error.
    const unsigned generation = ++keepalive_generation_;
    keepalive_timer_.expires_after(options_.timing.keepalive_period);
    std::weak_ptr<CDMASession> weak = weak_from_this();
    keepalive_timer_.async_wait(boost::asio::bind_executor(
        strand_, [weak, generation](const boost::system::error_code& error) {
            const auto self = weak.lock();
            if (!self) return;
            std::lock_guard<std::recursive_mutex> lock(self->mutex_);
            if (generation != self->keepalive_generation_) {
                self->keepalive_timeout(boost::asio::error::operation_aborted);
                return;
            }
            self->keepalive_timeout(error);
        }));
}

void CDMASession::CancelKeepalive() {
    ++keepalive_generation_;
    keepalive_timer_.cancel();
}

// ---- the command sequence ----

std::string CDMASession::CommandOf(int state) const {
    // The state numbers are the sequence's states. Unlisted states (0, 2, 3, 13, 14, 15) map to no
    // command, yet Step still counts and re-arms for them.
    switch (state) {
    case 1: return "AT+CIPSEND\r\n";
    case 4: return "ATE0\r\n";
    case 5: return "AT+CPIN?\r\n";
    case 6: return "AT+CGREG?\r\n";
    case 7: return "AT+CGATT?\r\n";
    case 8:
        // The APN user from the options is spliced into the command line as it is.
        return "AT+CSTT=\"CTNET\",\"" + options_.apn_user + "\",\"wolm.tarp\"\r\n";
    case 9: return "AT+CIICR\r\n";
    case 10: return "AT+CIPSHUT\r\n";
    case 11: return "AT+GSN\r\n";
    case 12:
        // server_addr and server_port are read when the command is built, so changes take effect
        // at the next connect attempt.
        return "AT+CIPSTART=\"TCP\", \"" + server_addr + "\", \"" + server_port + "\"\r\n";
    case 16: return "AT+CMGF=1\r\n";
    case 17: return "AT+CSCS=\"UCS2\"\r\n";
    case 18: return "AT+CIPCLOSE\r\n";
    case 19: return "AT+CADC?\r\n";
    case 20: return "AT+CSQ\r\n";
    default: return "";
    }
}

ModemTiming::Duration CDMASession::IntervalOf(int state) const {
    const ModemTiming& t = options_.timing;
    switch (state) {
    case 4: return t.echo_interval;
    case 8: return t.apn_interval;
    case 9: return t.bring_up_interval;
    case 12: return t.connect_interval;
    default: return t.default_interval;
    }
}

int CDMASession::LimitOf(int state) const {
    // ATE0, CSTT and CIPSTART get a limit of 3, the rest 4. In Step this means 4 or 5 sends in
    // all: attempts 0 to 2 re-arm, and at attempt 3 the power reset follows right after the send.
    return state == 4 || state == 8 || state == 12 ? 3 : 4;
}

void CDMASession::OnStateTimer(const boost::system::error_code& error) {
    // A cancelled wait never steps; any other expiry sends the current state's command again under
    // the lock.
    if (error == boost::asio::error::operation_aborted) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Step();
}

void CDMASession::Step() {
    // Marks a connect in flight. Any line read in state 12 clears it, and state 20 will not tear
    // down a link whose connect is still pending.
    if (state_ == 12) connecting_ = true;
    Write(CommandOf(state_));
    // attempts_ counts sends of the current command; Advance, ResetPower and the state handlers
    // zero it when they change state.
    const int before = attempts_++;
    if (before < LimitOf(state_)) {
        ArmCommand(IntervalOf(state_), Handler::Step);
        return;
    }
    switch (state_) {
    case 4: Log(Format("ATE0 before resetpower %lld", attempts_)); break;
    case 8: Log("CSTT before resetpower"); break;
    case 9: Log("CIICR before resetpower"); break;
    case 12: Log("CIPSTART before resetpower"); break;
    default: Log("default before resetpower"); break;
    }
    ResetPower();
}

void CDMASession::Advance(int next) {
    // Cancels the old state's retry before the next command goes out at once with a fresh count.
    CancelCommand();
    attempts_ = 0;
    state_ = next;
    Step();
}

void CDMASession::ResetPower() {
    // The mutex is recursive because Step and the state handlers call in here while already
    // holding it.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    module_ready_ = false;
    connected_ = false;
    logged_in_ = false;
    Log("CDMASession::ResetPower");
    // State 3 has no command and ignores replies, so the session rests there while the power is
    // pulsed.
    state_ = 3;
    if (board_version != 7) {
        // On boards other than 7, the first five resets since the last "SHUT OK" (counts 0 to 4)
        // only restart at ATE0 after restart_delay; the sixth and later, and every reset on board
        // 7, cycle the power.
        const int before = reset_count_++;
        if (before < 5) {
            // Restart the sequence without touching the power.
            rx_.clear();
            attempts_ = 0;
            state_ = 4;
            ArmCommand(options_.timing.restart_delay, Handler::Step);
            return;
        }
    }
    PowerPulse();
}

void CDMASession::PowerPulse() {
    // The pin stays high for power_pulse; OnChipPowerOn then lowers it.
    SPGpio::Instance().writeGpioNum(gModemPowerGpio, '1');
    ArmCommand(options_.timing.power_pulse, Handler::PowerOn);
}

void CDMASession::OnChipPowerOn(const boost::system::error_code&) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Log("CDMASession::OnChipPowerOn");
    SPGpio::Instance().writeGpioNum(gModemPowerGpio, '0');
    // Drops whatever the modem sent around the power cycle, so the restart reads only fresh
    // replies.
    rx_.clear();
    state_ = 4;
    attempts_ = 0;
    ArmCommand(options_.timing.restart_delay, Handler::Step);
}

// The timers take weak_from_this, which is empty unless a shared_ptr owns the session; without one
// every timed retry is lost. ATE0 goes out immediately.
void CDMASession::start() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Log("CDMASession::start");
    state_ = 4;
    attempts_ = 0;
    Step();
}

void CDMASession::CheckConnection() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Log(std::string("in CheckConnection isModuleReady:") + (module_ready_ ? "1" : "0") +
        " isConnected:" + (connected_ ? "1" : "0") + " state:" + std::to_string(state_));
    // Does nothing until "SHUT OK" has marked the module ready, and only acts while idle in state
    // 0.
    if (!module_ready_) return;
    if (state_ == 0) {
        if (messages_.empty()) {
            // Nothing queued: the voltage read (19) leads to the signal read (20), which decides
            // whether the link must be rebuilt.
            state_ = 19;
            attempts_ = 0;
            Step();
        } else {
            attempts_ = 0;
            // Queued messages start the text-mode setup (16, then 17) after short_delay.
            state_ = 16;
            ArmCommand(options_.timing.short_delay, Handler::Step);
        }
    }
    Log("CheckConnection quit");
}

// ---- sending frames ----

bool CDMASession::send_data(const std::uint8_t* bytes, int length, bool require_login) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!connected_) {
        Log("send data not connected");
        return false;
    }
    // require_login is false only for the login frame itself, sent before the server has confirmed
    // the login.
    if (require_login && !logged_in_) {
        Log("client not logged int");
        return false;
    }
    // A null pointer or non-positive length appends nothing, but still switches to the send state
    // below.
    const std::size_t n = bytes != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0;
    // The room is checked and taken in one go, under the entry lock.
    if (pending_.size() + 2 * n > kSendText) {
        Log("send_data overflow");
        return false;
    }
    pending_ += Hex(bytes, n);
    Log(Format("send_data new send_len is %lld", static_cast<long long>(pending_.size())));
    // Already in state 1 the retrying CIPSEND picks up the added text; otherwise the send sequence
    // starts after short_delay.
    if (state_ != 1) {
        state_ = 1;
        attempts_ = 0;
        ArmCommand(options_.timing.short_delay, Handler::Step);
    }
    // True while a second block of the same length would still fit.
    return pending_.size() + 2 * n <= kSendText;
}

void CDMASession::SendChunk() {
    Log(Format("in tcp send: send_len is %lld", static_cast<long long>(pending_.size())));
    // Whole bytes per chunk: the modem may decode each send on its own.
    const std::size_t n = std::min(pending_.size(), kChunk);
    std::string chunk = pending_.substr(0, n);
    chunk += static_cast<char>(kCtrlZ);
    pending_.erase(0, n);
    Write(chunk);
    // State 2 waits for the modem's verdict on this chunk.
    state_ = 2;
}

// ---- text messages ----

bool CDMASession::send_sms(const std::string& number, const std::string& text) {
    // The number is checked before the lock and before anything is queued; a bad number leaves the
    // queue as it was.
    const bool digits = number.size() == 11 &&
                        std::all_of(number.begin(), number.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
        // Anything else would end up inside the modem's command line.
        Log("手机号码必须是11位数字");
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The digits are written into the UCS-2 hex field set up by the constructor: "13800138000"
    // makes the first unit "0031".
    for (std::size_t i = 0; i < 11; ++i) destination_[4 * i + 3] = number[i];
    std::vector<unsigned char> ucs2(kUcs2Room);
    const int n = utf8_to_ucs2(text.data(), text.size(), ucs2.data(), ucs2.size(), options_.log);
    Log(Format("new len is %lld", n));
    std::string entry = Hex(ucs2.data(), static_cast<std::size_t>(n));
    entry += static_cast<char>(kCtrlZ);
    // The message stays queued even when false is returned below; CheckConnection starts the send
    // once the module is ready and idle.
    messages_.push_back(std::move(entry));
    if (!module_ready_) {
        Log("sms send paused, module is not ready");
        return false;
    }
    if (state_ != 0) {
        Log("sms send paused, wait for recv state");
        return false;
    }
    attempts_ = 0;
    state_ = 16;
    ArmCommand(options_.timing.short_delay, Handler::Step);
    return true;
}

// The modem answers with a '> ' prompt, which in state 13 makes handle_data write the first queued
// message.
void CDMASession::WriteMessageCommand() {
    Write("AT+CMGS=\"" + destination_ + "\"\r\n");
}

void CDMASession::SendFirstMessage() {
    if (messages_.empty()) return;
    Write(messages_.front());
    // State 14 waits for "OK", which drops this message and starts the next.
    state_ = 14;
}

// ---- receiving ----

void CDMASession::handle_data(const std::uint8_t* bytes, int length) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::size_t n = bytes != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0;
    // On overflow the held bytes and the new ones are all dropped.
    if (rx_.size() + n <= kReceiveHeld) {
        rx_.insert(rx_.end(), bytes, bytes + n);
    } else {
        Log("handle data buffer overflow, reset to 0");
        rx_.clear();
    }
    // Only checked at the front of the held bytes. Cancelling stops the ATE0 retry; the "OK" that
    // follows moves the sequence on.
    if (rx_.size() > 3 && std::memcmp(rx_.data(), "ATE0", 4) == 0) {
        // The modem echoing the echo-off command.
        CancelCommand();
        rx_.erase(rx_.begin(), rx_.begin() + 4);
    }
    Log(Format("msg_index is %lld", static_cast<long long>(rx_.size())));

    while (rx_.size() >= 2) {
        // The prompt of CIPSEND (state 1) or CMGS (state 13); in other states it is just
        // discarded.
        if (rx_[0] == '>' && rx_[1] == ' ') {
            CancelCommand();
            if (state_ == 1) SendChunk();
            else if (state_ == 13) SendFirstMessage();
            rx_.erase(rx_.begin(), rx_.begin() + 2);
            continue;
        }
        // The held bytes as text, up to the first zero byte.
        const auto text_end = std::find(rx_.begin(), rx_.end(), 0);
        const std::string text(rx_.begin(), text_end);
        const std::size_t crlf = text.find("\r\n");
        if (crlf == std::string::npos) {
            char line[64];
            std::snprintf(line, sizeof line, "msg_buf 0:%x 1:%x 2%x", rx_[0], rx_[1],
                          rx_.size() > 2 ? rx_[2] : 0);
            Log(line);
            // Up to 11 bytes without CR LF are kept until more arrive.
            if (rx_.size() <= 11) break;
            // Leaves the held bytes for the next call, when the rest of the line may have come.
            if (rx_[0] == '\r') return;
            // A frame's type is a small number, so its header holds zero
            // bytes; a reply line never does. Held text without its CR LF
            // is a line still arriving: read as a header it would be
            // dropped for its absurd length.
            if (std::find(rx_.begin(), rx_.begin() + kFrameHeaderSize, 0) == rx_.begin() + kFrameHeaderSize)
                break;
            // The body length is checked before waiting for it: a header claiming more than
            // kMaxBody drops everything held, so a bad header cannot stall the buffer.
            const FrameHeader header = DecodeHeader(rx_.data());
            if (header.length > kMaxBody) {
                rx_.clear();
                return;
            }
            const std::size_t whole = kFrameHeaderSize + header.length;
            char expect[64];
            std::snprintf(expect, sizeof expect, "expect %zu vs get %zu", whole, rx_.size());
            Log(expect);
            if (rx_.size() < whole) break;
            // Only the frame's type acts here; its body is skipped with the header.
            HandleFrame(header.type);
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(whole));
            Log(Format("left msg_index_ %lld", static_cast<long long>(rx_.size())));
            continue;
        }
        // A bare CR LF is dropped.
        if (crlf == 0) {
            rx_.erase(rx_.begin(), rx_.begin() + 2);
            continue;
        }
        const std::string line = text.substr(0, crlf);
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(crlf + 2));
        char head[64];
        std::snprintf(head, sizeof head, "  state is %d", state_);
        Log("pCmd is " + line + head);
        // A true result means the handler has already written the next command; the rest of the
        // held bytes stay in rx_ until the next data arrives.
        if (HandleLine(line)) return;
    }
    Log("out handle data");
}

void CDMASession::HandleFrame(std::uint32_t type) {
    // The server's login frame sets logged_in_ and starts the keepalive cycle; a keepalive frame
    // only records its arrival time. Other types are ignored.
    if (type == CMD_LOGIN) {
        logged_in_ = true;
        Log("get cmd login msg");
        ArmKeepalive();
    } else if (type == CMD_KEEPALIVE) {
        Log("get Keepavlie msg");
        last_keepalive_ = Clock::now();
    }
}

bool CDMASession::HandleLine(const std::string& line) {
    if (Contains(line, "NORMAL POWER DOWN")) {
        // Only clears readiness, so CheckConnection stays idle until a later "SHUT OK" sets it
        // again.
        module_ready_ = false;
        return false;
    }
    // Checked before any state handler, so an error in any state clears the link, drops unsent
    // data and restarts from CIPSHUT.
    if (Contains(line, "ERROR") || Contains(line, "operation not allowed")) {
        module_ready_ = false;
        connected_ = false;
        logged_in_ = false;
        pending_.clear();
        attempts_ = 0;
        state_ = 10;
        Step();
        return true;
    }
    if (Contains(line, "+PDP: DEACT")) {
        // Deactivation restarts from CIPSHUT but keeps the flags and unsent data.
        attempts_ = 0;
        state_ = 10;
        Step();
        return false;
    }
    return HandleStateLine(line);
}

void CDMASession::OnConnected() {
    CancelCommand();
    connected_ = true;
    state_ = 0;
    Log(Format("Connect ok: device id : %lld", device_id));
    connect_time_ = Clock::now();
    // A successful connect resets the offline backoff, and connect_time_ restarts the
    // offline_limit clock.
    backoff_ = {};
    SPGpio::Instance().writeGpioNum(kModemLinkGpio, '1');
    host_.StartRefreshTimer();
    const FrameBytes login = BuildFrame(CMD_LOGIN, static_cast<std::uint32_t>(device_id), nullptr, 0);
    // State was just set to 0, so send_data moves to state 1 and the login frame goes out after
    // short_delay.
    send_data(login.data(), static_cast<int>(login.size()), false);
    Log("CMD_LOGIN called");
}

bool CDMASession::HandleStateLine(const std::string& line) {
    switch (state_) {
    case 1:
    case 2:
        // Any line containing OK, such as "SEND OK", ends the chunk: more pending text goes back
        // to CIPSEND, otherwise the voltage read.
        if (Contains(line, "OK")) {
            Advance(pending_.empty() ? 19 : 1);
        } else if (Contains(line, "SEND FAIL")) {
            CancelCommand();
            connected_ = false;
            logged_in_ = false;
            Advance(10);
            CancelKeepalive();
        }
        return false;
    case 4:
        if (Contains(line, "OK")) Advance(19);
        return false;
    case 5:
        if (Contains(line, "+CPIN: READY")) Advance(6);
        return false;
    case 6:
        if (Contains(line, "+CGREG: 0,1")) Advance(7);
        return false;
    case 7:
        // "+CGATT: 1" only stops the retry; whatever the attach state, the following "OK" moves on
        // to CSTT.
        if (Contains(line, "+CGATT: 1")) {
            CancelCommand();
            Log("CGATT GET:1");
        } else if (Contains(line, "OK")) {
            Advance(8);
        }
        return false;
    case 8:
        if (Contains(line, "OK")) Advance(9);
        return false;
    case 9:
        if (Contains(line, "OK")) Advance(11);
        return false;
    case 10:
        if (Contains(line, "SHUT OK")) {
            CancelCommand();
            // Only "SHUT OK" marks the module ready and clears the reset count, so five soft
            // restarts are allowed again before a power cycle.
            module_ready_ = true;
            reset_count_ = 0;
            attempts_ = 0;
            state_ = 12;
            ArmCommand(options_.timing.connect_delay, Handler::Step);
        }
        return false;
    case 11:
        // A line starting with OK ends the reply; any other line is kept as the IMEI, cut to
        // kImeiLength, the last one winning.
        if (line.compare(0, 2, "OK") == 0) {
            Advance(10);
        } else {
            imei_ = line.substr(0, kImeiLength);
            Log("IMEI " + imei_);
        }
        return false;
    case 12:
        // Any line read in state 12 ends the in-flight mark, even one that is not the connect
        // result.
        connecting_ = false;
        if (Contains(line, "CONNECT OK") || Contains(line, "ALREADY CONNECT")) {
            OnConnected();
        } else if (Contains(line, "CONNECT FAIL")) {
            CancelCommand();
            connected_ = false;
            logged_in_ = false;
            // After a failed connect the session rests idle; the next CheckConnection reaches
            // state 20, which closes and reconnects.
            state_ = 0;
        }
        return false;
    case 13:
        // Lines are ignored while waiting for the CMGS prompt.
        return false;
    case 14:
        if (Contains(line, "OK")) {
            CancelCommand();
            // The sent message is removed and the next one starts straight away, without repeating
            // the text-mode setup.
            if (!messages_.empty()) messages_.erase(messages_.begin());
            if (!messages_.empty()) {
                state_ = 13;
                WriteMessageCommand();
                return true;
            }
            state_ = 0;
        }
        return false;
    case 16:
        if (Contains(line, "OK")) Advance(17);
        return false;
    case 17:
        if (Contains(line, "OK")) {
            CancelCommand();
            if (messages_.empty()) {
                state_ = 0;
            } else {
                state_ = 13;
                WriteMessageCommand();
            }
        }
        return false;
    case 18:
        // Any reply to CIPCLOSE, success or not, moves on to a new connect.
        attempts_ = 0;
        state_ = 12;
        Step();
        return false;
    case 19:
        if (!Contains(line, "OK") && Contains(line, "+CADC: 1,")) {
            CancelCommand();
            const long long v = NumberAfter(line, "+CADC: 1,");
            // The reading is scaled by 11/10 with integer division, then divided by 1000: 3705
            // gives 4075, then 4.075.
            supply_voltage_ = static_cast<float>((v * 11 / 10) / 1000.0);
            // A module not yet ready goes through the bring-up from CPIN; a ready one reads signal
            // quality.
            Advance(module_ready_ ? 20 : 5);
        }
        return false;
    case 20:
        if (!Contains(line, "OK") && Contains(line, "+CSQ:")) {
            signal_quality_ = static_cast<int>(NumberAfter(line, "+CSQ:"));
            CancelCommand();
            // connect_time_ is set at construction and at each connect, so this measures time
            // since the last connect.
            if (!connected_ && Clock::now() - connect_time_ > options_.timing.offline_limit) {
                // Down too long: show it, keep the devices, and go on trying
                // with a growing pause.
                SPGpio::Instance().writeGpioNum(kModemLinkGpio, '0');
                const ModemTiming& t = options_.timing;
                // The pause starts at retry_backoff_min and doubles each time, capped at
                // retry_backoff_max: with 60 s and 600 s it runs 60, 120, 240, 480, 600, 600.
                backoff_ = backoff_ == ModemTiming::Duration{}
                               ? t.retry_backoff_min
                               : std::min(backoff_ * 2, t.retry_backoff_max);
                Log(Format("link down too long, next try in %lld s",
                           std::chrono::duration_cast<std::chrono::seconds>(backoff_).count()));
                attempts_ = 0;
                state_ = 18;
                ArmCommand(backoff_, Handler::Step);
                return true;
            }
            // Logged in means the link is fine. Not logged in and no connect in flight means close
            // and reconnect; with a connect in flight nothing is armed.
            if (logged_in_) {
                state_ = 0;
                attempts_ = 0;
            } else if (!connecting_) {
                connected_ = false;
                attempts_ = 0;
                state_ = 18;
                ArmCommand(options_.timing.short_delay, Handler::Step);
            }
        }
        return false;
    default:  // 0, 3, 15 and above 20: idle
        // The server closing the socket drops the link and stops the keepalive cycle; the next
        // check reconnects.
        if (Contains(line, "CLOSED")) {
            connected_ = false;
            logged_in_ = false;
            state_ = 0;
            CancelKeepalive();
        }
        return false;
    }
}

// ---- keepalive ----

void CDMASession::keepalive_timeout(const boost::system::error_code& error) {
    // Both cancelled and stale waits arrive here with operation_aborted and stop.
    if (error) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    // With no keepalive received yet, the age counts as endless and the log shows -1.
    const auto age = last_keepalive_ ? now - *last_keepalive_ : Clock::duration::max();
    Log("keepalive_timeout" +
        std::to_string(last_keepalive_
                           ? std::chrono::duration_cast<std::chrono::seconds>(age).count()
                           : -1));
    if (!last_keepalive_ || age > options_.timing.keepalive_silence) {
        // The cycle ends. A link that still looks up has a silent server
        // behind it: close and connect again. One already down is being
        // rebuilt by the sequence.
        if (connected_ && logged_in_) {
            Log("keepalive silence, reconnecting");
            connected_ = false;
            logged_in_ = false;
            Advance(18);
        }
        return;
    }
    // A keepalive received within keepalive_silence keeps the cycle going: another keepalive is
    // queued and the timer re-armed.
    const FrameBytes keepalive = BuildFrame(CMD_KEEPALIVE, 0, nullptr, 0);
    send_data(keepalive.data(), static_cast<int>(keepalive.size()), true);
    ArmKeepalive();
}

// ---- views ----

int CDMASession::State() const {
    // Each view takes the session lock, so any thread may call it, and strings are returned by
    // value.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return state_;
}
bool CDMASession::ModuleReady() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return module_ready_;
}
bool CDMASession::Connected() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return connected_;
}
bool CDMASession::LoggedIn() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return logged_in_;
}
float CDMASession::SupplyVoltage() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return supply_voltage_;
}
int CDMASession::SignalQuality() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return signal_quality_;
}
std::string CDMASession::Imei() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return imei_;
}
std::size_t CDMASession::PendingSendLength() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pending_.size();
}
std::size_t CDMASession::QueuedMessages() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return messages_.size();
}
std::string CDMASession::DestinationNumber() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return destination_;
}
std::size_t CDMASession::HeldBytes() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return rx_.size();
}
