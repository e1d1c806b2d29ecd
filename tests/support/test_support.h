// Helpers shared by the tests: temporary directories, free loopback ports,
// TLS files made at test time, and a child-process runner for the daemon.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tavtest {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "tav");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Polls `ready` every few milliseconds until it holds or `timeout` passes;
// the answer is `ready()` at the end, so a last-moment success counts.
template <class Ready>
bool Eventually(Ready&& ready, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return ready();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Writes `content` to `path`, creating parent directories.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
// Copies the file `from` to `to` (replacing it, with the source's mode),
// by reading and writing: Boost 1.74's filesystem::copy_file uses
// copy_file_range alone, which fails with EXDEV between two file systems,
// e.g. from the build tree into a /tmp that is a tmpfs. `to` is written under
// another name and renamed into place, so a library already loaded from
// `to` is never rewritten under the process that maps it. Throws
// std::runtime_error naming the file and the reason.
void CopyFile(const std::string& from, const std::string& to);

// Threads of this process whose name (/proc/self/task/*/comm) is `name`.
int ThreadsNamed(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();
// True when nothing listens on 127.0.0.1:port and it can be bound.
bool TcpPortFree(int port);
// A listening TCP socket on a free port of 127.0.0.1 (close-on-exec);
// throws naming `who` when it cannot listen. Its port goes to `port`.
int ListenOnLoopback(int backlog, int& port, const char* who);

// rootca.pem, device.crt and device.key (encrypted with `pass`) in `dir`,
// plus server.crt/server.key signed by the same CA for a local peer.
void MakeTlsFiles(const std::string& dir, const std::string& pass = "1987talvenorb");

// Path of the built daemon executable.
std::string DaemonPath();

// Runs a shell command, returns its exit status.
int Shell(const std::string& command);

// `text` as one word of a shell command, whatever it holds (blanks, quotes,
// `$`, letters of any script): a checkout may live anywhere.
std::string ShellQuote(const std::string& text);

// A name for `library` that the dynamic loader takes in LD_PRELOAD, which it
// splits at blanks and colons whatever the quoting: `library` itself when
// it holds none, else a link to it made in `dir`.
std::string PreloadPath(const std::string& library, const TempDir& dir);

struct ProcessOptions {
    std::string program = DaemonPath();
    std::vector<std::string> args;
    std::string workdir;
    std::map<std::string, std::string> env;  // added to the inherited environment
};

// A child process whose standard output and error are captured.
class ChildProcess {
public:
    explicit ChildProcess(const ProcessOptions& options);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until `text` appears on standard output (or error, when
    // `include_err`); false on timeout or when the child ended first.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                       bool include_err = false);
    // Waits for the child to end; false on timeout (the child keeps running).
    bool WaitForExit(std::chrono::milliseconds timeout);
    void Kill(int signal = 9);
    bool Running();

    std::string Out();
    std::string Err();
    // Exit status when exited normally, -signal when killed, -1000 while running.
    int Status();

private:
    void Reap(bool block);
    pid_t pid_ = -1;
    int status_ = -1000;
    bool done_ = false;
    std::mutex mu_;
    std::string out_, err_;
    std::thread out_reader_, err_reader_;
};

struct RunResult {
    int status = -1000;  // exit status, or -signal
    bool timed_out = false;
    std::string out, err;
};

// Runs a child to its end, killing it after `timeout`.
RunResult RunToEnd(const ProcessOptions& options,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tavtest
