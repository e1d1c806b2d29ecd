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

class HttpTool {
public:
    HttpTool();
    ~HttpTool();
    HttpTool(const HttpTool&) = delete;
    HttpTool& operator=(const HttpTool&) = delete;

    // GET of `url` followed directly by `query` (no separator: a caller
    // that wants a query string includes its "?"). Redirects are not
    // followed and an HTTP error status still counts as a completed
    // transfer. A transfer may take up to 2000 s. Returns the CURLcode, 0
    // on success.
    int Get(const std::string& url, std::string query);

    // POST of `body` (up to its first zero byte) as JSON.
    int post_json(const std::string& url, const std::string& body);

    // The most of a reply body one transfer keeps. A peer that sends more
    // (an endless body, say) must not take the daemon's memory with it: the
    // transfer ends there with CURLE_WRITE_ERROR, the bytes kept so far
    // still in Response().
    static constexpr std::size_t kMaxResponseBytes = 16 * 1024 * 1024;

    // libcurl's write callback: appends to the response of the HttpTool
    // passed as user pointer, up to kMaxResponseBytes in all.
    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user);

    // The body received by the last transfer (emptied when one starts).
    // Read it only once the transfer has returned.
    const std::string& Response() const { return response_; }

    // Maps libcurl and makes its process-wide initialisation, once: the
    // first transfer does it by itself (safely when two threads start their
    // first transfers together), so start-up need not. Later calls do
    // nothing.
    static void GlobalInit();

    // One GET of `url` (empty query) on a fresh object, within these limits
    // in milliseconds (0 leaves libcurl's default). The reply's body is read
    // and thrown away as it comes: nobody reads it. The alert store sends
    // its notices through this.
    static int GetOnce(const std::string& url, long connect_timeout_ms, long total_timeout_ms);

private:
    int Fetch(const std::string& target, long connect_timeout_ms, long total_timeout_ms, bool keep_body);

    // Plug-ins construct HttpTool in storage they size from their own copy
    // of this class: these two fields, in this order, and nothing else. The
    // limits of a transfer travel as arguments, never as fields.
    std::string response_;
    boost::mutex mutex_;
};

static_assert(sizeof(HttpTool) == sizeof(std::string) + sizeof(boost::mutex),
              "HttpTool is constructed by plug-ins in storage of the two-field layout: add no field");
