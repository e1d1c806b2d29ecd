// How many send calls this test program made on its TCP connections to a
// given loopback port. TCP keeps no write boundaries, so a peer cannot
// tell how many writes made what it reads; the program's own send() and
// sendmsg() are wrapped instead (socket_writes.cpp, linked into this
// program only), and each call that moved bytes to the watched port counts.
#pragma once

namespace tavtest {

class SocketWriteCounter {
public:
    // Counts from now on writes to 127.0.0.1:`port`; one counter at a time.
    explicit SocketWriteCounter(int port);
    ~SocketWriteCounter();
    SocketWriteCounter(const SocketWriteCounter&) = delete;
    SocketWriteCounter& operator=(const SocketWriteCounter&) = delete;

    int Count() const;
};

}  // namespace tavtest
