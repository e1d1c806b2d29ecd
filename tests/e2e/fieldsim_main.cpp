// tav-fieldsim: simulated field meters on pseudo-terminals, for the demo
// installation and the daemon benchmark.
//
//   tav-fieldsim --link <prefix> [--ports N] [--meters M]
//                [--low DEG] [--high DEG] [--period S] [--pidfile FILE]
//
// Opens N pseudo-terminals and symlinks the slave of port i as <prefix>i,
// where the board description names the serial port. Meter k (from 0)
// answers on port k % N at bus address k / N + 1 (the fieldmeter plug-in's
// "addr"). Its temperature runs up and down between --low and --high once
// every --period seconds, each meter a little behind the one before.
// Runs until SIGTERM or SIGINT, then removes its links.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "meter_line.h"

namespace {

struct Options {
    std::string link;
    int ports = 1;
    int meters = 1;
    double low = 22.0;
    double high = 34.0;
    double period = 40.0;
    std::string pidfile;
};

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr,
                 "tav-fieldsim: %s\nusage: tav-fieldsim --link <prefix> [--ports N] [--meters M] "
                 "[--low DEG] [--high DEG] [--period S] [--pidfile FILE]\n",
                 why);
    std::exit(2);
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) Usage(("missing value of " + arg).c_str());
        const char* value = argv[++i];
        if (arg == "--link") o.link = value;
        else if (arg == "--ports") o.ports = std::atoi(value);
        else if (arg == "--meters") o.meters = std::atoi(value);
        else if (arg == "--low") o.low = std::atof(value);
        else if (arg == "--high") o.high = std::atof(value);
        else if (arg == "--period") o.period = std::atof(value);
        else if (arg == "--pidfile") o.pidfile = value;
        else Usage(("unknown option " + arg).c_str());
    }
    if (o.link.empty()) Usage("--link is required");
    if (o.ports < 1 || o.ports > 64) Usage("--ports must be 1..64");
    if (o.meters < 0 || o.meters > o.ports * 247) Usage("--meters out of range");
    if (!(o.period > 0) || !(o.high >= o.low)) Usage("bad value range or period");
    return o;
}

void MakeParents(const std::string& path) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0755);
}

// One pseudo-terminal: the master for the meters, the slave kept open in
// raw mode so the line survives the daemon closing and reopening it.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slave_name;
    std::string link;
};

Pty OpenPty(const std::string& link) {
    Pty p;
    p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master < 0 || ::grantpt(p.master) != 0 || ::unlockpt(p.master) != 0) {
        std::perror("tav-fieldsim: posix_openpt");
        std::exit(1);
    }
    p.slave_name = ::ptsname(p.master);
    p.slave = ::open(p.slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    ::tcgetattr(p.slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(p.slave, TCSANOW, &t);
    ::fcntl(p.master, F_SETFL, ::fcntl(p.master, F_GETFL) | O_NONBLOCK);
    MakeParents(link);
    ::unlink(link.c_str());
    if (::symlink(p.slave_name.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "tav-fieldsim: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
        std::exit(1);
    }
    p.link = link;
    return p;
}

// Up from low to high and back down once per period, `lag` seconds behind.
fieldmeter::MeterLine::Schedule Wave(const Options& o, double lag,
                                     std::chrono::steady_clock::time_point start) {
    return [low = o.low, high = o.high, period = o.period, lag, start](std::uint64_t) {
        const double t =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() + period - lag;
        const double phase = std::fmod(t, period) / period;
        const double up = phase < 0.5 ? phase * 2 : (1 - phase) * 2;
        return static_cast<std::int16_t>(std::lround((low + (high - low) * up) * 10));
    };
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Options o = Parse(argc, argv);

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    // Blocked before the serving threads start, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::vector<Pty> ptys;
    std::vector<std::unique_ptr<fieldmeter::MeterLine>> lines;
    for (int i = 0; i < o.ports; ++i) {
        ptys.push_back(OpenPty(o.link + std::to_string(i)));
        lines.push_back(std::make_unique<fieldmeter::MeterLine>(ptys.back().master));
    }
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < o.meters; ++k) {
        const auto address = static_cast<std::uint8_t>(k / o.ports + 1);
        lines[static_cast<std::size_t>(k % o.ports)]->SetSchedule(address, Wave(o, 1.7 * k, start));
    }
    for (int i = 0; i < o.ports; ++i) {
        const int on_port = o.meters / o.ports + (i < o.meters % o.ports ? 1 : 0);
        std::printf("tav-fieldsim: port %d is %s, linked as %s, %d meter(s)\n", i,
                    ptys[static_cast<std::size_t>(i)].slave_name.c_str(),
                    ptys[static_cast<std::size_t>(i)].link.c_str(), on_port);
    }
    std::printf("tav-fieldsim: temperatures between %.1f and %.1f, period %.0f s\n", o.low, o.high,
                o.period);
    if (!o.pidfile.empty()) {
        if (FILE* f = std::fopen(o.pidfile.c_str(), "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
            std::fclose(f);
        }
    }

    int signal = 0;
    sigwait(&stop_signals, &signal);
    lines.clear();
    for (const Pty& p : ptys) {
        ::unlink(p.link.c_str());
        ::close(p.master);
        ::close(p.slave);
    }
    if (!o.pidfile.empty()) ::unlink(o.pidfile.c_str());
    std::printf("tav-fieldsim: stopped\n");
    return 0;
}
