/*
 * Holds one process-wide SPDataSink behind a mutex. The getter returns a shared_ptr copy, so a
 * sink replaced meanwhile stays alive for callers still using it.
 */
#include "serial/sp_data_sink.h"

#include <mutex>

namespace tav {
namespace {
std::mutex gSinkMutex;
std::shared_ptr<SPDataSink> gSink;
}  // namespace

void SetSPDataSink(std::shared_ptr<SPDataSink> sink) {
    std::lock_guard<std::mutex> lock(gSinkMutex);
    gSink = std::move(sink);
}

std::shared_ptr<SPDataSink> GetSPDataSink() {
    std::lock_guard<std::mutex> lock(gSinkMutex);
    return gSink;
}

}  // namespace tav
