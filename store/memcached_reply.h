// MemcachedReply: the reader of one memcached text-protocol answer, fed the
// bytes as they arrive, in pieces of any size. It knows bytes, not
// sockets.
//
// It takes only the exact answers the cache expects and calls anything
// else a failure: "STORED\r\n" to a set; "END\r\n" or "VALUE <key>
// <flags> <bytes>\r\n<data>\r\nEND\r\n" for the one key asked to a get,
// fields parted by single blanks. Lines are held to kLongestLine bytes,
// a value to cache_keys::kLargestValue: a longer one is refused on its
// header, before any of it is reserved or read, and the value grows only
// as its bytes come.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

class MemcachedReply {
public:
    // The answer expected: to a set, or to a get of `key`.
    enum class Kind { Set, Get };
    enum Result { Incomplete, Complete, Failed };
    // What a failed answer was, named after libmemcached's return codes.
    enum class Failure {
        None,
        Protocol,      // not an answer of this command
        TooBig,        // a value over the bound, or the server's "object too large"
        NotStored,     // NOT_STORED
        Error,         // ERROR: the server did not know the command
        ServerError,   // SERVER_ERROR ...
        OutOfMemory,   // SERVER_ERROR out of memory ...
        ClientError,   // CLIENT_ERROR ...
    };

    // The longest answer line: "VALUE", a 250-byte key, 10 digits of flags
    // and 20 of length fit well within it.
    static constexpr std::size_t kLongestLine = 512;

    MemcachedReply(Kind kind, std::string key = std::string());

    // Feeds `size` bytes. Returns how many were used and the outcome:
    // Complete (the count ends at the answer's last byte; what follows is
    // not part of it), Incomplete (all used, the answer goes on) or Failed
    // (the count ends where the answer went wrong). After Complete or
    // Failed nothing more is read.
    std::pair<std::size_t, Result> parse(const char* data, std::size_t size);

    Failure failure() const { return failure_; }
    // For a get: whether the answer held a value, and the value.
    bool found() const { return found_; }
    std::string& value() { return value_; }

private:
    enum State { Header, Data, DataEnd, End, Over };

    // Takes bytes of a line up to its LF; false while it goes on. Sets
    // failure_ for a line too long or a bare LF.
    bool takeLine(const char* data, std::size_t size, std::size_t& used);
    void onHeader();
    std::pair<std::size_t, Result> fail(std::size_t used, Failure failure);

    Kind kind_;
    std::string key_;
    State state_ = Header;
    std::string line_;
    std::size_t length_ = 0;  // of the value announced
    std::string value_;
    bool found_ = false;
    Failure failure_ = Failure::None;
};
