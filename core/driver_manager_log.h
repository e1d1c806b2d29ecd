// Output of the driver manager. Many threads print at once (every port's
// receive path, the strand, the work pool), so each message is written with
// one stdio call and never interleaves with another thread's text.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

namespace tav::driver {

// Writes `text` as is (the caller adds the line end where the message has one).
inline void Print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

inline void PrintError(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Joins the arguments with operator<<: Text("data_id:", id, "Port:", port).
template <class... Args>
std::string Text(const Args&... args) {
    std::ostringstream out;
    (out << ... << args);
    return out.str();
}

}  // namespace tav::driver
