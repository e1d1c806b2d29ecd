// A controller that records every call it receives as one line of text, so
// a test can compare what a device asked for with what it expected.
// Answers are set per test through the public members.
//
// Line format: the operation's name, then its arguments separated by single
// blanks; byte buffers as lower-case hex without blanks, rule batches as
// "[var_name|subject|value|index]" per rule.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device_api/tav_controller.h"

namespace tavtest {

// Two lower-case digits per byte, e.g. bytes {0x0A, 0xFF} give "0aff", and a zero length gives an
// empty string; `two` has room for the two digits plus the terminator snprintf writes.
inline std::string HexOf(const void* bytes, std::size_t length) {
    std::string out;
    const auto* p = static_cast<const unsigned char*>(bytes);
    char two[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

// Each override turns its name and arguments into one line through Record and then returns a
// scripted member or a fixed answer; calls_, posted_ and the cache accesses inside SaveCache and
// GetCacheValue share one mutex, so a device may call from several threads.
class RecordingController : public TAVController {
public:
    // Scripted answers.
    int result = 1;
    // What ReadDi returns; ai_value and sp_value likewise feed ReadAi and Get_SP_Value.
    bool di_value = true;
    float ai_value = 2.5f;
    float sp_value = 42.0f;
    // False: posted work is kept (TakePostedWork) instead of run at once.
    bool run_posted_work = true;
    // Written by SaveCache and read by GetCacheValue under the mutex; a test that seeds or
    // inspects it directly does so without that lock.
    std::map<std::string, std::string> cache;

    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Gives an empty string when nothing has been recorded yet.
    std::string LastCall() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.empty() ? std::string() : calls_.back();
    }
    void ClearCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

    int CheckThreshold(uint32_t id, const std::string& var, int index, float value) override {
        Record("CheckThreshold", id, var, index, value);
        return result;
    }
    int DoBatchCheckThreshold(uint32_t id, const std::vector<rule_value>& batch) override {
        std::string rules;
        for (const auto& r : batch) {
            std::ostringstream s;
            // One bracketed group per rule, in batch order; an empty batch still records the id
            // followed by a blank, e.g. "DoBatchCheckThreshold 7 ".
            s << "[" << r.var_name << "|" << r.subject << "|" << r.value << "|" << r.index << "]";
            rules += s.str();
        }
        Record("DoBatchCheckThreshold", id, rules);
        return result;
    }
    int AddAlert(uint32_t id, int level, const std::string& name, const std::string& signal,
                 const std::string& subject, uint16_t index) override {
        Record("AddAlert", id, level, name, signal, subject, index);
        return result;
    }
    // Returns true whatever `result` holds, just as HasAlert always returns false.
    bool RestoreAlert(uint32_t id, int level, const std::string& signal, uint16_t index) override {
        Record("RestoreAlert", id, level, signal, index);
        return true;
    }
    bool HasAlert(uint32_t id, int level, const std::string& signal, uint16_t index) override {
        Record("HasAlert", id, level, signal, index);
        return false;
    }
    int OpenPort(uint32_t id, int bit_rate, int char_size, int stop_bits) override {
        Record("OpenPort", id, bit_rate, char_size, stop_bits);
        return result;
    }
    int ClosePort(uint32_t id) override {
        Record("ClosePort", id);
        return result;
    }
    int DelayData(uint32_t id, int count) override {
        Record("DelayData", id, count);
        return result;
    }
    int SendParityData(uint32_t id, const unsigned char* bytes, uint32_t length,
                       EnumParity parity) override {
        // The parity is streamed as its numeric enum value, not a name.
        Record("SendParityData", id, HexOf(bytes, length), static_cast<int>(parity));
        return result;
    }
    // A char is streamed as a character, not as a number: value '1' records "1", while value 1
    // records the byte 0x01.
    int SendDoData(int index, char value) override {
        Record("SendDoData", index, value);
        return result;
    }
    bool ReadDi(int index) override {
        Record("ReadDi", index);
        return di_value;
    }
    float ReadAi(int index) override {
        Record("ReadAi", index);
        return ai_value;
    }
    float Get_SP_Value(uint32_t id, const std::string& var) override {
        Record("Get_SP_Value", id, var);
        return sp_value;
    }
    int SendDeviceData(uint32_t id, int tag, const unsigned char* bytes,
                       uint32_t length) override {
        Record("SendDeviceData", id, tag, HexOf(bytes, length));
        return result;
    }
    bool SaveCache(const std::string& key, const char* bytes, uint32_t length,
                   uint32_t lifetime) override {
        Record("SaveCache", key, HexOf(bytes, length), lifetime);
        std::lock_guard<std::mutex> lock(mutex_);
        // assign keeps embedded zero bytes and overwrites an earlier value for the same key; the
        // lifetime is only recorded.
        cache[key].assign(bytes, length);
        return true;
    }
    bool GetCacheValue(const std::string& key, std::string& value) override {
        Record("GetCacheValue", key);
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = cache.find(key);
        // A missing key leaves `value` untouched.
        if (it == cache.end()) return false;
        value = it->second;
        return true;
    }
    // Empty work is still recorded as "Post" and then dropped. When run_posted_work is true the
    // work runs on the calling thread before Post returns, with no lock held, so it may call the
    // controller again.
    void Post(std::function<void()> work) override {
        Record("Post");
        if (!work) return;
        if (run_posted_work) return work();
        std::lock_guard<std::mutex> lock(mutex_);
        posted_.push_back(std::move(work));
    }
    // The work kept since the last call, oldest first.
    std::vector<std::function<void()>> TakePostedWork() {
        std::lock_guard<std::mutex> lock(mutex_);
        // exchange leaves posted_ empty, so each kept item is handed out once.
        return std::exchange(posted_, {});
    }

private:
    std::vector<std::function<void()>> posted_;
    template <class... Args>
    void Record(const std::string& name, const Args&... args) {
        std::ostringstream line;
        line << name;
        ((line << ' ' << args), ...);
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(line.str());
    }

    // mutable so that the const Calls and LastCall can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace tavtest
