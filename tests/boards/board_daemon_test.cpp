// Every board variant on the real daemon: start-up makes the model's board,
// the DI/AI refresh samples it through its driver layer and reports the
// inputs to a local central server, and the server's output command
// reaches the board's driver layer. The drivers are what this machine can
// offer below the test root: channel files, plain files standing for
// vendor nodes, a pseudo-terminal controller, shared memory and a script.
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "dgm_controller.h"
#include "support/comm_broker_peer.h"
#include "support/comm_central_server.h"
#include "support/comm_tls.h"
#include "support/daemon_fixture.h"
#include "support/sanitizer.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

// The driver shim cannot be preloaded into a sanitizer build of the daemon
// (the sanitizer's runtime must come first).
constexpr bool kSanitized = tavtest::kSanitized;

// Loopback addresses of this test process (the broker's port is fixed).
std::string Address(int host) {
    // The pid spreads parallel test processes over 127.21.x.y. For pid 12345 the third octet is
    // (12345 >> 8) & 0xFF = 48 and the fourth is host + 90, so broker and server get .91 and .92.
    // The fourth octet stays at 200 or below.
    const int pid = static_cast<int>(::getpid());
    return "127.21." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(host + 2 * (pid % 100));
}

class BoardVariantDaemon : public tavtest::DaemonInstallTest {
protected:
    void SetUp() override {
        DaemonInstallTest::SetUp();
        // The daemon's credentials come from the shared PKI directory, copied into the install
        // directory.
        for (const char* f : {"rootca.pem", "device.crt", "device.key"})
            tavtest::WriteFile(dir_ / f, tavtest::ReadFile(tavtest::CommPkiDir() + "/" + f));
        tavtest::CommCentralServer::Options so;
        so.address = Address(2);
        server_ = std::make_unique<tavtest::CommCentralServer>(so);
        broker_ = std::make_unique<tavtest::CommBrokerPeer>(Address(1), 12000);
        // The broker answers the daemon with a packet that names the central server's address.
        broker_->SetReply(tavtest::CommBrokerPeer::Packet(5, 1, so.address));
    }
    void TearDown() override {
        // The daemon's output is shown only when a test failed, and only before the child is ended
        // here.
        if (daemon_ && HasFailure()) std::cout << "---- daemon output ----\n" << Out() << std::endl;
        daemon_.reset();
    }

    // Starts the daemon for `model` with its board description and waits
    // for its login.
    void Start(const std::string& model, const std::string& description, bool driver_shim = false) {
        // The board description is stored as <model>_config.json next to the configuration.
        tavtest::WriteFile(dir_ / (model + "_config.json"), description);
        WriteConf("device_id=4321\nboard_version=8\nfsu_model=" + model + "\nlog_fial=\nserver_addr=" +
                      server_->address() + "\nserver_port=" + server_->port_text() +
                      "\nbroker_server_ip=" + broker_->address() + "\n",
                  1);
        tavtest::ProcessOptions options = Options();
        // The shim is preloaded only when asked for; PreloadPath builds its path from the install
        // directory.
        if (driver_shim) options.env["LD_PRELOAD"] = tavtest::PreloadPath(TAV_VENDOR_SHIM, dir_);
        daemon_ = std::make_unique<tavtest::ChildProcess>(options);
        // Start returns only after the daemon has logged in to the central server.
        ASSERT_TRUE(daemon_->WaitForOutput("登录正常！", 20s)) << Out();
    }

