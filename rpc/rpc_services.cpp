#include "rpc/rpc_services.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "settings/platform_paths.h"
#include "settings/settings.h"
#include "core/driver_manager.h"
#include "core/threshold_controller.h"
#include "store/cache_helper.h"
#include "store/database_helper.h"

namespace tav::rpc {

namespace {

int DaemonDeviceControl(uint32_t data_id, int action, const void* in, int in_len, void* out,
                        int out_len, int& used) {
    // Calls may come before start-up has made the driver manager.
    const std::shared_ptr<DriverManager> manager = std::atomic_load(&gDriverManager);
    if (!manager) return kNothingServes;
    return manager->DeviceIoControl(data_id, action, in, in_len, out, out_len, used);
}

// Leaves at once: the pool threads keep working, and static destructors
// running under them could crash the exit that was asked for.
void DaemonExit() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

void DaemonReboot() {
    const std::string command = tav::SystemPath("/sbin/reboot");
    const int status = std::system(command.c_str());
    (void)status;  // the unit is going down; nothing to tell the caller
}

}  // namespace

void PublishDriverManager(std::shared_ptr<DriverManager> manager) {
    std::atomic_store(&gDriverManager, std::move(manager));
}

RpcServices RpcServices::Daemon() {
    RpcServices s;
    return s.OrDaemon();
}

RpcServices& RpcServices::OrDaemon() {
    if (!device_control) device_control = DaemonDeviceControl;
    if (!board) board = [] { return gHAL; };
    if (!aux_controller) aux_controller = [] { return g3rdController; };
    if (!database) database = [] { return &DatabaseHelper::Instance(); };
    if (!cache) cache = [] { return &CacheHelper::Instance(); };
    if (!thresholds) thresholds = [] { return &ThresholdController::Instance(); };
    if (!exit_process) exit_process = DaemonExit;
    if (!reboot) reboot = DaemonReboot;
    return *this;
}

}  // namespace tav::rpc
