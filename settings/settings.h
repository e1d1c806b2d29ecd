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

#include "settings/option_table.h"

class FsuBaseHAL;
class DevManager;
class DriverManager;
class ConnectionManager;
class TAV3rdController;

// ---- the options: one global each, named after the option ----------------
// Switches are 0 or 1; web_port is exported from the executable for
// plug-ins. The daemon's defaults stand in app/option_table.h.
#define TAV_DECLARE_FLAG(type, global, name, help) extern type global;
#define TAV_DECLARE_TEXT(global, dflt, help) extern std::string global;
#define TAV_DECLARE_NUMBER(global, dflt, help) extern int global;
#define TAV_DECLARE_INTS(global, help) extern std::vector<int> global;
#define TAV_DECLARE_FLOATS(global, help) extern std::vector<float> global;
TAV_OPTION_TABLE(TAV_OPTION_SKIP, TAV_DECLARE_FLAG, TAV_DECLARE_TEXT, TAV_DECLARE_NUMBER, TAV_OPTION_SKIP,
                 TAV_DECLARE_INTS, TAV_DECLARE_FLOATS)
#undef TAV_DECLARE_FLAG
#undef TAV_DECLARE_TEXT
#undef TAV_DECLARE_NUMBER
#undef TAV_DECLARE_INTS
#undef TAV_DECLARE_FLOATS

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

// Puts every option global back to the daemon's default (switches off,
// lists empty). Start-up never needs it; tests do.
void ResetSettingsToInitialValues();