    // A port status report (12 DI characters, 8 AI units of 1/2000) that
    // satisfies `want`, within `timeout`.
    bool WaitStatus(const std::function<bool(const std::vector<std::uint8_t>&)>& want,
                    std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        // The server's frames are polled every 50 ms. Only type 4 bodies of 28 bytes count: 12 DI
        // characters plus 8 two-byte AI values.
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& f : server_->Frames())
                if (f.type == 4 && f.body.size() == 28 && want(f.body)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    static unsigned AI(const std::vector<std::uint8_t>& body, int i) {
        // The value is little-endian, in units of 1/2000, so 5000 means 2.5 V.
        return body[12 + 2 * i] | body[13 + 2 * i] << 8;
    }
    // Frame type 25 carries the 1-based output number and the value character.
    void SwitchOutput(int index, char value) { server_->SendFrame(25, static_cast<std::uint32_t>(index + 1), {std::uint8_t(value)}); }
    bool WaitOut(const std::string& text, std::chrono::milliseconds timeout = 10s, bool err = false) {
        return daemon_->WaitForOutput(text, timeout, err);
    }
    // Stdout and stderr are joined, so a search sees both.
    std::string Out() const { return daemon_ ? daemon_->Out() + daemon_->Err() : std::string(); }
    // System paths map under the test root, where the daemon looks for its drivers.
    std::string Physical(const std::string& system_path) const { return root_.path() + system_path; }

    std::unique_ptr<tavtest::CommCentralServer> server_;
    std::unique_ptr<tavtest::CommBrokerPeer> broker_;
    std::unique_ptr<tavtest::ChildProcess> daemon_;
};

TEST_F(BoardVariantDaemon, IG2100SamplesItsFilesAndSwitchesAnOutputFile) {
    tavtest::WriteFile(Physical("/sys/ig/di0"), "0\n");      // inverted: '1'
    tavtest::WriteFile(Physical("/sys/ig/di3"), "20000\n");  // above the level: '0'
    tavtest::WriteFile(Physical("/sys/ig/do0"), "0");
    // The ADC file gives millivolts: 2500 mV reports as 5000 units and 1000 mV as 2000.
    tavtest::WriteFile(Physical("/sys/devices/platform/ahb/ahb:apb/f8028000.flexcom/f8028400.spi/spi_master/"
                                "spi0/spi0.0/fsu_spi_adc_data"),
                       "adc 1 2500 mV\nadc 2 1000 mV\n");
    Start("ig2100", R"({"DI":[{"index":0,"dev":"/sys/ig/di0"},{"index":3,"dev":"/sys/ig/di3"}],
                        "DO":[{"index":0,"dev":"/sys/ig/do0"}]})");
    EXPECT_TRUE(WaitStatus([](const auto& b) { return b[0] == '1' && b[3] == '0' && AI(b, 0) == 5000 && AI(b, 1) == 2000; },
                           20s))
        << Out();
    SwitchOutput(0, '1');
    // The file is polled for up to 200 × 50 ms, that is 10 s.
    for (int i = 0; i < 200 && tavtest::ReadFile(Physical("/sys/ig/do0")) != "1"; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tavtest::ReadFile(Physical("/sys/ig/do0")), "1") << Out();
}

TEST_F(BoardVariantDaemon, EisuDecodesTheFrameOfItsDriverNode) {
    std::vector<std::uint8_t> frame(1288, 0);
    // Read as a 4.78311 V input, this gives 4.78311 × 2000, about 9566 units in the report.
    // Channel 1 stays zero and reports '1'.
    const std::uint32_t high = 30000;  // 4.78 V: input 0 inactive
    std::memcpy(&frame[28], &high, 4);
    tavtest::WriteFile(Physical("/dev/aidido"), std::string(frame.begin(), frame.end()));
    Start("eisu", "{}");
    EXPECT_TRUE(WaitOut("AI 0:4.78311\n")) << Out();
    EXPECT_TRUE(WaitOut("SMOKE  12:49\n")) << Out();
    EXPECT_TRUE(WaitStatus([](const auto& b) { return b[0] == '0' && b[1] == '1' && AI(b, 0) == 9566; }, 20s))
        << Out();
    // A plain file takes no driver request: the request's failure is shown.
    SwitchOutput(1, '1');
    // Output index 1 is printed as number 2, and the plain file rejects the request, so ret is -1.
    EXPECT_TRUE(WaitOut("EISUHAL::WriteDO 2 value:1 ret:-1\n")) << Out();
}

