// The modem link: its AT command course, login and keepalive, frames sent
// as hexadecimal chunks, text messages in UCS-2, restarts and power pulses
// on GPIO value files below a private root, and the receive parser. Most
// cases drive a recording port with scaled timings; one runs the whole
// course against a scripted modem on a pseudo-terminal through the
// serial-port registry.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "comm/cdma_session.h"
#include "comm/frame.h"
#include "comm/modem_ports.h"
#include "hal/fsu_base_hal.h"
#include "hal/sp_gpio.h"
#include "serial/dev_manager.h"
#include "support/comm_fakes.h"
#include "support/hal_fake_board.h"
#include "support/serial_pty.h"
#include "support/serial_traffic.h"
#include "support/test_support.h"
#include "support/settings_override.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Modem port for the session under test: opening always succeeds, and every write is kept as one
// string with the moment it was made. Tests can then check both the command text and the time
// between writes. The session writes from its io thread while the test reads, so all access goes
// through one mutex.
class RecordingPort : public ModemPort {
public:
    bool Open() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++opens_;
        return true;
    }
    bool Write(const unsigned char* bytes, int length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each Write call is one entry, so exact comparisons and Count match whole commands or
        // whole data chunks, never pieces of them.
        writes_.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        times_.push_back(Clock::now());
        return true;
    }
    void Close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++closes_;
    }
    std::vector<std::string> Writes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }
    Clock::time_point TimeOf(std::size_t i) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_.at(i);
    }
    // Counts writes equal to what as a whole; a command repeated by a timer counts once per
    // repetition, which WaitWrite's nth argument relies on.
    std::size_t Count(const std::string& what) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count(writes_.begin(), writes_.end(), what));
    }
    int opens() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return opens_;
    }
    int closes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return closes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> writes_;
    std::vector<Clock::time_point> times_;
    int opens_ = 0;
    int closes_ = 0;
};

// Counts how often the session starts the host's refresh timer: once after CONNECT OK in the usual
// course, never while every connect fails.
class RecordingHost : public ModemHost {
public:
    std::atomic<int> refresh_starts{0};
    void StartRefreshTimer() override { ++refresh_starts; }
};

