// Frames per second over the central-server link (ConnectionManager ->
// TAVSession -> TLS) to a local sink, next to a bare Boost.Asio SSL writer
// on the same certificates and the same sink. The ratio link/bare is the
// figure to watch.
//
// The link prints its per-frame diagnostic lines; they go to /dev/null
// (default) or, with --log-to-pipe, into a pipe drained by a thread. The
// benchmark's own report goes to the original standard output.
//
//   build-comm/tests/comm/comm_link_bench [--log-to-pipe] [benchmark flags]
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "comm/connection_manager.h"
#include "comm/frame.h"
#include "support/comm_fakes.h"
#include "support/comm_tls.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Each iteration sends this many frames and then waits for all of their bytes at the sink, so the
// timing includes delivery, not just queueing.
constexpr int kFramesPerIteration = 2000;

// A TLS server that reads everything and counts the bytes.
class Sink {
public:
    // The sink requires a client certificate that chains to the test root, so the link and the
    // bare writer must both present the device certificate; binding port 0 lets the OS choose a
    // free port, and the first accept is queued before the io thread starts.
    Sink() : ssl_(asio::ssl::context::tls), acceptor_(io_) {
        const std::string dir = tavtest::CommPkiDir();
        ssl_.load_verify_file(dir + "/rootca.pem");
        ssl_.use_certificate_chain_file(dir + "/server.crt");
        ssl_.use_private_key_file(dir + "/server.key", asio::ssl::context::pem);
        ssl_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        Accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // Stopping io_ ends the pending handlers, and joining the thread ensures no handler still runs
    // while members are destroyed.
    ~Sink() {
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return port_; }
    std::uint64_t bytes() const { return bytes_.load(); }
    // Spins with yield for up to 30 s; false means fewer than n bytes have arrived in total.
    bool WaitForBytes(std::uint64_t n) const {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (bytes_.load() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    // One Conn per accepted client, kept alive by the shared pointer captured in each pending
    // handler; when a read fails the chain ends and the Conn is freed.
    struct Conn : std::enable_shared_from_this<Conn> {
        Conn(Sink& s, tcp::socket sock) : sink(s), stream(std::move(sock), s.ssl_) {}
        void Start() {
            auto self = shared_from_this();
            stream.async_handshake(asio::ssl::stream_base::server, [self](const error_code& ec) {
                if (!ec) self->Read();
            });
        }
        void Read() {
            auto self = shared_from_this();
            stream.async_read_some(asio::buffer(buf), [self](const error_code& ec, std::size_t n) {
                if (ec) return;
                // bytes_ is atomic because the io thread adds to it while the benchmark thread
                // polls it.
                self->sink.bytes_ += n;
                self->Read();
            });
        }
        Sink& sink;
        asio::ssl::stream<tcp::socket> stream;
        std::array<char, 65536> buf{};
    };
    // Accept re-arms itself after each connection, so every benchmark run can connect to the one
    // sink.
    void Accept() {
        acceptor_.async_accept([this](const error_code& ec, tcp::socket s) {
            if (ec) return;
            std::make_shared<Conn>(*this, std::move(s))->Start();
            Accept();
        });
    }

    asio::ssl::context ssl_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::atomic<std::uint64_t> bytes_{0};
    std::thread thread_;
};

// A function-local static: one sink, built on first use, serves every benchmark in the process, so
// its byte count keeps growing across runs.
Sink& TheSink() {
    static Sink sink;
    return sink;
}

// total must not be smaller than kFrameHeaderSize; the body is the rest of the frame, filled with
// 0x5a.
FrameBytes FrameOfSize(std::size_t total) {
    const std::uint32_t body = static_cast<std::uint32_t>(total - kFrameHeaderSize);
    std::vector<std::uint8_t> bytes(body, 0x5a);
    return BuildFrame(CMD_DEVICE_DATA, 0, bytes.data(), body);
}

void BM_Link(benchmark::State& state) {
    Sink& sink = TheSink();
    asio::ssl::context ssl = tavtest::MakeDeviceSslContext(tavtest::CommPkiDir());
    tavtest::IoThread io;
    ConnectionOptions o;
    o.server_addr = "127.0.0.1";
    o.server_port = std::to_string(sink.port());
    o.broker_server_ip = "127.0.0.1";
    // With no broker reply within broker_wait, the link has to reach server_addr, the sink, for
    // the online check below to pass.
    o.broker_port = 9;  // discard: nobody answers
    o.broker_wait = 10ms;
    o.ssl = &ssl;
    o.session.dispatch.device_id = 1;
    o.session.actions = std::make_shared<tavtest::RecordingFrameActions>();
    auto manager = std::make_shared<ConnectionManager>(io.io(), o);
    manager->StartCheck();
    if (!tavtest::Eventually([&] { return manager->IsOnline(); }, 10000ms)) {
        state.SkipWithError("link did not come up");
        return;
    }
    // The session is held once: frames go through the manager, but the queue depth is read from
    // the session.
    const auto session = manager->current_session();
    const FrameBytes frame = FrameOfSize(static_cast<std::size_t>(state.range(0)));
    // The count starts from the sink's current total, because the sink is shared with earlier
    // runs.
    std::uint64_t expected = sink.bytes();
    for (auto _ : state) {
        for (int i = 0; i < kFramesPerIteration; ++i) {
            // Stay inside the queue bound: a full queue stops the session.
            while (session->queue_depth() >= TAVSession::kMaxQueuedFrames) std::this_thread::yield();
            manager->SendData(frame.data(), static_cast<std::uint32_t>(frame.size()));
        }
        // The target grows by frames × size each iteration, e.g. 2000 × 1024 = 2,048,000 bytes.
        expected += static_cast<std::uint64_t>(kFramesPerIteration) * frame.size();
        if (!sink.WaitForBytes(expected)) {
            state.SkipWithError("frames lost");
            break;
        }
    }
    // A session that went offline during the run turns the result into an error, even if every
    // byte arrived.
    if (!session->is_online()) state.SkipWithError("session stopped");
    state.SetItemsProcessed(state.iterations() * kFramesPerIteration);
    state.SetBytesProcessed(state.iterations() * kFramesPerIteration * frame.size());
    // The manager is released first; this local pointer still keeps the session alive, so it is
    // stopped explicitly.
    manager.reset();
    session->stop();
}

// Synchronous writes on one TLS stream with the same certificates and Nagle turned off: the
// baseline, without the link's queue or its per-frame log lines.
void BM_BareSsl(benchmark::State& state) {
    Sink& sink = TheSink();
    asio::ssl::context ssl = tavtest::MakeDeviceSslContext(tavtest::CommPkiDir());
    asio::io_context io;
    asio::ssl::stream<tcp::socket> stream(io, ssl);
    stream.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), sink.port()));
    stream.lowest_layer().set_option(tcp::no_delay(true));
    stream.handshake(asio::ssl::stream_base::client);
    const FrameBytes frame = FrameOfSize(static_cast<std::size_t>(state.range(0)));
    std::uint64_t expected = sink.bytes();
    for (auto _ : state) {
        for (int i = 0; i < kFramesPerIteration; ++i) asio::write(stream, asio::buffer(frame));
        expected += static_cast<std::uint64_t>(kFramesPerIteration) * frame.size();
        if (!sink.WaitForBytes(expected)) {
            state.SkipWithError("frames lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kFramesPerIteration);
    state.SetBytesProcessed(state.iterations() * kFramesPerIteration * frame.size());
    error_code ec;
    stream.lowest_layer().close(ec);
}

// Real time is used because the link does its work on other threads; 4000 is the largest frame
// size in the set.
BENCHMARK(BM_Link)->Arg(12)->Arg(40)->Arg(1024)->Arg(4000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSsl)->Arg(12)->Arg(40)->Arg(1024)->Arg(4000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Console report plus, at the end, frames per second of the link divided by
// those of the bare writer, per frame size.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps items_per_second for each frame size and benchmark kind; aggregates other than the
    // median are skipped, and once a median is stored, single runs with the same name and size no
    // longer overwrite it.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // "BM_Link/12/real_time[_median]": kind, then frame size. With
        // repetitions the median wins over the single runs.
        for (const Run& r : runs) {
            const auto it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            const bool aggregate = r.run_type == Run::RT_Aggregate;
            if (aggregate && r.aggregate_name != "median") continue;
            const std::string name = r.run_name.function_name;
            const std::string size = r.run_name.args;
            if (!aggregate && medians_.count(name + size)) continue;
            if (aggregate) medians_.insert(name + size);
            rates_[size][name] = it->second.value;
        }
    }
    // A ratio is printed only when both kinds ran for a size and the bare rate is positive; for
    // example, 50000 link and 100000 bare frames/s give a ratio of 0.5.
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        for (const auto& [size, by_kind] : rates_) {
            const auto link = by_kind.find("BM_Link");
            const auto bare = by_kind.find("BM_BareSsl");
            if (link == by_kind.end() || bare == by_kind.end() || bare->second <= 0) continue;
            out << "frame " << size << " bytes: link " << static_cast<long long>(link->second)
                << " frames/s, bare " << static_cast<long long>(bare->second)
                << " frames/s, ratio " << link->second / bare->second << "\n";
        }
    }

private:
    // Frame size text, then benchmark name, then frames per second; the keys are strings, so sizes
    // sort as text ("1024" comes before "12").
    std::map<std::string, std::map<std::string, double>> rates_;
    std::set<std::string> medians_;
};

}  // namespace

