// 1 MiB from a TCP client into a pseudo-terminal: through Tcp2SpSession
// (on a registry port, as in the daemon) and through ser2net bridging the
// same pseudo-terminal. Prints wall time, throughput and the CPU time the
// bridge itself used (our I/O threads; the ser2net process).
//
//   build/tests/bridge/bridge_bench [MiB] > /dev/null   (results on stderr)
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <json/value.h>

#include "support/bridge_clients.h"
#include "settings/settings.h"
#include "hal/fsu_base_hal.h"
#include "serial/dev_manager.h"
#include "serial/tcp2sp_session.h"
#include "support/hal_fake_board.h"
#include "support/serial_pty.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavtest::Bytes;

double ThreadCpuSeconds(std::thread& t) {
    clockid_t id;
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::atol(f.c_str());
        if (i == 15) stime = std::atol(f.c_str());
    }
    return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

struct Result {
    double seconds = 0;
    double cpu = 0;
    bool complete = false;
    std::string why;  // why an incomplete run stopped
};

// Every wait of a run is bounded by this: a bridge that stops taking bytes
// or never delivers them ends the run with a reason, not a hang.
constexpr std::chrono::seconds kRunLimit{60};

// Sends `total` bytes to 127.0.0.1:port while draining the pty master;
// the clock runs from the first byte sent to the last byte read.
Result Push(int port, tavtest::PtyPair& line, std::size_t total, const std::function<double()>& cpu) {
    tavtest::TcpClient client(port);
    Result r;
    if (!client.connected()) {
        r.why = "could not connect to 127.0.0.1:" + std::to_string(port);
        return r;
    }
    Bytes data(total);
    for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    std::atomic<std::size_t> got{0};
    std::atomic<bool> stop{false};
    Bytes received;
    received.reserve(total);
    std::thread drain([&] {
        while (!stop && received.size() < total) {
            Bytes b = line.Receive(total - received.size(), std::chrono::milliseconds(200));
            received.insert(received.end(), b.begin(), b.end());
            got = received.size();
        }
    });
    const double cpu0 = cpu();
    const auto t0 = Clock::now();
    // Sent on a thread of its own with a deadline: a peer that stops
    // reading would hold a plain blocking send for ever.
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
        std::size_t off = 0;
        while (off < total && Clock::now() - t0 < kRunLimit) {
            const std::size_t n = client.SendFor(data.data() + off, total - off, std::chrono::milliseconds(200));
            if (n == 0 && !client.connected()) break;
            off += n;
            sent = off;
        }
    });
    while (got < total && Clock::now() - t0 < kRunLimit)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = cpu() - cpu0;
    stop = true;
    drain.join();
    // The sender stops by itself at the run's limit (its sends wait 200 ms
    // at most): joined before its socket is closed under it.
    sender.join();
    client.Close(true);
    r.complete = received == data;
    if (!r.complete) {
        std::ostringstream why;
        if (got < total)
            why << "stopped after " << kRunLimit.count() << " s: " << sent.load() << " of " << total
                << " bytes sent, " << got.load() << " reached the line";
        else
            why << "the bytes on the line differ from those sent";
        r.why = why.str();
    }
    return r;
}

void Print(const char* name, std::size_t total, const Result& r) {
    if (!r.complete && r.seconds == 0) {
        std::fprintf(stderr, "%-16s not run: %s\n", name, r.why.c_str());
        return;
    }
    std::fprintf(stderr, "%-16s %8.3f s  %8.2f MiB/s  cpu %6.3f s  %s\n", name, r.seconds,
                 total / 1048576.0 / r.seconds, r.cpu, r.complete ? "complete" : "INCOMPLETE");
    if (!r.complete) std::fprintf(stderr, "%-16s %s\n", "", r.why.c_str());
}

// Whether any interface holds an IPv4 address other than 127.0.0.1.
// ser2net looks its accepter's address up with AI_ADDRCONFIG, which finds
// no IPv4 address at all, 127.0.0.1 included, on a host without one.
bool HasIpv4BesidesLoopback() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return true;  // cannot tell: no hint
    bool found = false;
    for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        found = in->sin_addr.s_addr != htonl(INADDR_LOOPBACK);
    }
    freeifaddrs(list);
    return found;
}