class LogLines {
public:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool Has(const std::string& line) const {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Gives the number of lines when line is absent, so an absent line sorts after every present
    // one.
    std::size_t IndexOf(const std::string& line) const {
        const auto lines = Lines();
        return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// GPIO writes in the order they reached their files.
class GpioWrites {
public:
    // Installs itself as the process-wide GPIO write observer and removes it on destruction, so
    // the object must outlive any write the session can still make while it is installed.
    GpioWrites() {
        SPGpio::Instance().SetWriteObserver([this](const std::string& path, const char* b, std::size_t n) {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto slash = path.rfind("/gpio");
            // Reduces the value file's path to its GPIO number. For a path ending in
            // /gpio62/value, the text between /gpio and the next slash is 62, recorded as 62=1
            // when 1 is written.
            writes_.push_back(path.substr(slash + 5, path.find('/', slash + 1) - slash - 5) + "=" +
                              std::string(b, n));
            times_.push_back(Clock::now());
        });
    }
    ~GpioWrites() { SPGpio::Instance().SetWriteObserver(nullptr); }
    std::vector<std::string> Writes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }
    Clock::time_point TimeOf(std::size_t i) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_.at(i);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> writes_;
    std::vector<Clock::time_point> times_;
};

std::string KeepaliveFrame() {
    // A frame with no body; the parser's log after the first of two such frames (left msg_index_
    // 12) shows it is 12 bytes long.
    const FrameBytes f = BuildFrame(CMD_KEEPALIVE, 0, nullptr, 0);
    return std::string(f.begin(), f.end());
}
std::string LoginAck() {
    const FrameBytes f = BuildFrame(CMD_LOGIN, 0, nullptr, 0);
    return std::string(f.begin(), f.end());
}
// Upper-case hex, high nibble first: byte 0xA0 gives A0. So n bytes give 2n characters, the unit
// PendingSendLength counts in.
std::string HexOf(const std::vector<std::uint8_t>& bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (auto b : bytes) {
        out += d[b >> 4];
        out += d[b & 15];
    }
    return out;
}
// The login frame as the session writes it at the prompt: 24 hex characters for 12 bytes, ended by
// Ctrl-Z (0x1A).
const std::string kLoginChunk = "000000000700000000000000\x1A";
// Text-mode send command for 13800138000, with the number in UCS-2 hex. Each digit becomes four
// characters (1 as 0031, 3 as 0033), so eleven digits give 44.
const std::string kSms = "AT+CMGS=\"00310033003800300030003100330038003000300030\"\r\n";

class ModemTest : public ::testing::Test {
protected:
    tavtest::SettingOverrides settings_;  // options this test set, put back after it
    void SetUp() override {
        // Settings start from their initial values on both sides of each test, so an option one
        // test sets, such as board_version, never reaches the next.
        ResetSettingsToInitialValues();
        settings_.Set(server_addr, "127.0.0.1");
        settings_.Set(server_port, "9000");
        settings_.Set(device_id, 7);
        // The board-version-7 test moves the power line to 69; it is put back here and in TearDown
        // so each session starts from 62.
        gModemPowerGpio = 62;
        for (int gpio : {62, 63, 69}) tree_.AddGpio(gpio, "0");
        // Every duration the tests compare against is read back from timing_, so the expectations
        // follow whatever this scaling gives.
        timing_ = ModemTiming().Scaled(20);
    }
    void TearDown() override {
        session_.reset();
        io_.Stop();
        ResetSettingsToInitialValues();
        gModemPowerGpio = 62;
    }

    std::shared_ptr<CDMASession>& Make() {
        ModemOptions options;
        options.timing = timing_;
        options.log = [this](const std::string& line) { log_.Add(line); };
        // The port is opened here, but nothing is written until start(), as the usual-course test
        // checks.
        session_ = std::make_shared<CDMASession>(io_.io(), port_, host_, options);
        return session_;
    }
    void Feed(const std::string& text) {
        // Hands text straight to the receive parser on the test thread, as if the port had read
        // it; an empty string makes the parser go over what it still holds.
        session_->handle_data(reinterpret_cast<const std::uint8_t*>(text.data()),
                              static_cast<int>(text.size()));
    }
    // Waits until `want` is written for the `nth` time (1: first).
    bool WaitWrite(const std::string& want, std::size_t nth = 1, std::chrono::milliseconds bound = 5s) {
        // Polls until the port holds at least nth exact copies of want. Commands written by timers
        // arrive on the io thread, hence the wait instead of a direct check.
        return tavtest::Eventually([&] { return port_.Count(want) >= nth; }, bound);
    }
    std::string LastWrite() const {
        const auto w = port_.Writes();
        return w.empty() ? "" : w.back();
    }

    // Runs the course up to the TCP connection: connected, the login frame
    // queued and its send command on its way.
    void Connect() {
        Make();
        session_->start();
        Feed("ATE0\r\r\nOK\r\n");
        Feed("+CADC: 1,3700\r\n");
        Feed("+CPIN: READY\r\n\r\nOK\r\n");
        Feed("+CGREG: 0,1\r\n");
        Feed("+CGATT: 0\r\n\r\nOK\r\n");
        Feed("OK\r\n");                     // CSTT
        Feed("OK\r\n");                     // CIICR
        // 35 characters, of which the session keeps the first 31 as its IMEI.
        Feed("86012345678901234567890123456789999\r\n\r\nOK\r\n");  // GSN
        Feed("SHUT OK\r\n");
        // CIPSTART is written only connect_delay after SHUT OK, so it is waited for rather than
        // expected at once.
        ASSERT_TRUE(WaitWrite("AT+CIPSTART=\"TCP\", \"127.0.0.1\", \"9000\"\r\n"));
        Feed("OK\r\n\r\nCONNECT OK\r\n");
        ASSERT_TRUE(session_->Connected());
    }
    // Connected and logged in, idle.
    void Online() {
        Connect();
        // The login frame was queued at CONNECT OK; its send command comes from the io thread.
        ASSERT_TRUE(WaitWrite("AT+CIPSEND\r\n"));
        Feed("> ");
        Feed("\r\nSEND OK\r\n");
        // After SEND OK the session asks for the supply voltage and then for signal quality; the
        // login acknowledgement frame may arrive between the two.
        Feed("+CADC: 1,3700\r\n");
        Feed(LoginAck());
        Feed("+CSQ: 23,0\r\n");
        ASSERT_EQ(session_->State(), 0);
        ASSERT_TRUE(session_->LoggedIn());
    }

    tavtest::FakeBoardTree tree_;
    tavtest::IoThread io_;
    RecordingPort port_;
    RecordingHost host_;
    LogLines log_;
    ModemTiming timing_;
    std::shared_ptr<CDMASession> session_;
};

TEST_F(ModemTest, TheUsualCourseConnectsLogsInAndReturnsToIdle) {
    GpioWrites gpio;
    Make();
    EXPECT_EQ(port_.opens(), 1);
    EXPECT_TRUE(port_.Writes().empty()) << "nothing before start";
    session_->start();
    Feed("ATE0\r\r\nOK\r\n");
    EXPECT_EQ(session_->State(), 19) << "the echo is removed and OK moves on";
    Feed("+CADC: 1,3700\r\n");
    // 3700 from the modem gives 4.07 volts: the reading times 1.1, over 1000, which the saturation
    // test's expected values follow as well.
    EXPECT_FLOAT_EQ(session_->SupplyVoltage(), 4.07f);
    EXPECT_EQ(session_->State(), 5) << "module not ready: the full set-up";
    Feed("+CPIN: READY\r\n\r\nOK\r\n");
    Feed("+CGREG: 0,1\r\n");
    Feed("+CGATT: 0\r\n");
    EXPECT_EQ(session_->State(), 7);
    Feed("\r\nOK\r\n");
    EXPECT_EQ(session_->State(), 8) << "not attached, then OK: on all the same";
    Feed("OK\r\n");
    Feed("OK\r\n");
    Feed("86012345678901234567890123456789999\r\n\r\nOK\r\n");
    EXPECT_EQ(session_->Imei(), "8601234567890123456789012345678") << "31 characters";
    // Taken just before SHUT OK, so the gap to the CIPSTART write can be held against
    // connect_delay.
    const auto shut_at = Clock::now();
    Feed("SHUT OK\r\n");
    EXPECT_TRUE(session_->ModuleReady());
    const std::string cipstart = "AT+CIPSTART=\"TCP\", \"127.0.0.1\", \"9000\"\r\n";
    ASSERT_TRUE(WaitWrite(cipstart));
    auto w = port_.Writes();
    EXPECT_GE(port_.TimeOf(w.size() - 1) - shut_at, timing_.connect_delay);
    // A repeat of a command the test answered late is no step of its own.
    w.erase(std::unique(w.begin(), w.end()), w.end());
    const std::vector<std::string> course = {
        "ATE0\r\n", "AT+CADC?\r\n", "AT+CPIN?\r\n", "AT+CGREG?\r\n", "AT+CGATT?\r\n",
        "AT+CSTT=\"CTNET\",\"ctnet@mycdma.cn\",\"wolm.tarp\"\r\n", "AT+CIICR\r\n", "AT+GSN\r\n",
        "AT+CIPSHUT\r\n", cipstart};
    // std::unique above removes only adjacent repeats. A command resent by its timer therefore
    // counts once, yet every step must still appear in this order.
    EXPECT_EQ(w, course);
    EXPECT_EQ(w[5].size(), 47u);

    Feed("OK\r\n\r\nCONNECT OK\r\n");
    EXPECT_TRUE(session_->Connected());
    EXPECT_EQ(host_.refresh_starts, 1);
    EXPECT_EQ(tree_.GpioValue(63), "1");
    EXPECT_TRUE(log_.Has("CMD_LOGIN called"));
    ASSERT_TRUE(WaitWrite("AT+CIPSEND\r\n"));
    Feed("> ");
    // At the prompt the queued login frame goes out as hex with Ctrl-Z, and only then is SEND OK
    // awaited.
    EXPECT_EQ(LastWrite(), kLoginChunk) << "24 hex characters and Ctrl-Z";
    Feed("\r\nSEND OK\r\n");
    EXPECT_EQ(LastWrite(), "AT+CADC?\r\n");
    Feed("+CADC: 1,3700\r\n");
    EXPECT_EQ(LastWrite(), "AT+CSQ\r\n") << "module ready: only the link check";
    Feed(LoginAck());
    EXPECT_TRUE(session_->LoggedIn());
    Feed("+CSQ: 23,0\r\n");
    EXPECT_EQ(session_->SignalQuality(), 23);
    EXPECT_EQ(session_->State(), 0);
    EXPECT_TRUE(log_.Has("get cmd login msg"));
}

TEST_F(ModemTest, NoAnswerToTheEchoOffRestartsFiveTimesThenPulsesThePower) {
    GpioWrites gpio;
    Make();
    session_->start();
    // Four ATE0 writes per round, each echo_interval after the previous one, so the fourth comes
    // at least three intervals after the first.
    ASSERT_TRUE(WaitWrite("ATE0\r\n", 4));
    ASSERT_TRUE(tavtest::Eventually([&] { return log_.Has("ATE0 before resetpower 4"); }, 5s));
    // The fourth-attempt log line must come before ResetPower: the reset follows a whole round,
    // not a single missed answer.
    EXPECT_LT(log_.IndexOf("ATE0 before resetpower 4"), log_.IndexOf("CDMASession::ResetPower"));
    // Four writes a full interval apart.
    EXPECT_GE(port_.TimeOf(3) - port_.TimeOf(0), 3 * timing_.echo_interval);
    // Five restarts touch no power; the sixth reset pulses it.
    ASSERT_TRUE(tavtest::Eventually([&] { return !gpio.Writes().empty(); }, 10s));
    // 24 writes are six rounds of four. Five restarts leave the power alone; the sixth reset
    // pulses GPIO 62 high and back low.
    EXPECT_EQ(port_.Count("ATE0\r\n"), 24u) << "six rounds of four writes";
    ASSERT_TRUE(tavtest::Eventually([&] { return gpio.Writes().size() >= 2; }, 5s));
    EXPECT_EQ(gpio.Writes()[0], "62=1");
    EXPECT_EQ(gpio.Writes()[1], "62=0");
    EXPECT_GE(gpio.TimeOf(1) - gpio.TimeOf(0), timing_.power_pulse);
    EXPECT_TRUE(log_.Has("CDMASession::OnChipPowerOn"));
    // The 25th write opens a new round after the pulse, so the session keeps trying after powering
    // up.
    ASSERT_TRUE(WaitWrite("ATE0\r\n", 25)) << "the sequence starts again after the pulse";
}

TEST_F(ModemTest, OnBoardVersionSevenEveryResetPulsesGpioSixtyNine) {
    settings_.Set(board_version, 7);
    GpioWrites gpio;
    Make();
    // Reading board_version 7 at construction moves the power line to 69. There the first reset
    // already pulses it, with only one round of four ATE0 writes before it.
    EXPECT_EQ(gModemPowerGpio, 69);
    session_->start();
    ASSERT_TRUE(tavtest::Eventually([&] { return gpio.Writes().size() >= 2; }, 5s));
    EXPECT_EQ(gpio.Writes()[0], "69=1");
    EXPECT_EQ(gpio.Writes()[1], "69=0");
    EXPECT_EQ(port_.Count("ATE0\r\n"), 4u);
}

TEST_F(ModemTest, AnErrorLineShutsAtOnceAndLeavesTheRestForTheNextCall) {
    // During the set-up: registration (state 6).
    Make();
    session_->start();
    Feed("OK\r\n");
    Feed("+CADC: 1,3700\r\n");
    Feed("+CPIN: READY\r\n");
    ASSERT_EQ(session_->State(), 6);
    // The error and the next line arrive in one read. The session shuts at once and keeps the 13
    // bytes of +CGREG: 0,1 with its CR LF for a later call.
    Feed("+CME ERROR: 30\r\n+CGREG: 0,1\r\n");
    EXPECT_EQ(LastWrite(), "AT+CIPSHUT\r\n");
    EXPECT_EQ(session_->State(), 10);
    EXPECT_EQ(session_->HeldBytes(), 13u) << "the line after the error waits";
    session_.reset();

    // Connected, with frames pending.
    Connect();
    // Three bytes queue six hex characters; the error then drops them along with the connected and
    // ready flags.
    session_->send_data(reinterpret_cast<const std::uint8_t*>("abc"), 3, false);
    ASSERT_GT(session_->PendingSendLength(), 0u);
    Feed("+CME ERROR: 10\r\nSHUT OK\r\n");
    EXPECT_EQ(LastWrite(), "AT+CIPSHUT\r\n");
    EXPECT_EQ(session_->State(), 10);
    EXPECT_FALSE(session_->Connected());
    EXPECT_FALSE(session_->ModuleReady());
    EXPECT_EQ(session_->PendingSendLength(), 0u) << "the pending text is dropped";
    // SHUT OK with its CR LF is 9 bytes, held until the next call. The empty Feed below processes
    // them, making the module ready again.
    EXPECT_EQ(session_->HeldBytes(), 9u) << "SHUT OK waits";
    Feed("");
    EXPECT_TRUE(session_->ModuleReady());
    EXPECT_EQ(session_->State(), 12);
}

TEST_F(ModemTest, PdpDeactShutsWithoutClearingAndPowerDownClearsReadiness) {
    Online();
    // Unlike an error line, PDP DEACT shuts without clearing the connected and ready flags; only
    // the power-down line after SHUT OK clears readiness.
    Feed("+PDP: DEACT\r\n");
    EXPECT_EQ(LastWrite(), "AT+CIPSHUT\r\n");
    EXPECT_EQ(session_->State(), 10);
    EXPECT_TRUE(session_->Connected()) << "nothing is cleared";
    EXPECT_TRUE(session_->ModuleReady());
    Feed("SHUT OK\r\n");
    Feed("NORMAL POWER DOWN\r\n");
    EXPECT_FALSE(session_->ModuleReady());
    EXPECT_EQ(session_->State(), 12) << "the state's own handling is skipped";
}

TEST_F(ModemTest, TheParserSplitsEchoPromptsLinesAndFramesAndDropsWhatOverflows) {
    Make();  // idle: no command timer runs
    // Two keepalive frames in one call.
    log_.Clear();
    Feed(KeepaliveFrame() + KeepaliveFrame());
    const auto lines = log_.Lines();
    // The parser logs 12 bytes left after the first frame and 0 after the second, so both 12-byte
    // frames are read in this single call.
    const auto first = std::find(lines.begin(), lines.end(), "left msg_index_ 12");
    ASSERT_NE(first, lines.end());
    EXPECT_NE(std::find(first, lines.end(), "left msg_index_ 0"), lines.end());
    EXPECT_EQ(session_->HeldBytes(), 0u);

    // Half a frame waits for the rest.
    const std::string frame = KeepaliveFrame();
    // 5 then 4 bytes: 9 held, less than a whole frame, until the last 3 complete it.
    Feed(frame.substr(0, 5));
    Feed(frame.substr(5, 4));
    EXPECT_EQ(session_->HeldBytes(), 9u);
    Feed(frame.substr(9));
    EXPECT_EQ(session_->HeldBytes(), 0u);

    // A body length of 1001 drops everything held.
    FrameBytes big = BuildFrame(30, 0, nullptr, 0);
    // Bytes 8 and 9 hold the body length, low byte first: 0xE9 and 0x03 make 0x03E9, which is
    // 1001. That length makes the parser drop everything it holds, the trailing xyz too.
    big[8] = 0xE9;
    big[9] = 0x03;
    Feed(std::string(big.begin(), big.end()) + "xyz");
    EXPECT_EQ(session_->HeldBytes(), 0u);

    // A lone CR at the start waits without the closing line, and so does
    // everything after it: 8191 bytes held, one more drops them all.
    log_.Clear();
    // A CR first marks a line, which waits for its CR LF, so the 12 letters after it wait as well:
    // 13 bytes held.
    Feed(std::string("\r") + std::string(12, 'z'));
    EXPECT_FALSE(log_.Has("out handle data"));
    EXPECT_EQ(session_->HeldBytes(), 13u);
    // 8191 minus the 13 already held brings the total to 8191, the most it keeps. The next byte
    // drops everything and logs the overflow.
    Feed(std::string(8191 - 13, 'z'));
    EXPECT_EQ(session_->HeldBytes(), 8191u);
    Feed("y");
    EXPECT_EQ(session_->HeldBytes(), 0u);
    EXPECT_TRUE(log_.Has("handle data buffer overflow, reset to 0"));
}

// A read may end anywhere inside a reply line. The held start of a line
// waits for its CR LF instead of being read as a frame header (and dropped
// for the length its letters spell); frames, with their zero bytes, are
// still read as frames.
TEST_F(ModemTest, AReplyLineArrivingInPiecesIsReadWhole) {
    Make();
    session_->start();
    Feed("ATE0\r\r\nOK\r\n");
    ASSERT_EQ(session_->State(), 19);
    // The leading CR LF is not kept: the 13 held bytes are just +CADC: 1,3700, which is read once
    // its CR LF comes.
    Feed("\r\n+CADC: 1,3700");
    EXPECT_EQ(session_->HeldBytes(), 13u);
    Feed("\r\n");
    EXPECT_EQ(session_->State(), 5);
    EXPECT_FLOAT_EQ(session_->SupplyVoltage(), 4.07f);
    // The state moves to 6 only after the second read, so a trailing CR alone does not end the
    // line.
    Feed("\r\n+CPIN: READY\r");  // split between CR and LF
    Feed("\n\r\nOK\r\n");
    EXPECT_EQ(session_->State(), 6);

    log_.Clear();
    const std::string frame = KeepaliveFrame();
    // 12 bytes are exactly one keepalive frame. Its zero bytes make it read as a frame although a
    // reply line follows in the next read, and nothing stays held.
    Feed(frame.substr(0, 12));
    Feed("+CGREG: 0,1\r\n");
    EXPECT_TRUE(log_.Has("get Keepavlie msg"));
    EXPECT_EQ(session_->State(), 7);
    EXPECT_EQ(session_->HeldBytes(), 0u);
}

TEST_F(ModemTest, FramesGoOutAsHexChunksOfWholeBytesAtThePrompt) {
    Make();
    EXPECT_FALSE(session_->send_data(reinterpret_cast<const std::uint8_t*>("x"), 1, false));
    EXPECT_TRUE(log_.Has("send data not connected"));
    EXPECT_EQ(session_->PendingSendLength(), 0u);

    session_.reset();
    Online();
    // 40 bytes from 0xA0 to 0xC7 give 80 hex characters pending, 81 written with Ctrl-Z.
    std::vector<std::uint8_t> forty(40);
    for (std::size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_TRUE(session_->send_data(forty.data(), 40, true));
    EXPECT_EQ(session_->PendingSendLength(), 80u);
    ASSERT_TRUE(WaitWrite("AT+CIPSEND\r\n", 2));
    Feed("> ");
    EXPECT_EQ(LastWrite().size(), 81u);
    EXPECT_EQ(LastWrite(), HexOf(forty) + "\x1A");
    Feed("\r\nSEND OK\r\n");
    Feed("+CADC: 1,3700\r\n");
    Feed("+CSQ: 23,0\r\n");

    // 300 bytes are 600 hex characters. A chunk carries at most 510 (255 whole bytes), so the
    // remaining 90 plus Ctrl-Z make the second write of 91.
    std::vector<std::uint8_t> many(300);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint8_t>(i);
    EXPECT_TRUE(session_->send_data(many.data(), 300, true));
    ASSERT_TRUE(WaitWrite("AT+CIPSEND\r\n", 3));
    Feed("> ");
    const std::string hex = HexOf(many);
    EXPECT_EQ(LastWrite(), hex.substr(0, 510) + "\x1A") << "510 characters: whole bytes";
    Feed("\r\nSEND OK\r\n");
    EXPECT_EQ(LastWrite(), "AT+CIPSEND\r\n") << "the rest goes next";
    Feed("> ");
    EXPECT_EQ(LastWrite(), hex.substr(510) + "\x1A");
    EXPECT_EQ(LastWrite().size(), 91u);
}

TEST_F(ModemTest, SendingRefusesWithoutLoginAndBeyondTheRoomAndTellsWhenItFillsUp) {
    Connect();
    EXPECT_FALSE(session_->send_data(reinterpret_cast<const std::uint8_t*>("k"), 1, true));
    EXPECT_TRUE(log_.Has("client not logged int"));
    // Each 10000-byte block is 20000 hex characters. Three fill 60024 beside the 24 of the login;
    // the fourth is still appended (80024) but returns false, because another 20000 would not fit.
    std::vector<std::uint8_t> block(10000, 0x5A);
    // 24 characters of login already wait; 4 blocks of 20000 fill 80024.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(session_->send_data(block.data(), 10000, false));
    EXPECT_FALSE(session_->send_data(block.data(), 10000, false))
        << "accepted, but no room for as much again";
    EXPECT_EQ(session_->PendingSendLength(), 80024u);
    // 1000 bytes (2000 characters) no longer fit and are refused whole, so the count stays 80024.
    // 40 bytes (80 characters) still fit.
    EXPECT_FALSE(session_->send_data(block.data(), 1000, false));
    EXPECT_TRUE(log_.Has("send_data overflow"));
    EXPECT_EQ(session_->PendingSendLength(), 80024u);
    EXPECT_TRUE(session_->send_data(block.data(), 40, false));
    EXPECT_LE(session_->PendingSendLength(), CDMASession::kSendText);
}

TEST_F(ModemTest, ConcurrentSendersNeverOverrunTheSendText) {
    Connect();
    std::vector<std::thread> senders;
    std::vector<std::uint8_t> block(997, 0x11);
    // Eight threads each try 20 blocks of 997 bytes (1994 hex characters) against one session.
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < 20; ++i) session_->send_data(block.data(), 997, false);
        });
    for (auto& t : senders) t.join();
    EXPECT_LE(session_->PendingSendLength(), CDMASession::kSendText);
    // Beyond the 24 login characters, the pending text is a multiple of 1994: each block went in
    // whole or not at all, whatever the interleaving.
    EXPECT_EQ((session_->PendingSendLength() - 24) % 1994, 0u) << "whole frames only";
}

