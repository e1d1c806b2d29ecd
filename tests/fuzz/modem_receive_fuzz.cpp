// What the modem sends the modem link, in chunks of any size, between the
// link's own calls: reply lines, the data prompt "> ", the server's frames
// inside the TCP link, garbage. Whatever arrives, the link holds at most
// its receive bound, keeps its pending text and serial number within
// theirs, stays in a state of its sequence, and writes only bounded,
// non-empty commands to the port.
//
// Input: records, each an operation byte and, for some, a length byte and
// that many bytes:
//   op & 7 == 0  bytes from the modem (op & 0x80: the chunk 64 times over)
//   1            the command timer expires (a step)
//   2            send_data of the bytes (op & 8: login required)
//   3            send_sms of the bytes to a fixed number
//   4            CheckConnection
//   5            start
//   6            the keepalive timer expires
//   7            ResetPower (op & 8) or the end of a power pulse
// A fresh link serves each input; its timers are never reached (the
// intervals are seconds), only their cancellations run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "comm/cdma_session.h"
#include "settings/platform_paths.h"

namespace {

constexpr std::size_t kLongestWrite = 2 * 4096 + 1;  // a whole text message and Ctrl-Z

class CheckingPort final : public ModemPort {
public:
    bool Open() override { return true; }
    bool Write(const unsigned char* bytes, int length) override {
        if (bytes == nullptr || length <= 0 || static_cast<std::size_t>(length) > kLongestWrite)
            std::abort();
        unsigned sum = 0;  // touch every byte the port would send
        for (int i = 0; i < length; ++i) sum += bytes[i];
        (void)sum;
        return true;
    }
    void Close() override {}
};

class IdleHost final : public ModemHost {
public:
    void StartRefreshTimer() override {}
};

void Check(const CDMASession& link) {
    if (link.HeldBytes() > CDMASession::kReceiveHeld) std::abort();
    const std::size_t pending = link.PendingSendLength();
    if (pending > CDMASession::kSendText || pending % 2 != 0) std::abort();
    if (link.State() < 0 || link.State() > 20) std::abort();
    if (link.Imei().size() > CDMASession::kImeiLength) std::abort();
    if (link.DestinationNumber().size() != 44) std::abort();
}

// GPIO value files go below a private, empty root: the link's power and
// link GPIO writes find no file there and touch nothing of the host. A
// build without the path seam would write the host's GPIO: it refuses to
// run. The root stays empty and goes when the run ends.
char gRoot[] = "/tmp/tav-modem-fuzz-XXXXXX";

bool PrivateRoot() {
    if (::mkdtemp(gRoot) == nullptr) return false;
    std::atexit([] { ::rmdir(gRoot); });
    ::setenv("TAV_ROOT_PREFIX", gRoot, 1);
    return tav::SystemRootPrefix() == gRoot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        const bool root = PrivateRoot();
        return std::freopen("/dev/null", "w", stdout) != nullptr && root;
    }();
    if (!ready) std::abort();

    boost::asio::io_context io;
    CheckingPort port;
    IdleHost host;
    ModemOptions options;
    options.log = [](const std::string&) {};
    {
        auto link = std::make_shared<CDMASession>(io, port, host, options);
        const boost::system::error_code success;
        std::size_t at = 0;
        while (at < size) {
            const std::uint8_t op = data[at++];
            std::string bytes;
            if ((op & 7) == 0 || (op & 7) == 2 || (op & 7) == 3) {
                if (at >= size) break;
                const std::size_t wanted = data[at++];
                const std::size_t n = std::min(wanted, size - at);
                bytes.assign(reinterpret_cast<const char*>(data + at), n);
                at += n;
            }
            const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.data());
            switch (op & 7) {
            case 0:
                for (int i = 0; i < ((op & 0x80) ? 64 : 1); ++i) {
                    link->handle_data(raw, static_cast<int>(bytes.size()));
                    Check(*link);
                }
                break;
            case 1: link->OnStateTimer(success); break;
            case 2: link->send_data(raw, static_cast<int>(bytes.size()), (op & 8) != 0); break;
            case 3: link->send_sms("13800138000", bytes); break;
            case 4: link->CheckConnection(); break;
            case 5: link->start(); break;
            case 6: link->keepalive_timeout(success); break;
            case 7:
                if (op & 8) link->ResetPower();
                else link->OnChipPowerOn(success);
                break;
            }
            Check(*link);
            io.poll();  // the cancelled waits
        }
    }
    io.poll();
    return 0;
}
