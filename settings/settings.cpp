/*
 * Defines the option globals from the shared table with the daemon's defaults, plus the
 * process-wide contexts, hand-shake state and object pointers; ResetSettingsToInitialValues
 * reapplies the same table defaults.
 */
#include "settings/settings.h"

#include <openssl/ssl.h>

// Brace-initialisation to 0 suits both int and std::atomic<int> flags.
#define TAV_DEFINE_FLAG(type, global, name, help) type global{0};
#define TAV_DEFINE_TEXT(global, dflt, help) std::string global = dflt;
#define TAV_DEFINE_NUMBER(global, dflt, help) int global = dflt;
// decltype takes each list's type from its declaration in settings.h, so that header must come
// first.
#define TAV_DEFINE_LIST(global, help) decltype(global) global;
TAV_OPTION_TABLE(TAV_OPTION_SKIP, TAV_DEFINE_FLAG, TAV_DEFINE_TEXT, TAV_DEFINE_NUMBER, TAV_OPTION_SKIP,
                 TAV_DEFINE_LIST, TAV_DEFINE_LIST)
#undef TAV_DEFINE_FLAG
#undef TAV_DEFINE_TEXT
#undef TAV_DEFINE_NUMBER
#undef TAV_DEFINE_LIST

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

// Built during static initialisation, after the I/O contexts above, so the context exists before
// main runs.
boost::asio::ssl::context gSslContext = MakeSslContext();

boost::mutex gThriftMutex;
boost::condition_variable gThriftCond;
bool gThriftReady = false;

FsuBaseHAL* gHAL = nullptr;
DevManager* gDevManager = nullptr;
std::shared_ptr<DriverManager> gDriverManager;
std::shared_ptr<ConnectionManager> gConnectionManager;
TAV3rdController* g3rdController = nullptr;

void ResetSettingsToInitialValues() {
// Reset walks the same table as the definitions, so each default is written once; plain switches
// and bind_port have no global and are skipped.
#define TAV_RESET_FLAG(type, global, name, help) global = 0;
#define TAV_RESET_TEXT(global, dflt, help) global = dflt;
#define TAV_RESET_NUMBER(global, dflt, help) global = dflt;
#define TAV_RESET_LIST(global, help) global.clear();
    TAV_OPTION_TABLE(TAV_OPTION_SKIP, TAV_RESET_FLAG, TAV_RESET_TEXT, TAV_RESET_NUMBER, TAV_OPTION_SKIP,
                     TAV_RESET_LIST, TAV_RESET_LIST)
#undef TAV_RESET_FLAG
#undef TAV_RESET_TEXT
#undef TAV_RESET_NUMBER
#undef TAV_RESET_LIST
}
