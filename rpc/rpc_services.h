// What the RPC handler reaches: the controller's device control, the board
// layer, the auxiliary controller, the database, the value cache, the
// threshold engine and the two ways out of the process. The daemon's own
// are the process-wide objects; tests put theirs in place of any of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CacheHelper;
class DatabaseHelper;
class DriverManager;
class FsuBaseHAL;
class TAV3rdController;
class ThresholdController;

namespace tav::rpc {

// DriverManager::DeviceIoControl: data id, action, input bytes, output
// area and its size, bytes written. Negative codes: -3 no such device, -5
// nothing serves it, -2 the device has no control operation.
using DeviceControl = std::function<int(uint32_t data_id, int action, const void* in, int in_len,
                                        void* out, int out_len, int& used)>;

// What device control answers while nothing can serve it yet (the driver
// manager is made after the RPC server is up).
constexpr int kNothingServes = -5;

struct RpcServices {
    DeviceControl device_control;
    std::function<FsuBaseHAL*()> board;
    std::function<TAV3rdController*()> aux_controller;
    std::function<DatabaseHelper*()> database;
    std::function<CacheHelper*()> cache;
    std::function<ThresholdController*()> thresholds;
    // Ends the process with status 0 (never returns in the daemon).
    std::function<void()> exit_process;
    // Reboots the unit; runs the reboot command and waits for it.
    std::function<void()> reboot;

    // The daemon's objects: gDriverManager (-5 while it is empty), gHAL,
    // g3rdController, the singletons, _exit and /sbin/reboot (through the
    // fixed-path seam).
    static RpcServices Daemon();
    // Fills every member left empty with the daemon's.
    RpcServices& OrDaemon();
};

// Puts the driver manager in gDriverManager, or takes it away (nullptr).
// RPC calls read it from the moment the server is up, before start-up has
// made the manager, each on its own thread: it is stored atomically, as
// they load it, never assigned under them.
void PublishDriverManager(std::shared_ptr<DriverManager> manager);

}  // namespace tav::rpc
