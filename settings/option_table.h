// Every option of the daemon, once, in registration (and help) order.
//
// Each row names its kind, the global that holds its value (named after
// the option), the daemon's default and the help text. The declarations
// of the globals, their definitions, the option description, the switches
// applied at start-up and the reset to the daemon's defaults are all made
// from this one list, so they cannot disagree.
//
// Kinds:
//   SWITCH(name, help)                 a switch that sets no global
//   FLAG(type, global, name, help)     a switch: the global becomes 1 when named
//   TEXT(global, default, help)        a text option
//   NUMBER(global, default, help)      an int option
//   IGNORED(name, type, default, help) accepted, typed, and stored nowhere
//   INTS(global, help)                 a list of ints (several tokens)
//   FLOATS(global, help)               a list of floats (several tokens)
#pragma once

// clang-format off
#define TAV_OPTION_TABLE(SWITCH, FLAG, TEXT, NUMBER, IGNORED, INTS, FLOATS)                                    \
    SWITCH("help,h", "Show Help")                                                                             \
    SWITCH("qws", "QT GUI")                                                                                   \
    SWITCH("version,v", "Show Version")                                                                       \
    SWITCH("watchdog,w", "Close watchdog")                                                                    \
    FLAG(std::atomic<int>, gFirstTime, "first_time", "first time")                                                              \
    FLAG(int, save_history, "save_history", "Enable Save History")                                                 \
    FLAG(int, log_threshold, "log_threshold", "Show Threshold Controller Log")                                     \
    FLAG(int, log_driver, "log_driver", "Show Driver Manager Log")                                                 \
    FLAG(int, log_sp, "log_sp", "Show Serial Port Log")                                                            \
    FLAG(int, log_dev, "log_dev", "Show Dev Manager Log")                                                          \
    FLAG(int, log_database, "log_database", "Show Database Log")                                                   \
    FLAG(int, log_fial, "log_fial", "Show Fsu IAL log, unicom_su etc..")                                           \
    TEXT(server_addr, "127.0.0.1", "Server Addr")                                                             \
    TEXT(central_server_addr, "", "Central Server Addr")                                                      \
    TEXT(cache_prefix, "tav", "Cache Prefix")                                                                 \
    TEXT(cache_server_ip, "127.0.0.1", "Cache Server IP")                                                     \
    TEXT(central_cache_server_ip, "", "Central Cache Server IP")                                              \
    TEXT(broker_server_ip, "127.0.0.1", "Broker Server IP")                                                   \
    TEXT(server_port, "12001", "Server Port")                                                                 \
    IGNORED("bind_port", unsigned short, 6666, "the local binding port")                                      \
    NUMBER(thrift_port, 9000, "the local binding port")                                                       \
    NUMBER(device_id, 1, "default device id")                                                                 \
    NUMBER(pd_count, 3, "default powermeter channel count")                                                   \
    INTS(ai_noise, "Set ai_noise adjust")                                                                     \
    FLOATS(k_noise, "Set AI K adjust of the board")                                                           \
    FLOATS(b_noise, "Set AI B adjust of the board")                                                           \
    INTS(sp_debug, "Enable SP debug messages")                                                                \
    INTS(di_vec, "DI Vec")                                                                                    \
    INTS(do_vec, "DO Vec")                                                                                    \
    NUMBER(board_version, 1, "Board Version")                                                                 \
    NUMBER(pd_debug, 0, "Enable Power Debug")                                                                 \
    NUMBER(diai_interval, 1, "Refresh DI/AI Interval")                                                        \
    NUMBER(refresh_interval, 5, "Refresh Smart Device Interval")                                              \
    NUMBER(save_interval, 600, "Save Data To Device Interval")                                                \
    INTS(sp_loop, "Enable SP Loop Call Data")                                                                 \
    INTS(sp_monitor, "Enable SP Monitor Data")                                                                \
    NUMBER(enable_sp_hook, 0, "Enable SP Hook:1:Driver Mode, 2: Library Mode")                               \
    NUMBER(clear_sp_hook, 0, "Clear All SP Hook")                                                             \
    NUMBER(offline_mode, 0, "Enable Offline Driver Mode")                                                     \
    TEXT(station_name, "station", "SMS Station Name")                                                         \
    TEXT(recordFile_path, "/media/sd-mmcblk0p1/", "RecordFile Path")                                          \
    NUMBER(charger_max_current, 30, "charger max current")                                                    \
    NUMBER(discharger_max_current, 100, "discharger max current")                                             \
    TEXT(fsu_model, "tavedge", "FSU Model")                                                                   \
    TEXT(controller, "", "Controller: ACPowerSave")                                                           \
    NUMBER(sample_thread_num, 10, "sample_thread_num")                                                        \
    NUMBER(work_thread_num, 20, "work_thread_num")                                                            \
    NUMBER(web_port, 80, "web_port")                                                                          \
    NUMBER(ws_port, 81, "ws_port")                                                                            \
    NUMBER(env_mode, 0, "env_mode")                                                                           \
    NUMBER(b_mode, 1, "b_mode")                                                                               \
    NUMBER(test_alert, 1, "test_alert")                                                                       \
    TEXT(cache_driver, "memcached", "Cache Driver:memcached redis")
// clang-format on

// A kind a use of the table leaves out.
#define TAV_OPTION_SKIP(...)
