/*
 * Reads one memcached answer as its bytes arrive: parse copies value bytes straight into value_
 * while in Data, and otherwise gathers a line through takeLine, which keeps a partial line in
 * line_ across calls, then acts on it by state_. A set goes from Header to Over on STORED; a get
 * goes there on END, or through Data, DataEnd and End when a value comes. Any failure_ set by
 * takeLine or onHeader ends the answer through fail, and once Over, parse uses nothing more.
 */
#include "store/memcached_reply.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "store/cache_helper_keys.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// What a status line other than the one expected says.
MemcachedReply::Failure Refusal(const std::string& line) {
    using Failure = MemcachedReply::Failure;
    // The two specific SERVER_ERROR texts are tested before the bare prefix, which would match
    // them too.
    if (line == "NOT_STORED") return Failure::NotStored;
    if (line == "ERROR") return Failure::Error;
    if (StartsWith(line, "SERVER_ERROR object too large")) return Failure::TooBig;
    if (StartsWith(line, "SERVER_ERROR out of memory")) return Failure::OutOfMemory;
    if (StartsWith(line, "SERVER_ERROR")) return Failure::ServerError;
    if (StartsWith(line, "CLIENT_ERROR")) return Failure::ClientError;
    return Failure::Protocol;
}

// Decimal digits only (no sign, no blank), at most `max`.
bool ReadNumber(const std::string& text, unsigned long long max, unsigned long long& out) {
    // Twenty digits bound the range, and the check before each step keeps n * 10 + digit from
    // wrapping: with n = 1844674407370955161 and digit 6 the bound is 1844674407370955160, so the
    // text is refused.
    if (text.empty() || text.size() > 20) return false;
    unsigned long long n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<unsigned>(c - '0');
        if (n > (std::numeric_limits<unsigned long long>::max() - digit) / 10) return false;
        n = n * 10 + digit;
    }
    if (n > max) return false;
    out = n;
    return true;
}

}  // namespace

MemcachedReply::MemcachedReply(Kind kind, std::string key) : kind_(kind), key_(std::move(key)) {}

// Emptying the value and found_ means a failed answer never shows part of a value, and Over makes
// every later parse return Failed with nothing used.
std::pair<std::size_t, MemcachedReply::Result> MemcachedReply::fail(std::size_t used, Failure failure) {
    failure_ = failure;
    state_ = Over;
    value_ = std::string();
    found_ = false;
    return {used, Failed};
}

bool MemcachedReply::takeLine(const char* data, std::size_t size, std::size_t& used) {
    const void* lf = std::memchr(data, '\n', size);
    const std::size_t part = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) : size;
    // The line's CR counts against nothing: up to kLongestLine + 1 bytes.
    if (line_.size() + part > kLongestLine + 1) {
        // With 500 bytes held and 20 more arriving without an LF, 520 > 513, so used is 14: the 13
        // that fit and the first one too many.
        used = kLongestLine + 1 - line_.size() + 1;  // up to the first byte too many
        failure_ = Failure::Protocol;
        return false;
    }
    line_.append(data, part);
    if (lf == nullptr) {
        used = size;
        return false;
    }
    used = part + 1;
    // An empty line_ here means the LF ended a line with nothing before it, so no CR either.
    if (line_.empty() || line_.back() != '\r') {  // a bare LF
        failure_ = Failure::Protocol;
        return false;
    }
    line_.pop_back();
    return true;
}

void MemcachedReply::onHeader() {
    if (kind_ == Kind::Set) {
        if (line_ == "STORED") {
            state_ = Over;
        } else {
            failure_ = Refusal(line_);
        }
        return;
    }
    if (line_ == "END") {
        state_ = Over;  // nothing stored under the key
        return;
    }
    // "VALUE <key> <flags> <bytes>", single blanks, this key only.
    const std::string prefix = "VALUE " + key_ + " ";
    // A VALUE line for another key fails here, through Refusal, as Protocol.
    if (line_.compare(0, prefix.size(), prefix) != 0) {
        failure_ = Refusal(line_);
        return;
    }
    // The length field runs to the line's end, so a trailing blank or an extra field makes
    // ReadNumber fail.
    const auto blank = line_.find(' ', prefix.size());
    unsigned long long flags = 0, length = 0;
    if (blank == std::string::npos ||
        !ReadNumber(line_.substr(prefix.size(), blank - prefix.size()), 0xFFFFFFFFull, flags) ||
        !ReadNumber(line_.substr(blank + 1), std::numeric_limits<unsigned long long>::max(), length)) {
        failure_ = Failure::Protocol;
    } else if (length > cache_keys::kLargestValue) {
        failure_ = Failure::TooBig;  // refused on its header: nothing reserved, nothing read
    } else {
        length_ = static_cast<std::size_t>(length);
        // An empty value goes straight to its closing CRLF.
        state_ = length_ == 0 ? DataEnd : Data;
    }
}

std::pair<std::size_t, MemcachedReply::Result> MemcachedReply::parse(const char* data, std::size_t size) {
    if (state_ == Over) return {0, failure_ == Failure::None ? Complete : Failed};
    std::size_t i = 0;
    while (i < size) {
        if (state_ == Data) {
            // Only the announced length is taken; bytes past it are read as the closing line,
            // where anything but a bare CRLF fails.
            const std::size_t take = std::min(length_ - value_.size(), size - i);
            // Room as the bytes come, doubled at most and never beyond the
            // announced length: a promise never kept reserves nothing.
            if (value_.capacity() < value_.size() + take)
                value_.reserve(std::min(length_, std::max(2 * value_.capacity(), value_.size() + take)));
            value_.append(data + i, take);
            i += take;
            if (value_.size() == length_) state_ = DataEnd;
            continue;
        }
        std::size_t used = 0;
        const bool whole = takeLine(data + i, size - i, used);
        i += used;
        if (failure_ != Failure::None) return fail(i, failure_);
        // Every remaining byte went into line_; the next call continues that line.
        if (!whole) break;
        switch (state_) {
            case Header:
                onHeader();
                break;
            case DataEnd:  // the CRLF that ends the data
                if (!line_.empty()) failure_ = Failure::Protocol;
                state_ = End;
                break;
            case End:
                if (line_ == "END") {
                    found_ = true;
                    state_ = Over;
                } else {
                    failure_ = Failure::Protocol;
                }
                break;
            case Data:
            case Over:
                break;
        }
        line_.clear();
        if (failure_ != Failure::None) return fail(i, failure_);
        // i stops at the LF of END, so the caller can tell bytes that follow the answer.
        if (state_ == Over) return {i, Complete};
    }
    return {size, Incomplete};
}