TEST_F(ModemTest, SendFailDropsTheConnectionButKeepsThePendingText) {
    Online();
    session_->send_data(reinterpret_cast<const std::uint8_t*>("abcdef"), 6, true);
    ASSERT_TRUE(WaitWrite("AT+CIPSEND\r\n", 2));
    // SEND FAIL drops the connection and login and shuts, but the 12 hex characters of abcdef stay
    // queued.
    Feed("\r\nSEND FAIL\r\n");
    EXPECT_FALSE(session_->Connected());
    EXPECT_FALSE(session_->LoggedIn());
    EXPECT_EQ(LastWrite(), "AT+CIPSHUT\r\n");
    EXPECT_EQ(session_->PendingSendLength(), 12u);
}

TEST_F(ModemTest, ClosedWhileIdleClearsTheLinkUntilTheNextCheckReconnects) {
    Online();
    Feed("CLOSED\r\n");
    EXPECT_FALSE(session_->Connected());
    EXPECT_FALSE(session_->LoggedIn());
    // The next check queries supply and signal, then closes, and after the close's OK restarts the
    // TCP connection.
    session_->CheckConnection();
    EXPECT_EQ(LastWrite(), "AT+CADC?\r\n");
    Feed("+CADC: 1,3700\r\n");
    Feed("+CSQ: 20,0\r\n");
    ASSERT_TRUE(WaitWrite("AT+CIPCLOSE\r\n"));
    Feed("OK\r\n");
    EXPECT_EQ(LastWrite(), "AT+CIPSTART=\"TCP\", \"127.0.0.1\", \"9000\"\r\n");
}

