// A LineOps that forwards every call to the real system call, so bytes
// still flow through a pseudo-terminal, and records it: the exact termios
// flags applied, the driver requests and line codes sent, the bytes of
// each write. While one exists it is the process's LineOps.
//
// A pty always keeps 8 data bits and no parity bit, and the kernel refuses
// a tcsetattr whose only changes are those (EINVAL). The recorder applies
// what the pty can hold and reports success instead, as a UART would; the
// requested settings are what it records.
//
// A pty has no output queue of its own: the kernel reports nothing queued
// and tcdrain returns at once, however much the far end left unread.
// QueueUntilRead makes a line behave as a UART that sends only as fast as
// the far end reads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <termios.h>
#include <vector>

#include "serial/line_ops.h"

namespace tavtest {

struct LineCall {
    enum Kind { Open, Close, Ioctl, IoctlBlock, TcGetAttr, TcSetAttr, TcFlush, TcDrain, Write, Read };
    Kind kind = Open;
    int fd = -1;
    std::string path;              // Open
    unsigned long request = 0;     // Ioctl, IoctlBlock
    long arg = 0;                  // Ioctl; TcFlush queue
    int when = 0;                  // TcSetAttr
    termios settings{};            // TcSetAttr (applied), TcGetAttr (returned)
    std::vector<std::uint8_t> bytes;  // Write (accepted), Read, IoctlBlock
    long result = 0;
};

class RecordingLineOps : public tav::LineOps {
public:
    RecordingLineOps();   // installs itself
    ~RecordingLineOps() override;  // restores the libc calls

    std::vector<LineCall> Calls();
    std::vector<LineCall> Calls(LineCall::Kind kind);
    // Calls except Read and TcGetAttr: what changed the line.
    std::vector<LineCall> LineChanges();
    void Clear();
    // The next `count` calls of `kind` fail with `error` without reaching
    // the system.
    void FailNext(LineCall::Kind kind, int error, int count = 1);
    // From now on, the line the daemon holds as `fd` counts as having sent
    // only what the test has read from its master `far_end`: TIOCOUTQ
    // reports the bytes still unread there, and tcdrain and
    // tcsetattr(TCSADRAIN) wait until none are, for as long as it takes.
    void QueueUntilRead(int fd, int far_end);

    int Open(const std::string& path, int flags) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, long arg) override;
    int IoctlBlock(int fd, unsigned long request, void* block) override;
    int TcGetAttr(int fd, termios* settings) override;
    int TcSetAttr(int fd, int when, const termios* settings) override;
    int TcFlush(int fd, int queue) override;
    int TcDrain(int fd) override;
    int OutQueue(int fd) override;  // polled: not recorded
    ssize_t Write(int fd, const void* bytes, std::size_t n) override;
    ssize_t Read(int fd, void* bytes, std::size_t n) override;

private:
    bool Injected(LineCall::Kind kind);
    void Record(LineCall call);
    int FarEnd(int fd);  // -1: none
    // Bytes the far end of `fd` has not read; -1 for a line without one.
    int Unread(int fd);
    void WaitUntilRead(int fd);

    std::mutex mu_;
    std::vector<LineCall> calls_;
    std::map<LineCall::Kind, std::pair<int, int>> failures_;  // kind -> (errno, count)
    std::map<int, int> far_ends_;  // daemon's fd -> pty master
};

}  // namespace tavtest
