/*
 * General test utilities: temporary folders, whole-file reads and writes, a copy that replaces its
 * target in one rename, loopback sockets and port probes, a count of this process's threads by
 * name, shell helpers, TLS files made with openssl, and ChildProcess, which runs a program with
 * its standard output and error collected by two reader threads. The child gets a process group of
 * its own, and the destructor kills that group before joining the readers, so pipes still held by
 * grandchildren cannot leave the readers blocked. RunToEnd wraps ChildProcess for a program that
 * should finish within a timeout.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace tavtest {

TempDir::TempDir(const std::string& tag) {
    // mkdtemp replaces the six X in place and creates the folder with mode 0700, so it needs a
    // writable, null-terminated buffer rather than the string's own data.
    std::string templ = "/tmp/" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    boost::system::error_code ec;
    // The error-code form keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Checked after writing, so a failed open and a failed write both throw.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string; nothing throws.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void CopyFile(const std::string& from, const std::string& to) {
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    };
    // The copy goes to a temporary name beside the target and is renamed at the end, so `to` is
    // always either the old file or the complete copy, never a partial one.
    std::string part = to + ".part-XXXXXX";
    bool made = false;
    // errno is read before unlink can change it, and the partial file is removed only once
    // mkostemp has made it.
    const auto fail = [&](const std::string& what, const std::string& path) {
        const std::string reason = std::strerror(errno);
        if (made) ::unlink(part.c_str());
        throw std::runtime_error("CopyFile: " + what + " " + path + ": " + reason);
    };
    const Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    // The source's mode is kept for the fchmod below.
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0) fail("cannot read", from);
    Fd out{::mkostemp(&part[0], O_CLOEXEC)};
    if (out.fd < 0) fail("cannot create", part);
    made = true;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read", from);
        if (n == 0) break;
        // write may take fewer bytes than offered, so the rest of the chunk is written until done
        // reaches n.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) fail("cannot write", part);
            done += w;
        }
    }
    // Only the permission bits (07777) are copied; mkostemp made the file 0600.
    if (::fchmod(out.fd, st.st_mode & 07777) != 0) fail("cannot set the mode of", part);
    // out.fd is cleared first so Fd's destructor does not close it a second time; close is checked
    // because a write error can surface only there.
    const int closing = out.fd;
    out.fd = -1;
    if (::close(closing) != 0) fail("cannot write", part);
    // rename replaces any file already at `to`.
    if (::rename(part.c_str(), to.c_str()) != 0) fail("cannot rename it to", to);
}

int ListenOnLoopback(int backlog, int& port, const char* who) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string(who) + ": cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int ThreadsNamed(const std::string& name) {
    int n = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* e = ::readdir(tasks)) {
        // Skips "." and ".."; every other entry is a thread id.
        if (e->d_name[0] == '.') continue;
        // A thread that ended meanwhile has no comm file left: not counted.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        // comm holds the thread name as the kernel keeps it, at most 15 characters, so a longer
        // name given to a thread never matches.
        if (std::getline(comm, line) && line == name) ++n;
    }
    ::closedir(tasks);
    return n;
}

// The kernel picks a free loopback port and the socket is closed at once, so the port is known
// free only at that moment; ServerProcess retries for this reason.
int FreeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Tries to bind the port on every address; SO_REUSEADDR lets a port whose old connections sit in
// TIME_WAIT still count as free, while a listener on it makes bind fail.
bool TcpPortFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

int Shell(const std::string& command) {
    // system returns a wait status: a normal exit gives its exit code, death by a signal gives -1.
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // For example, it's becomes 'it'\''s, which the shell reads back as the original text.
        if (c == '\'') out += "'\\''";  // close, a quoted quote, open again
        else out += c;
    }
    return out + "'";
}

std::string PreloadPath(const std::string& library, const TempDir& dir) {
    // A path containing a blank, tab, newline or colon is replaced by a symlink in dir named after
    // the file; if that link's path has such a character too, it throws.
    const auto splits = [](const std::string& path) { return path.find_first_of(" \t\n:") != std::string::npos; };
    if (!splits(library)) return library;
    const std::string link = dir / fs::path(library).filename().string();
    if (splits(link)) throw std::runtime_error("PreloadPath: no path without blanks for " + library);
    ::unlink(link.c_str());
    if (::symlink(library.c_str(), link.c_str()) != 0)
        throw std::runtime_error("PreloadPath: cannot link " + link + ": " + std::strerror(errno));
    return link;
}

void MakeTlsFiles(const std::string& dir, const std::string& pass) {
    const std::string q = ShellQuote(dir);
    const std::string cmd =
        "set -e; cd " + q +
        "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out rootca.pem -days 2"
        " -subj /CN=tav-test-ca 2>/dev/null"
        "; openssl req -newkey rsa:2048 -nodes -keyout device.plain.key -out device.csr"
        " -subj /CN=tav-device 2>/dev/null"
        "; openssl x509 -req -in device.csr -CA rootca.pem -CAkey ca.key -CAcreateserial"
        " -out device.crt -days 2 2>/dev/null"
        "; openssl pkey -in device.plain.key -aes256 -passout pass:" + pass +
        " -out device.key"
        "; openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr"
        " -subj /CN=127.0.0.1 2>/dev/null"
        "; openssl x509 -req -in server.csr -CA rootca.pem -CAkey ca.key -CAcreateserial"
        " -out server.crt -days 2 2>/dev/null"
        "; rm -f device.csr server.csr device.plain.key";
    if (Shell(cmd) != 0) throw std::runtime_error("openssl failed in " + dir);
}

std::string DaemonPath() { return std::string(TAV_BINARY_DIR) + "/TAVDevice"; }

ChildProcess::ChildProcess(const ProcessOptions& options) {
    // O_CLOEXEC keeps the pipe ends out of the executed program; dup2 onto 1 and 2 makes copies
    // without that flag, so only those survive the exec.
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // execv does not search PATH, so options.program must be a path to the executable.
    std::vector<std::string> argv_s{options.program};
    argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // In the child: it first gets a process group of its own, so the destructor can signal it and
    // any of its children with one kill of the negated pid.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // A failed chdir and a failed exec both end the child with 127, which Status then reports.
        if (!options.workdir.empty() && ::chdir(options.workdir.c_str()) != 0) ::_exit(127);
        // Variables are added to or overwrite the inherited environment; nothing is removed from
        // it.
        for (const auto& kv : options.env) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
        std::vector<char*> argv;
        for (auto& s : argv_s) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Each reader appends chunks under mu_ until end of file, which comes only when every holder
    // of the write end has closed it; the parent's write ends were closed just above for that
    // reason.
    auto reader = [this](int fd, std::string* sink) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mu_);
            sink->append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
    };
    out_reader_ = std::thread(reader, out_pipe[0], &out_);
    err_reader_ = std::thread(reader, err_pipe[0], &err_);
}

ChildProcess::~ChildProcess() {
    if (Running()) {
        Kill(SIGKILL);
        Reap(true);
    }
    // Grandchildren (if any) keep the pipes open; kill the whole group.
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    // Joining waits for end of file on both pipes, which the group kill above brings about.
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::Reap(bool block) {
    if (done_ || pid_ <= 0) return;
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, leaving done_ false.
    const pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) {
        done_ = true;
        // An exit code as it is, a signal as its negative number (SIGKILL gives -9), anything else
        // -999.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : (WIFSIGNALED(st) ? -WTERMSIG(st) : -999);
    }
}

bool ChildProcess::Running() {
    Reap(false);
    return !done_;
}

void ChildProcess::Kill(int signal) {
    // Once reaped, the pid may belong to another process, so no signal is sent then.
    if (pid_ > 0 && !done_) ::kill(pid_, signal);
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                                 bool include_err) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (out_.find(text) != std::string::npos) return true;
            if (include_err && err_.find(text) != std::string::npos) return true;
        }
        // Stops waiting once the child has exited or the time is up.
        if (!Running() || std::chrono::steady_clock::now() > end) {
            // One more look: the reader may have caught up after the exit.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard<std::mutex> lock(mu_);
            return out_.find(text) != std::string::npos ||
                   (include_err && err_.find(text) != std::string::npos);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The readers are joined after the exit, so Out() and Err() afterwards hold everything the
    // pipes delivered.
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return true;
}

std::string ChildProcess::Out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
}

std::string ChildProcess::Err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
}

int ChildProcess::Status() {
    Reap(false);
    // -1000 means still running; it cannot clash with an exit code, a negated signal or -999.
    return done_ ? status_ : -1000;
}

RunResult RunToEnd(const ProcessOptions& options, std::chrono::milliseconds timeout) {
    ChildProcess child(options);
    RunResult r;
    // On timeout the child is killed and given five more seconds to die and for the readers to
    // finish.
    if (!child.WaitForExit(timeout)) {
        r.timed_out = true;
        child.Kill(SIGKILL);
        child.WaitForExit(std::chrono::seconds(5));
    }
    r.status = child.Status();
    r.out = child.Out();
    r.err = child.Err();
    return r;
}

}  // namespace tavtest