TEST_F(BoardVariantDaemon, IG2000PreparesItsPortsAndReadsItsDriverNode) {
    // A read of an empty file returns 0, which the board takes as a complete frame.
    tavtest::WriteFile(Physical("/dev/aidido"), "");  // reads 0 bytes: the driver's "complete frame"
    // Only ttyS4 exists, so its neighbours 3 and 5 print open errors and it does not.
    tavtest::WriteFile(Physical("/dev/ttyS4"), "");
    Start("ig2000", "{}");
    const std::string out = Out();
    EXPECT_NE(out.find("error open /dev/ttyS3\nerror open /dev/ttyS5\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("error open /dev/ttyS4\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("IG2000 error open aidido device file"), std::string::npos) << out;
    // An all-zero frame: every contact input closed.
    EXPECT_TRUE(WaitStatus([](const auto& b) { return std::string(b.begin(), b.begin() + 12) == "111111111111"; }, 20s))
        << Out();
    EXPECT_EQ(Out().find("IG2000HAL sample error"), std::string::npos) << Out();
    SwitchOutput(0, '1');
    EXPECT_TRUE(WaitOut("IG2000HAL::WriteDO 1 value:1 ret:-1\n")) << Out();
}

TEST_F(BoardVariantDaemon, IG2000SamplesFramesAndSwitchesOutputsThroughItsDriver) {
    if (kSanitized) GTEST_SKIP() << "driver shim not loadable into a sanitizer build";
    std::vector<std::uint8_t> frame(12012, 0);
    // memcpy stores the host's byte order, which the frame decoder reads as little-endian. 16384
    // gives 16384 × 5 / 32768 = 2.5 V, reported as 5000.
    auto set = [&frame](int record, std::int16_t v) { std::memcpy(&frame[12 + 60 * record + 4], &v, 2); };
    set(0, 16384);  // AI 0: 2.5 V
    set(11, 5000);  // DI 2: above the level, '0'
    set(19, 1);     // DI 0: contact open, '0'
    tavtest::WriteFile(Physical("/dev/aidido"), std::string(frame.begin(), frame.end()));
    Start("ig2000", "{}", true);
    EXPECT_TRUE(WaitStatus([](const auto& b) { return b[0] == '0' && b[1] == '1' && b[2] == '0' && AI(b, 0) == 5000; },
                           20s))
        << Out();
    EXPECT_EQ(Out().find("IG2000HAL sample error"), std::string::npos) << Out();
    SwitchOutput(3, '1');
    EXPECT_TRUE(WaitOut("IG2000HAL::WriteDO 4 value:1 ret:0\n")) << Out();
    // The shim logs each request's block bytes: output 4, state 1, then 0x01F4.
    EXPECT_NE(tavtest::ReadFile(Physical("/dev/aidido.requests")).find("AD11 04 01 00 00 f4 01 00 00\n"),
              std::string::npos);
}

TEST_F(BoardVariantDaemon, HeJiaSamplesAndSwitchesThroughItsController) {
    if (kSanitized) GTEST_SKIP() << "driver shim not loadable into a sanitizer build";
    std::vector<std::uint8_t> blocks(34, 0);
    // Bits 0 and 2 of the first 17-byte block are DI 0 and 2.
    blocks[0] = 0x05;        // DI 0 and 2 set
    blocks[17 + 1] = 0x08;   // AI 0: 2048 of 4096 -> 2.5 V
    tavtest::WriteFile(Physical("/dev/i2c-0"), std::string(blocks.begin(), blocks.end()));
    Start("hejia", "{}", true);
    EXPECT_TRUE(WaitStatus([](const auto& b) { return b[0] == '1' && b[1] == '0' && b[2] == '1' && AI(b, 0) == 5000; },
                           20s))
        << Out();
    SwitchOutput(0, '1');
    const std::string requests = Physical("/dev/i2c-0.requests");
    // The request log is polled until it fills, for up to 10 s.
    for (int i = 0; i < 200 && tavtest::ReadFile(requests).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tavtest::ReadFile(requests), "W 22 00 40 01 31 00 00 22\n") << Out();
}

TEST_F(BoardVariantDaemon, HeJiaReachesItsBusOnEverySampleAndWrite) {
    // The file opens, so no "Not Ready" text appears, but every I2C ioctl fails with ENOTTY on
    // stderr.
    tavtest::WriteFile(Physical("/dev/i2c-0"), "");  // opens, but takes no I2C transfer
    Start("hejia", "{}");
    EXPECT_TRUE(WaitOut("ioctl(read): Inappropriate ioctl for device", 10s, true)) << Out();
    SwitchOutput(0, '1');
    EXPECT_TRUE(WaitOut("ioctl(writeWord): Inappropriate ioctl for device", 10s, true)) << Out();
    EXPECT_EQ(Out().find("Not Ready"), std::string::npos) << Out();
}

TEST_F(BoardVariantDaemon, HeJiaWithoutItsBusSaysSoOnEveryCall) {
    // With no bus node at all, each sample and each write prints its own "Not Ready" line.
    Start("hejia", "{}");
    EXPECT_TRUE(WaitOut("HeJiaHAL I2C Device Not Ready, DI Sample Ignored\n")) << Out();
    EXPECT_TRUE(WaitOut("HeJiaHAL I2C Device Not Ready, AI Sample Ignored\n")) << Out();
    SwitchOutput(0, '1');
    EXPECT_TRUE(WaitOut("HeJiaHAL I2C Device Not Ready, WriteDO Ignored\n")) << Out();
}

TEST_F(BoardVariantDaemon, DgmTalksToItsControllerOverTheLine) {
    tavtest::PtyPair line;
    const std::string link = root_.path() + "/dev/usart13";
    tavtest::WriteFile(link, "");
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(line.SlaveName().c_str(), link.c_str()), 0);
    tavtest::DgmController controller(line);
    // Bit 0 clear in 0xFE makes DI 0 '0' (48), and DI 1 reads '1' (49). AI 0x8000 gives 32768 × 5
    // / 65535 = 2.500038 V, reported as 5000.
    controller.Answer(tavtest::DgmReplyFrame().Di(0xFE, 0xFF).Ai(0, 0x80, 0x00).Text());
    Start("dgm", "{}");
    EXPECT_TRUE(WaitOut("DI 0:48\nDI 1:49\n")) << Out();
    EXPECT_TRUE(WaitOut("AI 0:32768 2.500038\n")) << Out();
    EXPECT_TRUE(WaitStatus([](const auto& b) { return b[0] == '0' && b[1] == '1' && AI(b, 0) == 5000; }, 20s))
        << Out();
    SwitchOutput(1, '1');
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        // Output index 1 is expected as controller frame number 2.
        for (const auto& f : controller.Frames()) seen = seen || f == tav::DgmOutputFrame(2);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(seen) << Out();
}

