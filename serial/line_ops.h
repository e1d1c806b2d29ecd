// The system calls through which the serial ports drive their lines:
// opening device nodes, terminal settings and driver requests, reads and
// writes. Production uses the plain libc calls; tests install a recorder
// that forwards to the real calls (so bytes still flow through a
// pseudo-terminal) and keeps the exact flags, line codes and requests.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <termios.h>

namespace tav {

class LineOps {
public:
    virtual ~LineOps() = default;
    virtual int Open(const std::string& path, int flags);
    virtual int Close(int fd);
    // A driver request with an integer argument.
    virtual int Ioctl(int fd, unsigned long request, long arg);
    // A driver request with a pointer to a parameter block.
    virtual int IoctlBlock(int fd, unsigned long request, void* block);
    virtual int TcGetAttr(int fd, termios* settings);
    virtual int TcSetAttr(int fd, int when, const termios* settings);
    virtual int TcFlush(int fd, int queue);
    virtual int TcDrain(int fd);
    // Bytes written to the line that it has not sent yet (TIOCOUTQ); -1
    // when the line cannot tell (not a terminal).
    virtual int OutQueue(int fd);
    virtual ssize_t Write(int fd, const void* bytes, std::size_t n);
    virtual ssize_t Read(int fd, void* bytes, std::size_t n);
};

// The calls in force; the plain libc set unless a test installed another.
LineOps& CurrentLineOps();
// Installs `ops` (nullptr restores the libc set). The object must outlive
// every port that may still use it.
void SetLineOps(LineOps* ops);

}  // namespace tav
