// DriverManager: the controller services devices call besides their port
// operations: threshold checks and settings, alerts, history, the cache,
// device reports and posted work.
#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "settings/settings.h"
#include "comm/connection_manager.h"
#include "comm/frame.h"
#include "core/driver_manager.h"
#include "core/driver_manager_log.h"
#include "core/tav_3rd_controller.h"
#include "store/cache_helper.h"
#include "store/cache_helper_keys.h"
#include "store/database_helper.h"

using tav::driver::Print;
using tav::driver::PrintError;
using tav::driver::Text;

namespace {

// Low 8 bits of the or'ed batch results.
constexpr int kBatchResultMask = 0xFF;

}  // namespace

ConnectionManager* DriverManager::connection() const {
    return options_.connection != nullptr ? options_.connection : link_.load();
}

// ---- thresholds ----

int DriverManager::CheckThreshold(uint32_t data_id, const std::string& var_name, int index,
                                  float value) {
    const DeviceRow row = Row(data_id);
    if (!row) return 0;
    return thresholds_->CheckThreshold(data_id, row->model, var_name, "", index, value);
}

int DriverManager::DoBatchCheckThreshold(uint32_t data_id, const std::vector<rule_value>& batch) {
    if (log_driver) {
        Print(Text("DriverManager::DoBatchCheckThreshold data_id:", data_id, " size:", batch.size(),
                   "\n"));
    }
    const DeviceRow row = Row(data_id);
    if (!row) return 0;
    if (log_driver) Print(Text("DriverManager::DoBatchCheckThreshold in data_id:", data_id, "\n"));
    int combined = 0;
    for (const rule_value& rule : batch) {
        if (log_driver) {
            Print(Text("in DriverManager::DoBatchCheckThreshold data_id:", data_id, " ",
                       rule.is_bool ? 1 : 0, " ", rule.signal_id, " value:", rule.value, "\n"));
        }
        int result = 0;
        if (rule.is_bool) {
            // A state's value is whole: the fraction is dropped.
            result = thresholds_->CheckThresholdBool(data_id, "", rule.level, rule.var_name,
                                                     rule.signal_id, rule.signal_name, rule.subject,
                                                     static_cast<int>(rule.value), rule.index);
        } else {
            result = thresholds_->CheckThreshold(data_id, row->model, rule.var_name, rule.subject,
                                                 rule.index, rule.value);
        }
        combined = (combined | result) & kBatchResultMask;
    }
    if (log_driver) Print(Text("DriverManager::DoBatchCheckThreshold out data_id:", data_id, "\n"));
    return combined;
}

void DriverManager::SetThreshold(uint32_t data_id, const std::string& var_name,
                                 const std::string& type, int level, const std::string& signal_id,
                                 const std::string& msg, float value) {
    thresholds_->SetThreshold(data_id, var_name, type, level, signal_id, msg, value);
}

void DriverManager::SetAlertDelay(uint32_t data_id, const std::string& signal_id, float seconds) {
    thresholds_->SetAlertDelay(data_id, signal_id, seconds);
}

void DriverManager::SetRestoreDelay(uint32_t data_id, const std::string& signal_id,
                                    float seconds) {
    thresholds_->SetRestoreDelay(data_id, signal_id, seconds);
}

float DriverManager::Get_SP_Value(uint32_t data_id, const std::string& var_name) {
    return thresholds_->GetValue(data_id, var_name);
}

// ---- alerts ----

uint32_t DriverManager::AlertOwner(uint32_t data_id) const {
    if (env_mode == 0) return data_id;
    std::lock_guard<std::mutex> lock(poll_mutex_);
    // The room's environment sensors report as one virtual device.
    const bool env_model =
        std::find(env_model_ids_.begin(), env_model_ids_.end(), data_id) != env_model_ids_.end();
    return env_model ? venv_data_id_ : data_id;
}

int DriverManager::AddAlert(uint32_t data_id, int level, const std::string& signal_name,
                            const std::string& signal_id, const std::string& subject,
                            uint16_t index) {
    return database().AddAlert(AlertOwner(data_id), level, signal_name, signal_id, subject, index);
}

bool DriverManager::RestoreAlert(uint32_t data_id, int level, const std::string& signal_id,
                                 uint16_t index) {
    return database().RestoreAlert(AlertOwner(data_id), level, signal_id, index);
}

bool DriverManager::HasAlert(uint32_t data_id, int level, const std::string& signal_id,
                             uint16_t index) {
    return database().HasAlert(AlertOwner(data_id), level, signal_id, index);
}

std::optional<bool> DriverManager::FindOpenAlert(uint32_t data_id, int level,
                                                 const std::string& signal_id, uint16_t index) {
    return database().FindOpenAlert(AlertOwner(data_id), level, signal_id, index);
}

// ---- history ----

int DriverManager::SaveHistory(uint32_t data_id, int, const unsigned char* bytes,
                               uint32_t length) {
    if (save_history == 0) return 0;
    if (length > kOriginalDataSize || (bytes == nullptr && length != 0)) {
        // The row keeps no length: cutting the data would store a record
        // that looks whole but is not.
        PrintError(Text("DriverManager::SaveHistory data_id:", data_id, " length:", length,
                        " does not fit the ", kOriginalDataSize, "-byte history field, not stored\n"));
        return 0;
    }
    // 32 KiB: on the heap, and zero after the data.
    auto record = std::make_unique<device_history>();
    record->data_id = data_id;
    if (length != 0) std::memcpy(record->original_data, bytes, length);
    record->added_datetime = boost::posix_time::microsec_clock::local_time();
    return database().SaveObject(*record) != 0 ? 1 : 0;
}

// ---- cache ----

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

// ---- device reports ----

int DriverManager::SendDeviceData(uint32_t data_id, int tag, const unsigned char* bytes,
                                  uint32_t length) {
    if (bytes == nullptr) length = 0;
    {
        // A report proves the device alive.
        std::lock_guard<std::mutex> lock(poll_mutex_);
        turn_state_.Alive(data_id, Clock::now());
    }
    // An installed auxiliary controller sees the report first and may
    // swallow it.
    if (TAV3rdController* third = g3rdController) {
        const int offered = static_cast<int>(std::min<uint32_t>(length, INT_MAX));
        if (third->SendDeviceData(data_id, 2, tag, bytes, offered) == 0) return 0;
    }
    // The bytes stay in the cache until the next report.
    cache().SetCacheValue(cache_keys::DeviceReport(data_id), reinterpret_cast<const char*>(bytes), length,
                          cache_keys::kDeviceReportLifetime);
    const FrameBytes frame = BuildDeviceDataFrame(bytes, length);
    {
        std::lock_guard<std::mutex> lock(poll_mutex_);
        last_report_[data_id] = Clock::now();
    }
    // Sent whether or not it was cached; an offline link drops it.
    if (ConnectionManager* link = connection())
        link->SendData(frame.data(), static_cast<uint32_t>(frame.size()));
    return 1;
}

// ---- posted work ----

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
