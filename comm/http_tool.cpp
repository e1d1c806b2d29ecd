#include "comm/http_tool.h"

#include <memory>
#include <mutex>

#include <boost/thread/lock_guard.hpp>
#include <curl/curl.h>

namespace {

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

void ApplyTimeouts(CURL* handle, const HttpTimeouts& timeouts) {
    if (timeouts.total_ms > 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeouts.total_ms);
    if (timeouts.connect_ms > 0) curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connect_ms);
}

}  // namespace

HttpTool::HttpTool() = default;

HttpTool::HttpTool(const HttpTimeouts& timeouts) : timeouts_(timeouts) {}

HttpTool::~HttpTool() = default;

void HttpTool::GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int HttpTool::Get(const std::string& url, std::string query) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    response_.clear();
    EasyHandle handle(curl_easy_init());
    if (!handle) return CURLE_FAILED_INIT;
    const std::string target = url + query;
    curl_easy_setopt(handle.get(), CURLOPT_URL, target.c_str());
    // Time-outs without signals: transfers run on worker threads.
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    ApplyTimeouts(handle.get(), timeouts_);
    curl_easy_setopt(handle.get(), CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &HttpTool::write_callback);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, this);
    return curl_easy_perform(handle.get());
}

int HttpTool::post_json(const std::string& url, const std::string& body) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    response_.clear();
    EasyHandle handle(curl_easy_init());
    if (!handle) return CURLE_FAILED_INIT;
    // The list must outlive the transfer and is freed with it.
    curl_slist* raw = nullptr;
    for (const char* line : {"Accept:application/json", "Content-Type:application/json", "charset:utf-8"}) {
        curl_slist* grown = curl_slist_append(raw, line);
        if (!grown) {
            curl_slist_free_all(raw);
            return CURLE_OUT_OF_MEMORY;
        }
        raw = grown;
    }
    HeaderList headers(raw);
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    ApplyTimeouts(handle.get(), timeouts_);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &HttpTool::write_callback);
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.c_str());
    return curl_easy_perform(handle.get());
}

std::size_t HttpTool::write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t bytes = size * count;
    try {
        static_cast<HttpTool*>(user)->response_.append(data, bytes);
    } catch (...) {
        return 0;  // out of memory: no exception may cross libcurl; this ends the transfer
    }
    return bytes;
}

int HttpTool::GetOnce(const std::string& url, long connect_timeout_ms, long total_timeout_ms) {
    HttpTimeouts limits;
    limits.connect_ms = connect_timeout_ms;
    limits.total_ms = total_timeout_ms;
    HttpTool http(limits);
    return http.Get(url, std::string());
}
