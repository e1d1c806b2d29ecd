// HttpTool: the daemon's synchronous HTTP client, a thin layer over
// libcurl's easy interface.
//
// Its one use in the daemon is the alert notice (a GET to the web service
// on the unit itself). Plug-ins may use it too: the constructor, the
// destructor and Get are exported from the executable, so the class layout
// and those three signatures are part of the plug-in contract.
//
// One object performs one transfer at a time (its mutex is held for the
// whole transfer); different objects run in parallel. Nothing here prints
// or throws during a transfer: every failure is the libcurl result code.
#pragma once

#include <cstddef>
#include <string>

#include <boost/thread/mutex.hpp>

// Limits of one transfer, in milliseconds; 0 leaves libcurl's default.
struct HttpTimeouts {
    long connect_ms = 0;
    long total_ms = 2000L * 1000L;  // a whole transfer may take up to 2000 s
};

class HttpTool {
public:
    HttpTool();
    explicit HttpTool(const HttpTimeouts& timeouts);
    ~HttpTool();
    HttpTool(const HttpTool&) = delete;
    HttpTool& operator=(const HttpTool&) = delete;

    // GET of `url` followed directly by `query` (no separator: a caller
    // that wants a query string includes its "?"). Redirects are not
    // followed and an HTTP error status still counts as a completed
    // transfer. Returns the CURLcode, 0 on success.
    int Get(const std::string& url, std::string query);

    // POST of `body` (up to its first zero byte) as JSON.
    int post_json(const std::string& url, const std::string& body);

    // libcurl's write callback: appends to the response of the HttpTool
    // passed as user pointer and takes every byte.
    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user);

    // The body received by the last transfer (emptied when one starts).
    // Read it only once the transfer has returned.
    const std::string& Response() const { return response_; }

    // Maps libcurl and makes its process-wide initialisation, once: the
    // first transfer does it by itself (safely when two threads start their
    // first transfers together), so start-up need not. Later calls do
    // nothing.
    static void GlobalInit();

    // One GET of `url` (empty query) on a fresh object with these limits.
    // The alert store sends its notices through this.
    static int GetOnce(const std::string& url, long connect_timeout_ms, long total_timeout_ms);

private:
    std::string response_;
    boost::mutex mutex_;
    HttpTimeouts timeouts_;
};
