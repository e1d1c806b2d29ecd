/*
 * Starts a server program as a child process and counts it as up only when its readiness probe
 * answers and the kernel's TCP tables show that this very process holds a listening socket on the
 * port. Launch forks, sends the child's output to /dev/null, execs and polls until start_wait runs
 * out; a child that exits early or never gets ready makes it return false, and the constructors
 * and Start retry. Stop kills with SIGKILL and reaps, leaving pid_ at -1 so running() turns false.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "test_support.h"

namespace tavtest {

namespace {

// The inodes of the sockets process `pid` holds open.
std::set<std::string> SocketInodes(pid_t pid) {
    // Each /proc/<pid>/fd entry is a symlink; a socket's reads like "socket:[12345]", and the
    // digits between the brackets (substr(8, 14 - 9) gives "12345") are the inode that
    // /proc/net/tcp lists for that socket.
    std::set<std::string> inodes;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    // A process that is gone or unreadable yields no inodes, so ListensOn then answers false.
    if (dir == nullptr) return inodes;
    while (const dirent* entry = ::readdir(dir)) {
        char target[128];
        const std::string link = folder + "/" + entry->d_name;
        // readlink adds no terminator, so the returned length n is used to build the text.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string text(target, static_cast<std::size_t>(n));
        if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(dir);
    return inodes;
}

// Whether process `pid` itself listens on TCP `port`. Another test run's
// server that took the port first answers the readiness probe just as
// well, and goes away with that run.
bool ListensOn(pid_t pid, int port) {
    const std::set<std::string> own = SocketInodes(pid);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The tenth whitespace-separated field is the inode; local is a hex address, a colon
            // and a hex port.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
            // The port is hex after the last colon: "0100007F:1F90" gives 0x1F90 = 8080; it counts
            // only if the socket's inode is one of this process's own.
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && own.count(inode) != 0) return true;
        }
    }
    return false;
}

}  // namespace

ServerProcess::ServerProcess(Program program) : program_(std::move(program)) {
    // Each attempt takes a fresh free port, because the port found may be taken by another program
    // before the server binds it, and that launch then fails.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeTcpPort();
        if (Launch()) return;
    }
    throw std::runtime_error(program_.name + " could not be started");
}

ServerProcess::ServerProcess(Program program, std::string address, int port)
    : program_(std::move(program)), address_(std::move(address)), port_(port) {
    // With a fixed port there is no other port to try, so Start retries the same one.
    Start();
}

ServerProcess::~ServerProcess() { Stop(); }

void ServerProcess::Start() {
    // Starting a server that is still running does nothing.
    if (running()) return;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (Launch()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // port still in TIME_WAIT
    }
    throw std::runtime_error(program_.name + " could not be restarted");
}

bool ServerProcess::Launch() {
    // argv holds pointers into the strings of args, so args must stay alive and unchanged until
    // execvp.
    std::vector<std::string> args{program_.name};
    for (auto& a : program_.args(address_, port_)) args.push_back(std::move(a));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Taken before fork so the child can tell whether its parent died before prctl took effect: a
    // changed parent id means the death signal would never come.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The server must not outlive a test run that is killed.
        ::prctl(PR_SET_PDEATHSIG, program_.death_signal);
        if (::getppid() != parent) ::_exit(127);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDIN_FILENO);
            ::dup2(null_fd, STDOUT_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
        }
        ::execvp(program_.name.c_str(), argv.data());
        ::_exit(127);
    }
    pid_ = pid;

    const auto deadline = std::chrono::steady_clock::now() + program_.start_wait;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // An exited child is reaped here; clearing pid_ keeps Stop from killing a process id that
        // may be reused.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // exited: port taken or no binary
            pid_ = -1;
            return false;
        }
        // Both checks are needed: ready alone would also accept a different process already
        // serving this port.
        if (program_.ready(address_, port_) && ListensOn(pid_, port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Timed out: the child is killed and reaped before the failure is reported.
    Stop();
    return false;
}

void ServerProcess::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // waitpid is repeated when a signal interrupts it, so the child is always reaped and leaves no
    // zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

int ConnectWithTimeout(const std::string& address, int port, std::chrono::seconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Whole seconds only; the microsecond part stays 0.
    timeval t{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Only a numeric IPv4 address is accepted; a host name makes inet_pton fail and the call
    // return -1.
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        ::close(fd);
        return -1;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace tavtest