// Readings beyond the int range saturate: nothing computed from them
// overflows, and a huge signal number does not wrap into a plausible one.
TEST_F(ModemTest, AbsurdSupplyAndSignalReadingsSaturate) {
    Online();
    // Readings beyond int saturate to INT_MAX or INT_MIN before the voltage is computed.
    // 2147483647 times 1.1 over 1000 is about 2362232.01, and the minimum gives its negative.
    const struct {
        const char* supply;
        float volts;
        const char* signal;
        int quality;
    } cases[] = {
        {"+CADC: 1,99999999999999999999999\r\n", static_cast<float>(2362232.011),
         "+CSQ: 99999999999,0\r\n", INT_MAX},
        {"+CADC: 1,-9223372036854775808\r\n", static_cast<float>(-2362232.012),
         "+CSQ: -99999999999,0\r\n", INT_MIN},
    };
    for (const auto& c : cases) {
        // Each round starts from idle. CheckConnection asks for the supply (state 19), its answer
        // moves on to the signal query (20), and a logged-in link then returns to 0.
        session_->CheckConnection();
        ASSERT_EQ(session_->State(), 19);
        Feed(c.supply);
        EXPECT_FLOAT_EQ(session_->SupplyVoltage(), c.volts) << c.supply;
        ASSERT_EQ(session_->State(), 20);
        Feed(c.signal);
        EXPECT_EQ(session_->SignalQuality(), c.quality) << c.signal;
        ASSERT_EQ(session_->State(), 0) << "still logged in: back to idle";
    }
}