// --log-to-pipe is removed before benchmark::Initialize, so the benchmark library never sees it.
int main(int argc, char** argv) {
    bool to_pipe = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--log-to-pipe") == 0)
            to_pipe = true;
        else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());

    // The report keeps the original standard output; the link's lines go
    // to /dev/null or through a pipe.
    std::fflush(stdout);
    // This duplicate keeps the original standard output open after descriptor 1 is replaced.
    const int report_fd = ::dup(1);
    std::thread drain;
    if (to_pipe) {
        int p[2];
        if (::pipe(p) != 0) return 1;
        ::dup2(p[1], 1);
        ::close(p[1]);
        // The drain thread discards data until end of file, which comes only once every write end
        // of the pipe is closed.
        drain = std::thread([fd = p[0]] {
            char buf[65536];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
            ::close(fd);
        });
    } else {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::close(null_fd);
    }
    // Line-buffered, so each link line is written to descriptor 1 as it completes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // as the daemon runs

    // Opens the saved descriptor through /proc/self/fd as a stream the reporter can write to.
    std::ofstream report("/proc/self/fd/" + std::to_string(report_fd));
    RatioReporter reporter;
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    report.flush();

    std::fflush(stdout);
    // Closing descriptor 1 closes the last write end of the pipe, so the drain thread's read
    // returns 0 and the join can finish.
    if (to_pipe) {
        ::close(1);
        drain.join();
    }
    return 0;
}
