// The modem link's view of the driver manager.
#pragma once

#include "comm/cdma_session.h"

class DriverManager;

class DriverManagerModemHost : public ModemHost {
public:
    explicit DriverManagerModemHost(DriverManager& manager) : manager_(manager) {}
    void StartRefreshTimer() override;

private:
    DriverManager& manager_;
};
