// Process-wide settings and objects.
//
// Every option of the daemon is a global named after the option. They are
// written on the main thread during start-up, before any pool thread runs,
// and only read afterwards; gFirstTime alone is cleared later by the
// central-server session, so it is atomic.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

class FsuBaseHAL;
class DevManager;
class DriverManager;
class ConnectionManager;
class TAV3rdController;

// ---- switches (0 or 1) ----------------------------------------------------
extern std::atomic<int> gFirstTime;  // option first_time
extern int save_history;
extern int log_threshold;
extern int log_driver;
extern int log_sp;
extern int log_dev;
extern int log_database;
extern int log_fial;

// ---- text options -----------------------------------------------------------
extern std::string server_addr;
extern std::string central_server_addr;
extern std::string cache_prefix;
extern std::string cache_server_ip;
extern std::string central_cache_server_ip;
extern std::string broker_server_ip;
extern std::string server_port;
extern std::string station_name;
extern std::string recordFile_path;
extern std::string fsu_model;
extern std::string controller;
extern std::string cache_driver;

// ---- number options ---------------------------------------------------------
extern int thrift_port;
extern int device_id;
extern int pd_count;
extern int board_version;
extern int pd_debug;
extern int diai_interval;
extern int refresh_interval;
extern int save_interval;
extern int enable_sp_hook;
extern int clear_sp_hook;
extern int offline_mode;
extern int charger_max_current;
extern int discharger_max_current;
extern int sample_thread_num;
extern int work_thread_num;
extern int web_port;  // exported from the executable for plug-ins
extern int ws_port;
extern int env_mode;
extern int b_mode;
extern int test_alert;

// ---- list options -------------------------------------------------------------
extern std::vector<int> ai_noise;
extern std::vector<float> k_noise;
extern std::vector<float> b_noise;
extern std::vector<int> sp_debug;
extern std::vector<int> di_vec;
extern std::vector<int> do_vec;
extern std::vector<int> sp_loop;
extern std::vector<int> sp_monitor;

// ---- I/O contexts, created in this order before main -------------------------
extern boost::asio::io_context gSpareIoContext;
extern boost::asio::io_context gSampleIoContext;
extern boost::asio::io_context gSessionIoContext;
extern boost::asio::io_context gWorkIoContext;

// TLS context of every central-server session; start-up adds the options,
// the trusted authorities, the certificate and the key.
extern boost::asio::ssl::context gSslContext;

// RPC start hand-shake: the RPC thread sets gThriftReady under the mutex and
// signals the condition once its server is built.
extern boost::mutex gThriftMutex;
extern boost::condition_variable gThriftCond;
extern bool gThriftReady;

// ---- process-wide objects, set once by start-up ------------------------------
extern FsuBaseHAL* gHAL;
extern DevManager* gDevManager;
extern std::shared_ptr<DriverManager> gDriverManager;
extern std::shared_ptr<ConnectionManager> gConnectionManager;
extern TAV3rdController* g3rdController;  // no auxiliary controller is installed

// Restores every settings global to the value it holds before the options
// are read. Start-up never needs it; option tests do.
void ResetSettingsToInitialValues();
