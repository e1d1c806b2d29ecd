// The controller interface: every device object reaches the daemon through
// it (thresholds, alerts, its serial port, the board's channels, the cache,
// history, posted work).
//
// Plug-ins are built against this declaration, so the order of the 31
// virtual operations, their argument types and the default bodies are a
// binary contract: never reorder, insert or remove one. It is header only
// so that the device library can include it without linking the core.
//
// There is no virtual destructor on purpose (it would take a slot in the
// table): the one implementation is owned through its own type and never
// deleted through this class, which the protected destructor enforces.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_api/rule_value.h"
#include "device_api/enum_parity.h"

class TAVController {
public:
    virtual int CheckThreshold(uint32_t data_id, const std::string& var_name, int index,
                               float value) {
        return 0;
    }
    virtual int DoBatchCheckThreshold(uint32_t data_id, const std::vector<rule_value>& batch) {
        return 0;
    }
    virtual int AddAlert(uint32_t data_id, int level, const std::string& signal_name,
                         const std::string& signal_id, const std::string& subject,
                         uint16_t index) = 0;
    virtual bool RestoreAlert(uint32_t data_id, int level, const std::string& signal_id,
                              uint16_t index) = 0;
    virtual bool HasAlert(uint32_t data_id, int level, const std::string& signal_id,
                          uint16_t index) = 0;
    // The second argument is not used.
    virtual int SaveHistory(uint32_t data_id, int unused, const unsigned char* bytes,
                            uint32_t length) {
        return 0;
    }
    virtual void SetThreshold(uint32_t data_id, const std::string& var_name,
                              const std::string& type, int level, const std::string& signal_id,
                              const std::string& msg, float value) {}
    virtual void SetAlertDelay(uint32_t data_id, const std::string& signal_id, float seconds) {}
    virtual void SetRestoreDelay(uint32_t data_id, const std::string& signal_id, float seconds) {}
    virtual int OpenPort(uint32_t data_id, int bit_rate, int char_size, int stop_bits) {
        return 0;
    }
    virtual int ClosePort(uint32_t data_id) { return 0; }
    // A plain write is a write without parity.
    virtual int SendData(uint32_t data_id, const unsigned char* bytes, uint32_t length) {
        return SendParityData(data_id, bytes, length, kParityNone);
    }
    // `count` is in half milliseconds.
    virtual int DelayData(uint32_t data_id, int count) { return 0; }
    virtual int SendParityData(uint32_t data_id, const unsigned char* bytes, uint32_t length,
                               EnumParity parity) {
        return 0;
    }
    virtual void Reserved1() {}
    // Digital output number counted from 1.
    virtual int SendDoData(int index, char value) { return 0; }
    // Digital input number counted from 1.
    virtual bool ReadDi(int index) { throw std::out_of_range("数据未就绪"); }
    // Analogue input number counted from 1.
    virtual float ReadAi(int index) { throw std::out_of_range("数据未就绪"); }
    // A value of another device.
    virtual float Get_SP_Value(uint32_t data_id, const std::string& var_name) {
        throw std::out_of_range("数据未就绪");
    }
    // A device report; `tag` is only handed on to the auxiliary controller.
    virtual int SendDeviceData(uint32_t data_id, int tag, const unsigned char* bytes,
                               uint32_t length) {
        return 0;
    }
    virtual bool SaveCache(const std::string& key, const char* bytes, uint32_t length,
                           uint32_t lifetime_seconds) {
        return false;
    }
    virtual bool SaveCache(const std::string& key, const std::string& value) { return false; }
    virtual bool GetCacheValue(const std::string& key, std::string& value) { return false; }
    virtual int Reserved2() { return 0; }
    virtual void Reserved3(...) {}
    virtual void Post(std::function<void()> work) {}
    // The reserved operations keep their places in the table for plug-ins
    // built against it; nothing calls them.
    virtual int Reserved4() { return -1; }
    virtual int Reserved5() { return -1; }
    virtual int Reserved6() { return -1; }
    virtual int Reserved7() { return -1; }
    virtual int Reserved8() { return -1; }

protected:
    TAVController() = default;
    ~TAVController() = default;
    TAVController(const TAVController&) = delete;
    TAVController& operator=(const TAVController&) = delete;

private:
    // Part of the object layout plug-ins were built against; nothing reads it.
    std::map<std::string, int32_t> reserved_values_;
};