TEST_F(ModemTest, ACheckBeforeTheModuleIsReadyOnlyPrintsItsStatus) {
    Make();
    session_->CheckConnection();
    EXPECT_EQ(log_.Lines(),
              std::vector<std::string>{"in CheckConnection isModuleReady:0 isConnected:0 state:0"});
    EXPECT_TRUE(port_.Writes().empty());
}

TEST_F(ModemTest, TheKeepaliveGoesOutWhileTheServerKeepsAliveAndSilenceResetsTheLink) {
    // The second expiry finds the server's keepalive too old, the first not.
    timing_.keepalive_period = 500ms;
    // Expiries come about 500 and 1000 ms after the period starts. At the first, the keepalive fed
    // below is younger than 750 ms, so ours goes out; at the second it is older, so the login
    // counts as lost.
    timing_.keepalive_silence = 750ms;
    Online();
    Feed(KeepaliveFrame());
    // First expiry: the server's keepalive is fresh, ours is queued.
    ASSERT_TRUE(WaitWrite("AT+CIPSEND\r\n", 2, 5s));
    Feed("> ");
    EXPECT_EQ(LastWrite(), "050000000000000000000000\x1A");
    Feed("\r\nSEND OK\r\n");
    Feed("+CADC: 1,3700\r\n");
    Feed("+CSQ: 23,0\r\n");
    // No further keepalive from the server: the login counts as lost.
    ASSERT_TRUE(WaitWrite("AT+CIPCLOSE\r\n", 1, 5s));
    EXPECT_FALSE(session_->LoggedIn());
    EXPECT_FALSE(session_->Connected());
    Feed("OK\r\n");
    EXPECT_EQ(LastWrite(), "AT+CIPSTART=\"TCP\", \"127.0.0.1\", \"9000\"\r\n");
}

TEST_F(ModemTest, ALoginAcknowledgedWithoutAnyServerKeepaliveEndsAtTheFirstExpiry) {
    timing_.keepalive_period = 100ms;
    Online();
    // With no server keepalive ever received, the first expiry already closes; the only CIPSEND is
    // the login's.
    ASSERT_TRUE(WaitWrite("AT+CIPCLOSE\r\n", 1, 5s));
    EXPECT_EQ(port_.Count("AT+CIPSEND\r\n"), 1u) << "no keepalive of ours went out";
}

TEST_F(ModemTest, AKeepaliveExpiringWhileTheLinkIsRebuiltLeavesTheSequenceAlone) {
    timing_.keepalive_period = 100ms;
    Online();
    Feed("+CME ERROR: 3\r\n");  // the link is down; the keepalive cycle still runs
    ASSERT_EQ(LastWrite(), "AT+CIPSHUT\r\n");
    // Four periods give the keepalive cycle several expiries. None of them may start the
    // close-and-reconnect course while the shut is under way in state 10.
    std::this_thread::sleep_for(4 * timing_.keepalive_period);
    EXPECT_EQ(port_.Count("AT+CIPCLOSE\r\n"), 0u);
    EXPECT_EQ(session_->State(), 10);
}

