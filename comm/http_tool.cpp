#include "comm/http_tool.h"

#include <dlfcn.h>

#include <iostream>
#include <memory>
#include <mutex>

#include <boost/thread/lock_guard.hpp>
#include <curl/curl.h>

namespace {

// libcurl and the many libraries only it needs (Kerberos, LDAP, SSH,
// HTTP/2, GnuTLS...) cost some megabytes of resident memory from the moment
// they are mapped, and most units never send a notice. So the daemon maps
// libcurl on the first transfer, not at start-up, and calls it through
// this table; the transfers themselves are libcurl's as before.
struct CurlApi {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

template <class F>
bool Resolve(void* library, const char* name, F& into) {
    into = reinterpret_cast<F>(::dlsym(library, name));
    return into != nullptr;
}

// The table with libcurl initialised, made once whichever thread asks
// first (which also keeps two first transfers from initialising libcurl at
// the same time); null, said once, when libcurl cannot be loaded.
const CurlApi* Curl() {
    static const CurlApi* const api = []() -> const CurlApi* {
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        static CurlApi table;
        if (library == nullptr || !Resolve(library, "curl_global_init", table.global_init) ||
            !Resolve(library, "curl_easy_init", table.easy_init) ||
            !Resolve(library, "curl_easy_setopt", table.easy_setopt) ||
            !Resolve(library, "curl_easy_perform", table.easy_perform) ||
            !Resolve(library, "curl_easy_cleanup", table.easy_cleanup) ||
            !Resolve(library, "curl_slist_append", table.slist_append) ||
            !Resolve(library, "curl_slist_free_all", table.slist_free_all)) {
            const char* reason = ::dlerror();
            std::cout << "HttpTool: libcurl cannot be loaded: " << (reason ? reason : "libcurl.so.4 incomplete")
                      << std::endl;
            return nullptr;
        }
        table.global_init(CURL_GLOBAL_DEFAULT);
        return &table;
    }();
    return api;
}

struct EasyCleanup {
    void operator()(CURL* handle) const { Curl()->easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct HeaderListFree {
    void operator()(curl_slist* list) const { Curl()->slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// A whole transfer of Get and post_json may take up to 2000 s.
constexpr long kTransferLimitMs = 2000L * 1000L;

// Takes every byte and keeps none: the body of a notice's reply.
std::size_t DiscardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void ApplyTimeouts(const CurlApi& curl, CURL* handle, long connect_ms, long total_ms) {
    if (total_ms > 0) curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, total_ms);
    if (connect_ms > 0) curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
}

}  // namespace

HttpTool::HttpTool() = default;

HttpTool::~HttpTool() = default;

void HttpTool::GlobalInit() { Curl(); }

int HttpTool::Get(const std::string& url, std::string query) {
    return Fetch(url + query, 0, kTransferLimitMs, true);
}

int HttpTool::Fetch(const std::string& target, long connect_timeout_ms, long total_timeout_ms,
                    bool keep_body) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    response_.clear();
    const CurlApi* curl = Curl();
    if (curl == nullptr) return CURLE_FAILED_INIT;
    EasyHandle handle(curl->easy_init());
    if (!handle) return CURLE_FAILED_INIT;
    curl->easy_setopt(handle.get(), CURLOPT_URL, target.c_str());
    // Time-outs without signals: transfers run on worker threads.
    curl->easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    ApplyTimeouts(*curl, handle.get(), connect_timeout_ms, total_timeout_ms);
    curl->easy_setopt(handle.get(), CURLOPT_NOPROGRESS, 1L);
    if (keep_body) {
        curl->easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &HttpTool::write_callback);
        curl->easy_setopt(handle.get(), CURLOPT_WRITEDATA, this);
    } else {
        curl->easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &DiscardBody);
    }
    return curl->easy_perform(handle.get());
}

int HttpTool::post_json(const std::string& url, const std::string& body) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    response_.clear();
    const CurlApi* curl = Curl();
    if (curl == nullptr) return CURLE_FAILED_INIT;
    EasyHandle handle(curl->easy_init());
    if (!handle) return CURLE_FAILED_INIT;
    // The list must outlive the transfer and is freed with it.
    curl_slist* raw = nullptr;
    for (const char* line : {"Accept:application/json", "Content-Type:application/json", "charset:utf-8"}) {
        curl_slist* grown = curl->slist_append(raw, line);
        if (!grown) {
            curl->slist_free_all(raw);
            return CURLE_OUT_OF_MEMORY;
        }
        raw = grown;
    }
    HeaderList headers(raw);
    curl->easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl->easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    ApplyTimeouts(*curl, handle.get(), 0, kTransferLimitMs);
    curl->easy_setopt(handle.get(), CURLOPT_WRITEDATA, this);
    curl->easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    curl->easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &HttpTool::write_callback);
    curl->easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.c_str());
    return curl->easy_perform(handle.get());
}

std::size_t HttpTool::write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t bytes = size * count;
    std::string& response = static_cast<HttpTool*>(user)->response_;
    // Refusing bytes (a count other than the one offered) ends the transfer.
    if (bytes > kMaxResponseBytes - response.size()) return 0;
    try {
        response.append(data, bytes);
    } catch (...) {
        return 0;  // out of memory: no exception may cross libcurl; this ends the transfer
    }
    return bytes;
}

int HttpTool::GetOnce(const std::string& url, long connect_timeout_ms, long total_timeout_ms) {
    HttpTool http;
    return http.Fetch(url, connect_timeout_ms, total_timeout_ms, false);
}
