// The hook for an auxiliary controller.
#pragma once

#include <cstdint>
#include <string>

// An auxiliary controller sees every device report and every DI/AI batch
// before the controller handles them, and takes the RPC actions addressed
// to data id 0. The process-wide pointer g3rdController (app/settings.h)
// holds the installed one; start-up installs none.
//
// No data and no virtual destructor: the three operations keep their slots
// in this order.
class TAV3rdController {
public:
    // kind 2: a device report (data id and tag of the report); kind 0: a
    // DI/AI batch (data id 0, tag 0). A result of 0 swallows the report.
    virtual int SendDeviceData(uint32_t data_id, int kind, int tag, const unsigned char* data,
                               int length) = 0;
    // An RPC action for data id 0; the result is the RPC result.
    virtual int HandleAction(int64_t data_id, int action, const std::string& parameter) = 0;
    // Starts the controller's own work.
    virtual void start() = 0;

protected:
    ~TAV3rdController() = default;
};
