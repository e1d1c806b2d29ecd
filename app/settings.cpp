/*
 * Defines every global declared in settings.h and gives each the value it holds before the options
 * are read, so the initialisers here are the values seen at the start of main. Besides the
 * options, it holds the four I/O contexts, the shared TLS context, the RPC start hand-shake and
 * the process-wide object pointers. ResetSettingsToInitialValues repeats the option initialisers,
 * so the two must be changed together.
 */
#include "settings.h"

#include <openssl/ssl.h>

std::atomic<int> gFirstTime{0};
int save_history = 0;
int log_threshold = 0;
int log_driver = 0;
int log_sp = 0;
int log_dev = 0;
int log_database = 0;
int log_fial = 0;

std::string server_addr;
std::string central_server_addr;
std::string cache_prefix;
std::string cache_server_ip;
std::string central_cache_server_ip;
std::string broker_server_ip;
std::string server_port;
std::string station_name;
std::string recordFile_path;
std::string fsu_model;
std::string controller;
// Unlike the other text options, which start empty, cache_driver already names a driver before any
// option is stored.
std::string cache_driver = "memcached";

int thrift_port = 9000;
int device_id = 0;
int pd_count = 3;
int board_version = 0;
int pd_debug = 0;
int diai_interval = 1;
int refresh_interval = 5;
int save_interval = 600;
int enable_sp_hook = 0;
int clear_sp_hook = 0;
int offline_mode = 0;
int charger_max_current = 30;
int discharger_max_current = 100;
int sample_thread_num = 10;
int work_thread_num = 20;
int web_port = 80;
int ws_port = 81;
int env_mode = 0;
// Starts at 0; storing the options gives it the option default 1, and main then sets it to 2 or 1
// only when the config table's b_mode key reads "telecom" or "unicom".
int b_mode = 0;
int test_alert = 0;

std::vector<int> ai_noise;
std::vector<float> k_noise;
std::vector<float> b_noise;
std::vector<int> sp_debug;
std::vector<int> di_vec;
std::vector<int> do_vec;
std::vector<int> sp_loop;
std::vector<int> sp_monitor;

// Declaration order is creation order; they are destroyed in reverse.
boost::asio::io_context gSpareIoContext;
boost::asio::io_context gSampleIoContext;
boost::asio::io_context gSessionIoContext;
boost::asio::io_context gWorkIoContext;

namespace {
boost::asio::ssl::context MakeSslContext() {
    // The tls method is OpenSSL's version-negotiating TLS_method.
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls);
    ctx.set_options(SSL_OP_NO_COMPRESSION);
    return ctx;
}
}  // namespace

boost::asio::ssl::context gSslContext = MakeSslContext();

boost::mutex gThriftMutex;
boost::condition_variable gThriftCond;
// main waits with this flag as its predicate, so a signal sent before main starts waiting is not
// lost.
bool gThriftReady = false;

FsuBaseHAL* gHAL = nullptr;
DevManager* gDevManager = nullptr;
std::shared_ptr<DriverManager> gDriverManager;
std::shared_ptr<ConnectionManager> gConnectionManager;
TAV3rdController* g3rdController = nullptr;

// Leaves the I/O contexts, the TLS context, the hand-shake and the object pointers as they are;
// only option globals are restored.
void ResetSettingsToInitialValues() {
    gFirstTime = 0;
    save_history = log_threshold = log_driver = log_sp = log_dev = log_database = log_fial = 0;
    server_addr.clear();
    central_server_addr.clear();
    cache_prefix.clear();
    cache_server_ip.clear();
    central_cache_server_ip.clear();
    broker_server_ip.clear();
    server_port.clear();
    station_name.clear();
    recordFile_path.clear();
    fsu_model.clear();
    controller.clear();
    cache_driver = "memcached";
    thrift_port = 9000;
    device_id = 0;
    pd_count = 3;
    board_version = 0;
    pd_debug = 0;
    diai_interval = 1;
    refresh_interval = 5;
    save_interval = 600;
    enable_sp_hook = clear_sp_hook = offline_mode = 0;
    charger_max_current = 30;
    discharger_max_current = 100;
    sample_thread_num = 10;
    work_thread_num = 20;
    web_port = 80;
    ws_port = 81;
    env_mode = b_mode = test_alert = 0;
    ai_noise.clear();
    k_noise.clear();
    b_noise.clear();
    sp_debug.clear();
    di_vec.clear();
    do_vec.clear();
    sp_loop.clear();
    sp_monitor.clear();
}
