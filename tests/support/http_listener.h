// A small HTTP/1.1 server on 127.0.0.1 that records the request line of
// every request it receives ("GET /welcome/upload_alert/id/3 HTTP/1.1"),
// and its header lines and body (Content-Length bytes) for those who look.
//
//   tavtest::HttpListener web;                  // serving on a free port
//   web_port = web.Port();
//   ... code under test sends its GETs ...
//   ASSERT_TRUE(web.WaitForRequests(2, std::chrono::seconds(5)));
//   EXPECT_EQ(web.RequestLines()[0], "GET /welcome/upload_alert/id/1 HTTP/1.1");
//
// Each connection is served on its own thread, so parallel clients overlap
// here too; MaxConcurrent() tells how many did at most. Answers can be
// delayed, or withheld altogether (Stall) to play a web service that
// accepts and never answers. A request counts as answered only when its
// client still waited for the answer: one that gave up first (closed its
// end) is what a service whose handler is aborted with the connection
// never records.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavtest {

class HttpListener {
public:
    struct Request {
        std::string line;                  // "POST /api HTTP/1.1"
        std::vector<std::string> headers;  // "Content-Type: application/json", as sent
        std::string body;
    };

    HttpListener();
    // Stops serving, releases stalled clients and joins every thread.
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    int Port() const { return port_; }

    // The answer to every later request (default: 200 with body "ok").
    void Respond(int status, const std::string& body);
    // Waits this long after reading a request before answering.
    void SetDelay(std::chrono::milliseconds delay);
    // While set, requests are read and recorded but never answered; with
    // `only_containing`, only those whose request line contains it.
    void SetStall(bool stall, const std::string& only_containing = "");
    // The next `count` requests are read, recorded and then the connection
    // is closed without an answer (the client sees an empty reply).
    void DropNext(int count);

    std::vector<std::string> RequestLines() const;
    std::vector<Request> Requests() const;
    std::size_t RequestCount() const;
    // True once at least `count` requests have arrived.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Request lines of the requests answered to a client that still waited,
    // in the order of the answers.
    std::vector<std::string> AnsweredLines() const;
    // True once at least `count` requests have been answered so.
    bool WaitForAnswered(std::size_t count, std::chrono::milliseconds timeout) const;
    // The most requests that were being served at the same moment.
    int MaxConcurrent() const;

private:
    void Accept();
    void Serve(int fd);
    // Sleeps up to `d`; false when the listener is stopping.
    bool Pause(std::chrono::milliseconds d);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int status_ = 200;
    std::string body_ = "ok";
    std::chrono::milliseconds delay_{0};
    bool stall_ = false;
    std::string stall_only_;
    int drop_next_ = 0;
    std::vector<Request> requests_;
    std::vector<std::string> answered_;
    int in_flight_ = 0;
    int max_in_flight_ = 0;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace tavtest
