/*
 * Passes the modem link's request to start refreshing on to the driver manager.
 */
#include "core/driver_manager_modem_host.h"

#include "core/driver_manager.h"

// The manager starts its timer only once; later calls return at once.
void DriverManagerModemHost::StartRefreshTimer() { manager_.StartRefreshTimer(); }
