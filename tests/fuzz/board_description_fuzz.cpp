// A board description file as start-up reads it (the same reader, comments
// kept), handed to the plain board and to the pelk board, whose DI entries
// carry modes. Nothing may throw; every path taken is the text of a scalar.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <json/reader.h>

#include "hal/fsu_base_hal.h"
#include "hal/pelk_hal.h"

namespace {

void Check(const FsuBaseHAL& board) {
    for (const auto* paths : {&board.DIPaths(), &board.DOPaths(), &board.AIPaths(), &board.SPPaths(),
                              &board.SPIPaths(), &board.CANPaths(), &board.I2CPaths()})
        for (const auto& entry : *paths) (void)entry.second.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    Json::Value root;
    try {
        Json::Reader reader;
        if (!reader.parse(text, root, true)) return 0;
    } catch (const std::exception&) {
        return 0;  // nesting past the reader's limit: start-up reports the file unreadable
    }
    FsuBaseHAL plain;
    const int plain_result = plain.ParseConfig(root);
    if ((plain_result == 0) != root.isObject()) std::abort();
    Check(plain);
    PelkHAL pelk(std::vector<key_t>{});  // no shared memory
    if (pelk.ParseConfig(root) != plain_result) std::abort();
    Check(pelk);
    if (pelk.DIPaths() != plain.DIPaths() || pelk.SPPaths() != plain.SPPaths()) std::abort();
    return 0;
}