TEST_F(ModemTest, ALinkDownTooLongKeepsRetryingWithGrowingPausesAndKeepsTheDevices) {
    // The link counts as down once it has been offline longer than offline_limit. The pause before
    // closing starts at retry_backoff_min and doubles each round: 100 ms, then 200 ms.
    timing_.offline_limit = 50ms;
    timing_.retry_backoff_min = 100ms;
    timing_.retry_backoff_max = 400ms;
    GpioWrites gpio;
    Make();
    session_->start();
    Feed("OK\r\n");
    Feed("+CADC: 1,3700\r\n");
    Feed("+CPIN: READY\r\n");
    Feed("+CGREG: 0,1\r\n");
    Feed("OK\r\n");
    Feed("OK\r\n");
    Feed("OK\r\n");
    Feed("OK\r\n");
    Feed("SHUT OK\r\n");
    ASSERT_TRUE(WaitWrite("AT+CIPSTART=\"TCP\", \"127.0.0.1\", \"9000\"\r\n"));
    // CONNECT FAIL returns to idle without connecting, so the refresh timer is never started, as
    // checked at the end.
    Feed("CONNECT FAIL\r\n");
    EXPECT_EQ(session_->State(), 0);
    // Waits past offline_limit, so the next check finds the link down too long.
    std::this_thread::sleep_for(100ms);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        session_->CheckConnection();
        Feed("+CADC: 1,3700\r\n");
        const auto answered = Clock::now();
        Feed("+CSQ: 20,0\r\n");
        EXPECT_EQ(gpio.Writes().back(), "63=0") << "the link shows down";
        ASSERT_TRUE(WaitWrite("AT+CIPCLOSE\r\n", static_cast<std::size_t>(round)));
        const auto w = port_.Writes();
        // Time from the signal answer to CIPCLOSE: at least 100 ms in round 1 and 200 ms in round
        // 2.
        EXPECT_GE(port_.TimeOf(w.size() - 1) - answered, round * 100ms) << "the pause doubles";
        Feed("OK\r\n");
        ASSERT_TRUE(WaitWrite("AT+CIPSTART=\"TCP\", \"127.0.0.1\", \"9000\"\r\n", 1 + round));
        Feed("CONNECT FAIL\r\n");
    }
    EXPECT_EQ(host_.refresh_starts, 0);
}

TEST_F(ModemTest, AMessageGoesOutInUcs2AfterTextModeAndCharacterSet) {
    Online();
    // Ten digits are refused, and so is a CR or a quote in the eleventh place, so only digits
    // reach the quoted number in AT+CMGS.
    EXPECT_FALSE(session_->send_sms("1380013800", "abc"));
    EXPECT_TRUE(log_.Has("手机号码必须是11位数字"));
    EXPECT_FALSE(session_->send_sms("1380013800\r", "abc")) << "digits only";
    EXPECT_FALSE(session_->send_sms("1380013800\"", "abc"));
    EXPECT_EQ(session_->QueuedMessages(), 0u);

    EXPECT_TRUE(session_->send_sms("13800138000", "abc"));
    // abc is 6 bytes in UCS-2, written after the prompt as the 12 hex characters 006100620063.
    EXPECT_TRUE(log_.Has("new len is 6"));
    EXPECT_EQ(session_->DestinationNumber(), "00310033003800300030003100330038003000300030");
    // Text mode first, then the UCS2 character set, each after the previous OK, then AT+CMGS with
    // the number.
    ASSERT_TRUE(WaitWrite("AT+CMGF=1\r\n"));
    Feed("OK\r\n");
    EXPECT_EQ(LastWrite(), "AT+CSCS=\"UCS2\"\r\n");
    Feed("OK\r\n");
    EXPECT_EQ(LastWrite(), kSms);
    Feed("> ");
    EXPECT_EQ(LastWrite(), "006100620063\x1A");
    // The +CMGS reply with its OK ends the message: the queue empties and the state returns to
    // idle.
    Feed("\r\n+CMGS: 12\r\n\r\nOK\r\n");
    EXPECT_EQ(session_->QueuedMessages(), 0u);
    EXPECT_EQ(session_->State(), 0);
}

TEST_F(ModemTest, QueuedMessagesWaitForAReadyModemAndAllGoToTheLastNumber) {
    Make();
    // Before the module is ready, messages are queued and send_sms returns false.
    EXPECT_FALSE(session_->send_sms("13800138000", "中"));
    EXPECT_TRUE(log_.Has("sms send paused, module is not ready"));
    EXPECT_FALSE(session_->send_sms("13900139000", "b"));
    EXPECT_EQ(session_->QueuedMessages(), 2u);
    session_.reset();
    port_.Writes();

    // Online without the messages: queue two on a busy link instead.
    Online();
    // A queued frame keeps the link busy, so both messages wait for the idle state.
    session_->send_data(reinterpret_cast<const std::uint8_t*>("z"), 1, true);
    EXPECT_FALSE(session_->send_sms("13800138000", "中"));
    EXPECT_TRUE(log_.Has("sms send paused, wait for recv state"));
    EXPECT_FALSE(session_->send_sms("13900139000", "b"));
    ASSERT_TRUE(WaitWrite("AT+CIPSEND\r\n", 2));
    Feed("> ");
    Feed("\r\nSEND OK\r\n");
    Feed("+CADC: 1,3700\r\n");
    Feed("+CSQ: 23,0\r\n");
    ASSERT_EQ(session_->State(), 0);
    // The next check starts the queued messages instead of the supply query.
    session_->CheckConnection();
    ASSERT_TRUE(WaitWrite("AT+CMGF=1\r\n"));
    Feed("OK\r\n");
    Feed("OK\r\n");
    // Both messages carry the later number, 13900139000, whose 139 shows as 0031 0033 0039.
    const std::string to_second = "AT+CMGS=\"00310033003900300030003100330039003000300030\"\r\n";
    EXPECT_EQ(LastWrite(), to_second);
    Feed("> ");
    // 中 is U+4E2D, one UCS-2 unit, written as 4E2D.
    EXPECT_EQ(LastWrite(), "4E2D\x1A");
    Feed("OK\r\n");
    // The OK after the first message leads straight to the second message's AT+CMGS, in state 13.
    EXPECT_EQ(LastWrite(), to_second) << "the second message, to the same number";
    EXPECT_EQ(session_->State(), 13);
    Feed("> ");
    EXPECT_EQ(LastWrite(), "0062\x1A");
    Feed("OK\r\n");
    EXPECT_EQ(session_->State(), 0);
    EXPECT_EQ(session_->QueuedMessages(), 0u);
}

