/*
 * Implements the board whose channels are text files. Each sampling pass reads every path in a map
 * through ReadSysFile, turns the text into a number and stores it in the matching cache under
 * cache_mutex_; the getters and ToJson read those caches. Sample runs SampleDI, which runs
 * SampleDO, and then SampleAI, all through virtual calls so a variant's overrides take their
 * place. Outputs are written through SPGpio and are not read back here.
 */
#include "hal/fsu_base_hal.h"

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <limits>
#include <unistd.h>

#include <json/writer.h>

#include "settings/settings.h"
#include "hal/host_path.h"
#include "hal/sp_gpio.h"

namespace {

// Longer files are read only up to this many bytes.
constexpr std::size_t kSysFileMax = 4096;

std::int8_t LowByte(std::int16_t value) {
    // Readers get only the low byte of a cached number: a DO value of 300 (0x12C) is returned as
    // 44.
    return static_cast<std::int8_t>(static_cast<std::uint8_t>(value & 0xFF));
}

}  // namespace

FsuBaseHAL::FsuBaseHAL() : board_name_("unicom_su") {}

FsuBaseHAL::~FsuBaseHAL() = default;

std::string FsuBaseHAL::ReadSysFile(const char* path) {
    const int fd = ::open(tav::HostPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::cout << "读取 " << path << " 失败！" << std::endl;
        // SampleDI reads this "-1" as '1', SampleDO caches -1 and SampleAI caches -1.0.
        return "-1";
    }
    ::lseek(fd, 0, SEEK_SET);
    char buffer[kSysFileMax];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    // An empty file or a failed read gives "", which every sampler reads as 0.
    if (n <= 0) return std::string();
    // The text ends at the byte count or at the first NUL, whichever comes
    // first; a full buffer has no terminator to rely on.
    std::size_t length = 0;
    while (length < static_cast<std::size_t>(n) && buffer[length] != '\0') ++length;
    return std::string(buffer, length);
}

std::string FsuBaseHAL::GetSPDevName(int index) {
    const auto it = sp_paths_.find(index);
    return it == sp_paths_.end() ? std::string() : it->second;
}

void FsuBaseHAL::StoreDI(int index, std::int16_t value) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    di_cache_[index] = value;
}

void FsuBaseHAL::StoreDO(int index, std::int16_t value) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    do_cache_[index] = value;
}

void FsuBaseHAL::StoreAI(int index, float value) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    ai_cache_[index] = value;
}

std::int8_t FsuBaseHAL::GetDI(int index) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    const auto it = di_cache_.find(index);
    return it == di_cache_.end() ? std::int8_t{-1} : LowByte(it->second);
}

std::int8_t FsuBaseHAL::GetDO(int index) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    const auto it = do_cache_.find(index);
    return it == do_cache_.end() ? std::int8_t{-1} : LowByte(it->second);
}

float FsuBaseHAL::GetAI(int index) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    const auto it = ai_cache_.find(index);
    return it == ai_cache_.end() ? -1.0f : it->second;
}

int FsuBaseHAL::WriteDO(int index, char value) {
    const auto it = do_paths_.find(index);
    if (it == do_paths_.end()) return -1;
    return SPGpio::Instance().writeGpio(it->second, value);
}

int FsuBaseHAL::Sample() {
    // The results of both passes are dropped; in this class SampleDI also refreshes the DO cache.
    SampleDI();
    SampleAI();
    return 0;
}

int FsuBaseHAL::SampleDI() {
    for (const auto& [index, path] : di_paths_) {
        const std::string text = ReadSysFile(path.c_str());
        // Text that is no number counts as '0'; the "-1" of an unreadable
        // file counts as '1'.
        const std::int16_t value = std::strtol(text.c_str(), nullptr, 10) != 0 ? '1' : '0';
        // The stored value is the character code: text "1" caches 49, which GetDI returns and
        // ToJson prints as 49.
        StoreDI(index, value);
        if (log_fial) std::cout << "DI:" << index << " Value:" << value << std::endl;
    }
    SampleDO();
    return 0;
}

int FsuBaseHAL::SampleDO() {
    for (const auto& [index, path] : do_paths_) {
        const std::string text = ReadSysFile(path.c_str());
        // The long from strtol is narrowed to 16 bits; text that is no number caches 0.
        const auto value = static_cast<std::int16_t>(std::strtol(text.c_str(), nullptr, 10));
        StoreDO(index, value);
        if (log_fial) std::cout << "DO:" << index << " Value:" << value << std::endl;
    }
    return 0;
}

int FsuBaseHAL::SampleAI() {
    for (const auto& [index, path] : ai_paths_) {
        const std::string text = ReadSysFile(path.c_str());
        const double number = std::strtod(text.c_str(), nullptr);
        // "nan", "inf" or a value beyond float would poison every reader of
        // the cache (scaling, thresholds, reports): keep the previous value.
        if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<float>::max())
            continue;
        const auto value = static_cast<float>(number);
        // Example: text "3.3" caches 3.3f, while "1e39" exceeds float and leaves the old value.
        StoreAI(index, value);
        if (log_fial) std::cout << "AI:" << index << " Value:" << value << std::endl;
    }
    return 0;
}

std::string FsuBaseHAL::ToJson() {
    Json::Value di(Json::objectValue), ai(Json::objectValue), dout(Json::objectValue);
    {
        // The lock is held only while the three caches are copied into the JSON values, so a
        // sample can store again while the text is written.
        std::lock_guard<std::mutex> lock(cache_mutex_);
        // Keys become decimal text, and jsoncpp orders object members by that text, so index 10 is
        // written before index 2.
        for (const auto& [index, value] : di_cache_) di[std::to_string(index)] = Json::Int(value);
        for (const auto& [index, value] : ai_cache_)
            ai[std::to_string(index)] = static_cast<double>(value);
        for (const auto& [index, value] : do_cache_) dout[std::to_string(index)] = Json::Int(value);
    }
    Json::Value root(Json::objectValue);
    root["DI"] = di;
    root["AI"] = ai;
    root["DO"] = dout;
    Json::FastWriter writer;
    return writer.write(root);  // FastWriter ends the text with "\n"
}
