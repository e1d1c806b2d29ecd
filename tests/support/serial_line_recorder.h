// A LineOps that forwards every call to the real system call, so bytes
// still flow through a pseudo-terminal, and records it: the exact termios
// flags applied, the driver requests and line codes sent, the bytes of
// each write. While one exists it is the process's LineOps.
//
// A pty always keeps 8 data bits and no parity bit, and the kernel refuses
// a tcsetattr whose only changes are those (EINVAL). The recorder applies
// what the pty can hold and reports success instead, as a UART would; the
// requested settings are what it records.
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

    int Open(const std::string& path, int flags) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, long arg) override;
    int IoctlBlock(int fd, unsigned long request, void* block) override;
    int TcGetAttr(int fd, termios* settings) override;
    int TcSetAttr(int fd, int when, const termios* settings) override;
    int TcFlush(int fd, int queue) override;
    int TcDrain(int fd) override;
    ssize_t Write(int fd, const void* bytes, std::size_t n) override;
    ssize_t Read(int fd, void* bytes, std::size_t n) override;

private:
    bool Injected(LineCall::Kind kind);
    void Record(LineCall call);

    std::mutex mu_;
    std::vector<LineCall> calls_;
    std::map<LineCall::Kind, std::pair<int, int>> failures_;  // kind -> (errno, count)
};

}  // namespace tavtest