// ser2net's own words, indented under the result line.
void PrintOutput(const std::string& output) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) std::fprintf(stderr, "%-16s ser2net: %s\n", "", line.c_str());
}

// Ends ser2net: SIGTERM, then SIGKILL if it has not gone within 5 s (a
// ser2net whose configuration failed stays up and may ignore SIGTERM).
void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1;
    const std::size_t total = (mib ? mib : 1) << 20;
    tavtest::InstallFakeSystemRoot();
    tavtest::FakeBoardTree tree;
    tavtest::PtyPair line;
    const std::string dev = line.LinkAs("/dev/ttyBENCH0");

    // Our bridge, on port 0 of a board whose first port is the pty.
    FsuBaseHAL board;
    Json::Value entry;
    entry["index"] = 0;
    entry["dev"] = dev;
    Json::Value config(Json::objectValue);
    config["SP"].append(entry);
    board.ParseConfig(config);
    gHAL = &board;
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    DevManager registry(io, gHAL);
    // On TCP port 0: the system picks one nobody else can take meanwhile.
    auto bridge = std::make_shared<Tcp2SpSession>(io, 0, 0, 115200, registry);
    bridge->start();
    const int our_port = bridge->local_port();
    const Result ours = Push(our_port, line, total, [&] {
        double s = 0;
        for (auto& t : threads) s += ThreadCpuSeconds(t);
        return s;
    });
    registry.CloseSP(0);

    // ser2net on the same pty.
    const int their_port = tavtest::FreeTcpPort();
    const std::string yaml = "connection: &bench#  accepter: tcp,127.0.0.1," + std::to_string(their_port) +
                             "#  connector: serialdev," + line.SlaveName() + ",115200n81,local#" +
                             "  options:#    kickolduser: true";
    // ser2net removes its pid file when it ends: the file must be its own
    // (given /dev/null, it would delete the machine's /dev/null). What it
    // prints goes to a file beside it, shown when it does not serve.
    tavtest::TempDir run_dir("tav-bridge-bench");
    const std::string pid_file = run_dir / "ser2net.pid";
    const std::string log_file = run_dir / "ser2net.log";
    const pid_t ser2net = fork();
    if (ser2net == 0) {
        const int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, 1);
        dup2(log, 2);
        execlp("ser2net", "ser2net", "-n", "-u", "-P", pid_file.c_str(), "-Y", yaml.c_str(), (char*)nullptr);
        _exit(127);
    }
    Result theirs;
    bool exited = false;
    int status = 0;
    if (ser2net < 0) {
        theirs.why = "fork failed";
    } else {
        // Waits until it listens, it ends, or 5 s have passed.
        for (int i = 0; i < 50 && tavtest::TcpPortFree(their_port); ++i) {
            if (waitpid(ser2net, &status, WNOHANG) == ser2net) {
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (exited)
            theirs.why = WIFEXITED(status) && WEXITSTATUS(status) == 127
                             ? std::string("ser2net could not be started (not installed?)")
                             : "ser2net ended before it listened (exit status " +
                                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
        else if (tavtest::TcpPortFree(their_port))
            theirs.why = "ser2net did not listen on " + std::to_string(their_port) + " within 5 s";
        else
            theirs = Push(their_port, line, total, [&] { return ProcessCpuSeconds(ser2net); });
        if (!exited) Stop(ser2net);
    }
    // Read once ser2net has ended, so everything it wrote is there.
    const std::string their_output = theirs.complete ? std::string() : tavtest::ReadFile(log_file);

    std::fprintf(stderr, "%zu MiB from a TCP client into a pseudo-terminal\n", total >> 20);
    Print("Tcp2SpSession", total, ours);
    Print("ser2net", total, theirs);
    PrintOutput(their_output);
    if (!theirs.complete && theirs.seconds == 0 && !HasIpv4BesidesLoopback())
        std::fprintf(stderr,
                     "%-16s this host has no IPv4 address but 127.0.0.1, and ser2net then cannot look up\n"
                     "%-16s 127.0.0.1; give it one (as root: ip addr add 127.0.0.2/32 dev lo) and run again\n",
                     "", "");

    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    gHAL = nullptr;
    return 0;
}
