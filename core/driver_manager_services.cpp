// DriverManager: the controller services devices call besides their port
// operations: threshold checks, alerts, the cache and posted work.
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/driver_manager.h"
#include "core/driver_manager_log.h"
#include "store/cache_helper.h"

using tav::driver::PrintError;
using tav::driver::Text;

int DriverManager::CheckThreshold(uint32_t data_id, const std::string& var_name, int index,
                                  float value) {
    const DeviceRow row = Row(data_id);
    if (!row) return 0;
    return thresholds_->CheckThreshold(data_id, row->model, var_name, "", index, value);
}

int DriverManager::AddAlert(uint32_t, int, const std::string&, const std::string&,
                            const std::string&, uint16_t) {
    return 0;  // nothing stored yet
}

bool DriverManager::RestoreAlert(uint32_t, int, const std::string&, uint16_t) { return false; }

bool DriverManager::HasAlert(uint32_t, int, const std::string&, uint16_t) { return false; }

bool DriverManager::SaveCache(const std::string& key, const char* bytes, uint32_t length,
                              uint32_t lifetime_seconds) {
    return cache().SetCacheValue(key, bytes, length, lifetime_seconds);
}

bool DriverManager::SaveCache(const std::string& key, const std::string& value) {
    return cache().SetCacheValue(key, value.data(), value.size(), 60);
}

bool DriverManager::GetCacheValue(const std::string& key, std::string& value) {
    return cache().GetCacheValue(key, value);
}

void DriverManager::Post(std::function<void()> work) {
    if (!work) return;
    // Device work must not end a pool thread by throwing.
    boost::asio::post(work_io_context_, [work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            PrintError(Text("DriverManager: posted work threw: ", e.what(), "\n"));
        } catch (...) {
            PrintError("DriverManager: posted work threw an unknown exception\n");
        }
    });
}
