/*
 * Builds the engine's texts by concatenation and snprintf: in-memory alert keys, signal ids
 * suffixed with the index, and raise subjects carrying the threshold and the current value.
 */
#include "core/threshold_format.h"

#include <cstdio>

std::string ThresholdAlertKey(uint32_t data_id, const std::string& var, const std::string& state_name, int index) {
    std::string key;
    key.reserve(24 + var.size() + state_name.size());
    key += "alertmap_";
    key += std::to_string(data_id);
    key += '_';
    key += var;
    key += '_';
    key += state_name;
    key += '_';
    key += std::to_string(index);
    return key;
}

std::string FormatSignalId(const std::string& signal_id, int index) {
    if (IsCompleteSignalId(signal_id)) return signal_id;
    char suffix[16];
    // Index 1234 gives "234"; 16 bytes hold the sign and three digits.
    std::snprintf(suffix, sizeof suffix, "%03d", index % 1000);
    return signal_id + suffix;
}

std::string ThresholdSubject(const std::string& prefix, const ThresholdRule& rule, const std::string& model,
                             float value) {
    std::string subject = prefix + rule.msg;
    if (model == "water" || model == "smoke") return subject;
    // Even the largest float prints in about 42 characters with two decimals, so both numbers fit.
    char numbers[192];
    std::snprintf(numbers, sizeof numbers, " 阈值:%.2f 当前值:%.2f", static_cast<double>(rule.value),
                  static_cast<double>(value));
    return subject + numbers;
}
