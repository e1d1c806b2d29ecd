// Standard output of the test program, captured for a while: for tests
// that check what the code under test prints.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/test_support.h"

namespace tavtest {

// Standard output, captured from construction until Stop() or the end of
// the scope, whichever comes first, so a test that returns early leaves no
// capture behind. Unlike gtest's capture the text so far can be read, and
// waited for, while capturing. Assert only once it is stopped: gtest prints
// its failure messages on standard output, and a capture swallows them.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        file_ = ::memfd_create("stdout-capture", MFD_CLOEXEC);
        saved_ = file_ >= 0 ? ::dup(STDOUT_FILENO) : -1;
        if (saved_ >= 0) ::dup2(file_, STDOUT_FILENO);
    }
    ~StdoutCapture() { Stop(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything printed since the capture began.
    std::string Text() {
        if (saved_ < 0) return text_;
        std::fflush(stdout);
        std::string text;
        char buf[4096];
        off_t at = 0;
        for (ssize_t n; (n = ::pread(file_, buf, sizeof buf, at)) > 0; at += n) text.append(buf, n);
        return text;
    }
    bool WaitFor(const std::string& part, std::chrono::milliseconds timeout) {
        return Eventually([&] { return Text().find(part) != std::string::npos; }, timeout);
    }
    // Ends the capture; the text it took.
    const std::string& Stop() {
        if (saved_ >= 0) {
            text_ = Text();
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        if (file_ >= 0) ::close(file_);
        file_ = -1;
        return text_;
    }

private:
    int file_ = -1;
    int saved_ = -1;
    std::string text_;
};

}  // namespace tavtest