TEST(Ucs2, TextBecomesBigEndianUnitsAndStopsBeforeWhatItCannotConvert) {
    struct Case {
        std::string text;
        std::vector<unsigned char> want;
    } cases[] = {
        {"abc", {0, 'a', 0, 'b', 0, 'c'}},
        {"中文", {0x4E, 0x2D, 0x65, 0x87}},
        {"", {}},
        {"a\xF0\x9F\x98\x80" "b", {0, 'a'}},  // beyond U+FFFF
        {"x\xC3", {0, 'x'}},                  // cut in the middle of a character
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        std::vector<std::string> log;
        unsigned char out[4096];
        // Each character becomes one big-endian 16-bit unit. At a character beyond U+FFFF or a cut
        // sequence, conversion stops and returns the bytes made so far.
        const int n = utf8_to_ucs2(k.text.data(), k.text.size(), out, sizeof out,
                                   [&](const std::string& l) { log.push_back(l); });
        EXPECT_EQ(std::vector<unsigned char>(out, out + n), k.want);
    }
    // Only as much as fits.
    const std::string long_text(3000, 'q');
    unsigned char out[4096];
    // 3000 characters would need 6000 bytes; the result is the 4096 that the buffer holds.
    EXPECT_EQ(utf8_to_ucs2(long_text.data(), long_text.size(), out, sizeof out, [](const std::string&) {}),
              4096);
}

TEST_F(ModemTest, ALinkDestroyedWithWaitsPendingIsNeverReachedAgain) {
    Make();
    // Destroying the session closes its port once. The timers armed by start() must then do
    // nothing, so no write appears over four echo intervals.
    session_->start();  // the echo-off repeat is armed
    ASSERT_TRUE(WaitWrite("ATE0\r\n"));
    session_.reset();
    EXPECT_EQ(port_.closes(), 1);
    const std::size_t writes = port_.Writes().size();
    std::this_thread::sleep_for(4 * timing_.echo_interval);
    EXPECT_EQ(port_.Writes().size(), writes);

    // The same with a power pulse under way.
    settings_.Set(board_version, 7);
    GpioWrites gpio;
    Make();
    session_->start();
    // On board version 7 the first reset pulses at once. The session is destroyed after the high
    // write, and the low write that would end the pulse never comes.
    ASSERT_TRUE(tavtest::Eventually([&] { return gpio.Writes().size() >= 1; }, 5s));
    session_.reset();
    std::this_thread::sleep_for(2 * timing_.power_pulse);
    EXPECT_EQ(gpio.Writes().size(), 1u) << "the pulse's end never ran";
}

// A modem on the master side of a pseudo-terminal: takes each command
// (up to CR LF, or data up to Ctrl-Z) in order and answers it from a table
// of command prefixes; keeps everything it received.
class ScriptedModem {
public:
    // The thread starts in the constructor. thread_ is the last member, so the table, the buffers
    // and the stop flag exist before Run first reads them.
    explicit ScriptedModem(tavtest::PtyPair& line) : line_(line), thread_([this] { Run(); }) {}
    ~ScriptedModem() {
        stop_ = true;
        thread_.join();
    }
    void Answer(const std::string& prefix, const std::string& reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        table_.emplace_back(prefix, reply);
    }
    std::string Received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void Run() {
        std::string pending;
        while (!stop_) {
            // Each read is bounded by 20 ms, so stop_ is checked regularly and the destructor's
            // join returns.
            const tavtest::Bytes got = line_.Receive(1, 20ms);
            if (got.empty()) continue;
            std::string replies;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(got.begin(), got.end());
                pending.append(got.begin(), got.end());
                for (;;) {
                    const std::size_t crlf = pending.find("\r\n");
                    const std::size_t ctrl_z = pending.find('\x1A');
                    // npos is the largest size_t, so min picks whichever end marker was found. A
                    // unit ends after CR LF or after Ctrl-Z, so a hex chunk ending in 0x1A is one
                    // unit.
                    const std::size_t end = std::min(crlf == std::string::npos ? crlf : crlf + 2,
                                                     ctrl_z == std::string::npos ? ctrl_z : ctrl_z + 1);
                    if (end == std::string::npos) break;
                    const std::string unit = pending.substr(0, end);
                    pending.erase(0, end);
                    // The first matching prefix wins, so table order matters: the empty prefix
                    // matches every unit and must stay last.
                    for (const auto& [prefix, reply] : table_)
                        if (unit.compare(0, prefix.size(), prefix) == 0) {
                            replies += reply;
                            break;
                        }
                }
            }
            // Replies go out after the lock is released, so Answer and Received are not held up by
            // the write.
            if (!replies.empty()) line_.Send(tavtest::Bytes(replies.begin(), replies.end()));
        }
    }

    tavtest::PtyPair& line_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> table_;
    std::string received_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The modem on a pseudo-terminal as port 1 of a board, reached through the
// serial-port registry; the scripted modem answers the whole course.
class ModemPty : public testing::Test {
protected:
    void SetUp() override {
        ResetSettingsToInitialValues();
        settings_.Set(server_addr, "127.0.0.1");
        settings_.Set(server_port, "9000");
        settings_.Set(device_id, 7);
        for (int gpio : {62, 63}) tree_.AddGpio(gpio, "0");
        // The pseudo-terminal gets a device name that the board configuration lists as serial port
        // 1; port 0 is a plain device entry.
        const std::string node = line_.LinkAs("/dev/ttyModem");
        Json::Value config;
        Json::Reader().parse(R"({"SP":[{"index":0,"dev":"/dev/ttyS0"},{"index":1,"dev":")" + node +
                                 R"("}]})",
                             config);
        ASSERT_EQ(board_.ParseConfig(config), 0);
        // Global board and modem port index, read by the registry and port in the tests below;
        // TearDown resets both.
        gHAL = &board_;
        gModemSpIndex = 1;
        // The acknowledgement follows SEND OK in the same reply, so the scripted server
        // acknowledges the login as soon as the modem accepts it.
        const std::string ack = LoginAck();
        for (const auto& [request, reply] : std::vector<std::pair<std::string, std::string>>{
                 {"ATE0\r\n", "ATE0\r\r\nOK\r\n"},
                 {"AT+CADC?\r\n", "\r\n+CADC: 1,3700\r\n\r\nOK\r\n"},
                 {"AT+CPIN?\r\n", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
                 // No OK after the registration: the link would take it as
                 // the answer to the attach query that follows.
                 {"AT+CGREG?\r\n", "\r\n+CGREG: 0,1\r\n"},
                 {"AT+CGATT?\r\n", "\r\n+CGATT: 1\r\n\r\nOK\r\n"},
                 {"AT+CSTT=\"CTNET\",\"ctnet@mycdma.cn\",\"wolm.tarp\"\r\n", "\r\nOK\r\n"},
                 {"AT+CIICR\r\n", "\r\nOK\r\n"},
                 {"AT+GSN\r\n", "\r\n861234567890123\r\n\r\nOK\r\n"},
                 {"AT+CIPSHUT\r\n", "\r\nSHUT OK\r\n"},
                 {"AT+CIPSTART=", "\r\nOK\r\n\r\nCONNECT OK\r\n"},
                 {"AT+CIPSEND\r\n", "> "},
                 {kLoginChunk, "\r\nSEND OK\r\n" + ack},
                 {"AT+CSQ\r\n", "\r\n+CSQ: 23,0\r\n\r\nOK\r\n"},
                 {"AT+CMGF=1\r\n", "\r\nOK\r\n"},
                 {"AT+CSCS=\"UCS2\"\r\n", "\r\nOK\r\n"},
                 {"AT+CMGS=", "> "},
                 {"006100620063\x1A", "\r\n+CMGS: 5\r\n\r\nOK\r\n"},
                 {"", "\r\nSEND OK\r\n"},  // any other data chunk
             })
            modem_.Answer(request, reply);
    }
    void TearDown() override {
        gHAL = nullptr;
        gModemSpIndex = -1;
        ResetSettingsToInitialValues();
    }

    // A link on the registry's modem port, its receive path attached.
    std::shared_ptr<CDMASession> MakeLink(DevManagerModemPort& port) {
        ModemOptions options;
        options.timing = ModemTiming().Scaled(10);
        options.timing.keepalive_period = 60s;  // the scripted server sends no keepalive
        options.log = [this](const std::string& l) { log_.Add(l); };
        auto session = std::make_shared<CDMASession>(timers_.io(), port, host_, options);
        // The port holds only a weak pointer. It does not keep the session alive, and bytes that
        // arrive after the session is gone are dropped.
        std::weak_ptr<CDMASession> weak = session;
        port.SetReceiver([weak](const unsigned char* b, std::size_t n) {
            if (auto s = weak.lock()) s->handle_data(b, static_cast<int>(n));
        });
        return session;
    }

    // Ends the fixture's threads when it goes. A test declares it after its
    // registry, port, link and watcher, so that it goes first, on an early
    // return too: a handler still running there (the link's last step or
    // its destruction, the last bytes handed to the watcher) must never
    // outlive the objects of the test body it uses.
    struct ThreadsEndFirst {
        ModemPty& fixture;
        ~ThreadsEndFirst() {
            fixture.timers_.Stop();
            fixture.sample_.Stop();
        }
    };

    tavtest::SettingOverrides settings_;
    tavtest::FakeBoardTree tree_;
    tavtest::PtyPair line_;
    FsuBaseHAL board_;
    // Declared after line_, so the modem thread starts once the pseudo-terminal exists and is
    // joined before the pseudo-terminal goes.
    ScriptedModem modem_{line_};
    tavtest::IoThread sample_;
    tavtest::IoThread timers_;
    RecordingHost host_;
    LogLines log_;
};