TEST_F(BoardVariantDaemon, PelkReadsTheSegmentAndRunsTheRelayScript) {
    // The daemon looks for the unit's own keys; skip if this machine has a
    // real owner of the first one.
    const int id = shmget(0xE0001, 4096, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) GTEST_SKIP() << "a segment with the Pelk key already exists";
    // The guard removes the segment on every exit, assertion failures included.
    struct Remove {
        int id;
        ~Remove() { shmctl(id, IPC_RMID, nullptr); }
    } remove{id};
    auto* bytes = static_cast<unsigned char*>(shmat(id, nullptr, 0));
    ASSERT_NE(bytes, reinterpret_cast<unsigned char*>(-1));
    // Bit 0 of byte 4 set makes input 0 read '0'.
    bytes[4] = 0x01;  // input 0 active-low set: '0'
    const float level = 1.5f;
    // A float of 1.5 at offset 12 is AI 0, reported as 3000 units.
    std::memcpy(bytes + 12, &level, 4);
    shmdt(bytes);

    const std::string log = dir_ / "relay.log";
    // The relay script appends its two arguments to the log, so the test sees how it was called.
    tavtest::WriteFile(Physical("/home/idu_script/srelay"), "#!/bin/sh\necho \"$1 $2\" >> " + tavtest::ShellQuote(log) + "\n");
    ASSERT_EQ(::chmod(Physical("/home/idu_script/srelay").c_str(), 0755), 0);
    Start("pelk2", R"({"DI":[{"index":2,"mode":1}]})");
    EXPECT_TRUE(WaitOut("di3: mode:1 value:49\n")) << Out();
    EXPECT_TRUE(WaitOut("ai 0 is 1.500000\n")) << Out();
    EXPECT_TRUE(WaitStatus([](const auto& b) { return b[0] == '0' && b[1] == '1' && AI(b, 0) == 3000; }, 20s))
        << Out();
    SwitchOutput(2, '1');
    EXPECT_TRUE(WaitOut("PelkHAL::WriteDO 3 value:1\n")) << Out();
    // The script was run with output number 3 and value 1.
    EXPECT_EQ(tavtest::ReadFile(log), "3 1\n");
}

}  // namespace
