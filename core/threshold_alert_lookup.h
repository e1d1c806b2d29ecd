// What an alert target may offer the threshold engine beside the plug-in
// interface: an open-alert look-up that tells "none open" from "the store
// did not answer". TAVController::HasAlert answers false for both, and its
// slot in the plug-ins' table cannot change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class OpenAlertLookup {
public:
    // Whether an open alert with this data id, level, signal id and index
    // (modulo 1000) is stored; none when the store could not tell.
    virtual std::optional<bool> FindOpenAlert(std::uint32_t data_id, int level, const std::string& signal_id,
                                              std::uint16_t index) = 0;

protected:
    OpenAlertLookup() = default;
    ~OpenAlertLookup() = default;
    OpenAlertLookup(const OpenAlertLookup&) = default;
    OpenAlertLookup& operator=(const OpenAlertLookup&) = default;
};