// The whole course through the serial-port registry.
TEST_F(ModemPty, AScriptedModemCarriesTheLoginAFrameAndATextMessage) {
    DevManager devices(sample_.io(), gHAL);
    DevManagerModemPort port(devices, gModemSpIndex);
    auto session = MakeLink(port);
    const ThreadsEndFirst threads_end_first{*this};
    session->start();
    // The whole course against the scripted modem ends logged in and idle, with the IMEI from
    // AT+GSN kept as its 15 characters.
    ASSERT_TRUE(tavtest::Eventually([&] { return session->LoggedIn() && session->State() == 0; }, 20s));
    EXPECT_EQ(session->Imei(), "861234567890123");
    EXPECT_EQ(host_.refresh_starts, 1);
    EXPECT_EQ(tree_.GpioValue(63), "1");

    std::vector<std::uint8_t> frame(40, 0x3C);
    EXPECT_TRUE(session->send_data(frame.data(), 40, true));
    const std::string chunk = HexOf(frame) + "\x1A";
    // 40 bytes of 0x3C reach the modem as 3C repeated 40 times, ended by Ctrl-Z; the empty-prefix
    // entry answers SEND OK.
    ASSERT_TRUE(tavtest::Eventually([&] { return modem_.Received().find(chunk) != std::string::npos; }, 10s));
    ASSERT_TRUE(tavtest::Eventually([&] { return session->State() == 0; }, 10s));

    EXPECT_TRUE(session->send_sms("13800138000", "abc"));
    ASSERT_TRUE(tavtest::Eventually(
        [&] { return session->QueuedMessages() == 0 && session->State() == 0; }, 10s));
    const std::string text = modem_.Received();
    const auto cmgf = text.find("AT+CMGF=1\r\n");
    const auto cscs = text.find("AT+CSCS=\"UCS2\"\r\n");
    const auto cmgs = text.find(kSms);
    // The message commands must reach the modem in order: text mode, character set, AT+CMGS with
    // the number, then the UCS-2 text.
    const auto entry = text.find("006100620063\x1A");
    ASSERT_NE(entry, std::string::npos);
    EXPECT_LT(cmgf, cscs);
    EXPECT_LT(cscs, cmgs);
    EXPECT_LT(cmgs, entry);
    // Nothing reached the modem before the echo-off command.
    EXPECT_EQ(text.find("ATE0\r\n"), 0u);
    session.reset();
}

// A WebSocket monitor client selecting the modem's port takes the port's
// watcher slot, and leaving clears it. The link hears the modem through
// its own slot all the while: the monitor sees both directions, and the
// course still ends logged in.
TEST_F(ModemPty, AMonitorOnTheModemsPortWatchesWithoutDeafeningTheLink) {
    DevManager devices(sample_.io(), gHAL);
    DevManagerModemPort port(devices, gModemSpIndex);
    auto session = MakeLink(port);
    tavtest::TrafficLog traffic;
    auto monitor = std::make_shared<tavtest::RecordingWatcher>(traffic);
    const ThreadsEndFirst threads_end_first{*this};
    session->start();
    // The monitor is attached after start(), while the course is under way.
    devices.AttachWsSession(gModemSpIndex, monitor);
    ASSERT_TRUE(tavtest::Eventually(
        [&] {
            bool sent = false, received = false;
            // Watcher events carry SEND: for what went to the modem and RECV: for what came back,
            // and both directions must appear.
            for (const auto& e : traffic.Events(tavtest::TrafficEvent::Watcher)) {
                sent = sent || e.text.rfind("SEND: ", 0) == 0;
                received = received || e.text.rfind("RECV: ", 0) == 0;
            }
            return sent && received;
        },
        10s));
    // Leaving state 4 shows that the echo-off reply reached the link while the monitor held the
    // watcher slot.
    ASSERT_TRUE(tavtest::Eventually([&] { return session->State() != 4; }, 10s))
        << "the echo-off reply did not reach the link while the monitor watched";
    devices.DetachWsSession(gModemSpIndex);
    ASSERT_TRUE(tavtest::Eventually([&] { return session->LoggedIn() && session->State() == 0; }, 20s))
        << "state " << session->State();
    // The course finished without a reset, so no reply was lost to the monitor.
    EXPECT_FALSE(log_.Has("CDMASession::ResetPower"));
    session.reset();
}

}  // namespace
