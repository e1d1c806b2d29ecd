// A plug-in's view of HttpTool, built as a plug-in is: a shared object with
// its own declaration of the class (not our header), whose constructor,
// destructor and Get resolve from the program that loads it.
//
// The object lives on this plug-in's stack between guard words, sized by
// this declaration. Whatever the program's code writes into it must stay
// inside those bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include <boost/thread/mutex.hpp>

class HttpTool {
public:
    HttpTool();
    ~HttpTool();
    int Get(const std::string& url, std::string query);
    const std::string& Response() const { return response_; }

private:
    std::string response_;
    boost::mutex mutex_;
};

namespace {

constexpr std::uint64_t kGuard = 0xA5C3A5C3A5C3A5C3ull;
constexpr std::size_t kGuardWords = 8;

struct Frame {
    std::uint64_t before[kGuardWords];
    alignas(HttpTool) unsigned char object[sizeof(HttpTool)];
    std::uint64_t after[kGuardWords];
};

bool Intact(const Frame& f) {
    for (std::size_t i = 0; i < kGuardWords; ++i)
        if (f.before[i] != kGuard || f.after[i] != kGuard) return false;
    return true;
}

}  // namespace

// Constructs an HttpTool, GETs `url`, destroys it. Returns null when every
// guard word held and the body arrived where this plug-in reads it; else
// the step after which it went wrong. The transfer's result goes to
// `result`.
extern "C" const char* plugin_side_http_get(const char* url, int* result) {
    Frame frame;
    for (std::size_t i = 0; i < kGuardWords; ++i) frame.before[i] = frame.after[i] = kGuard;
    std::memset(frame.object, 0x5A, sizeof frame.object);
    HttpTool* http = new (frame.object) HttpTool();
    if (!Intact(frame)) return "constructor wrote past the object";
    *result = http->Get(url, std::string());
    if (!Intact(frame)) return "Get wrote past the object";
    if (http->Response() != "ok") return "the body is not in the response field";
    http->~HttpTool();
    if (!Intact(frame)) return "destructor wrote past the object";
    return nullptr;
}
