// TAVDevice: the monitoring daemon of a field supervision unit.
//
// main only wires the subsystems together, in a fixed order: lock, banner,
// options, config keys, board layer, RPC hand-shake, process-wide objects,
// then the guarded stage (TLS, bridges, threshold timer, pools, first checks,
// WebSocket listener) and the join.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <openssl/ssl.h>

#include "settings/allocator_limits.h"
#include "settings/options.h"
#include "settings/platform_paths.h"
#include "settings/settings.h"
#include "settings/startup_support.h"
#include "comm/connection_manager.h"
#include "comm/device_credentials.h"
#include "comm/device_frame_actions.h"
#include "comm/http_tool.h"
#include "core/driver_manager.h"
#include "core/dynamic_config_factory.h"
#include "core/threshold_controller.h"
#include "hal/board_model.h"
#include "hal/board_setup.h"
#include "rpc/rpc_services.h"
#include "rpc/thrift_server.h"
#include "serial/dev_manager.h"
#include "serial/sp_data_sink.h"
#include "serial/tcp2sp_session.h"
#include "serial/ws_listener.h"
#include "store/cache_helper.h"
#include "store/database_helper.h"

namespace {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// Reads a key of the config table; empty when the key has no value or the
// database cannot be read (a missing key is then stored with an empty value).
// The first call creates the DatabaseHelper instance.
std::string ReadConfigKey(const std::string& key) { return DatabaseHelper::Instance().GetConfigKey(key); }

// Board layer choice. Returns false (and the exit status in `status`) when
// start-up must end here.
bool SetUpBoardLayer(int& status) {
    // The board-model table (hal/board_model.cpp) names the board object;
    // "unicom_su" finds its channels itself, every other model reads
    // <fsu_model>_config.json.
    const tav::BoardSetUp board = tav::SetUpBoard(fsu_model);
    gHAL = board.board;
    status = board.exit_status;
    return board.ok;
}

// Starts the RPC thread; the caller waits for its hand-shake. The thread
// is never joined.
bool StartRpcService(boost::thread& rpc_thread) {
    rpc_thread = boost::thread(&thrift_server, thrift_port);
    return true;
}

void StartPool(boost::asio::io_context& io, int count,
               std::vector<boost::shared_ptr<boost::thread>>& threads) {
    for (int i = 0; i < count; ++i)
        threads.push_back(boost::shared_ptr<boost::thread>(new boost::thread([&io] { io.run(); })));
}

// Leaves without running static destructors: pool threads may still be
// running handlers that use the objects those destructors would free.
[[noreturn]] void ExitNow(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char* argv[]) {
    // The allocator before anything else: its per-thread caches can only be
    // turned off by starting again, and the arenas are made as threads start.
    tav::RestartWithoutThreadCaches(argv);
    tav::LimitArenas();
    // Line-buffered even into a file or pipe, so a killed daemon loses no line.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    // 1. Single instance.
    if (tav::AcquireInstanceLock(tav::SystemPath("/tmp/tavdevice.pid")) ==
        tav::LockResult::HeldByOther) {
        std::cout << "there is already a tavevice running" << std::endl;
        return 0;
    }

    // 2. Banner.
    std::printf("%s", tav::BannerLine().c_str());

    // 3. Options: command line first, then TAVDevice.conf.
    const boost::program_options::options_description desc = tav::MakeOptionDescription();
    std::ifstream conf("TAVDevice.conf");
    if (!conf) {
        std::cout << "\x1b[31;40;1m"
                  << "错误：TAVDevice.conf配置文件打开失败！"
                  << "\x1b[0m"
                  << "\r\n";
    }
    const tav::OptionLoad options =
        tav::LoadOptions(desc, argc, argv, conf ? static_cast<std::istream*>(&conf) : nullptr);
    if (!options.ok) {
        std::cerr << options.error << std::endl;
        return 1;
    }
    const auto& vm = options.vm;

    // 4. Help.
    if (tav::HasSwitch(vm, "help")) {
        std::cout << desc << "\n";
        return 0;
    }

    // 5. Switches.
    tav::ApplySwitches(vm);
    if (tav::HasSwitch(vm, "watchdog")) std::cout << "看门狗被禁止！" << std::endl;

    // The cache client is made now, on the main thread, so that a bad
    // cache_driver or cache_server_ip is reported before anything runs.
    CacheHelper::Instance();

    // Alert notices go out through HttpTool. This first use of the database
    // helper creates it; it opens TAVDevice.db at its first operation.
    DatabaseHelper::Instance().SetAlertNoticeTransport(&HttpTool::GetOnce);

    // 6. Operator mode from the config table.
    const std::string mode = ReadConfigKey("b_mode");
    if (mode == "telecom") b_mode = 2;
    else if (mode == "unicom") b_mode = 1;

    // 7.
    std::cout << "fsu model " << fsu_model << " b_mode:" << b_mode << std::endl;

    // 8. Board layer and board description file.
    const int port_count = tav::BoardSerialPorts(fsu_model);
    int board_status = 0;
    if (!SetUpBoardLayer(board_status)) return board_status;

    // 9. RPC server thread and its start hand-shake.
    boost::thread rpc_thread;
    if (StartRpcService(rpc_thread)) {
        boost::unique_lock<boost::mutex> lock(gThriftMutex);
        gThriftCond.wait(lock, [] { return gThriftReady; });
        std::cout << "thrift server start success" << std::endl;
    }

    // 10. Unit id from the config table.
    const std::string device_no = ReadConfigKey("device_no");
    if (!device_no.empty()) device_id = static_cast<int>(tav::LeadingNumber(device_no));
    std::cout << "device id:" << device_id << std::endl;

    // 11. Serial-port registry (gDevManager on gSampleIoContext).
    gDevManager = new DevManager(gSampleIoContext, gHAL);
    std::cout << "before driver init" << std::endl;
    // 12. The controller (gDriverManager on gSampleIoContext and gWorkIoContext);
    // the serial ports hand it what they receive.
    DriverManagerOptions driver_options;
    driver_options.database = &DatabaseHelper::Instance();
    driver_options.cache = &CacheHelper::Instance();
    driver_options.thresholds = ThresholdEngineLink();  // the engine is made at step 17
    driver_options.ports = gDevManager;
    driver_options.board = gHAL;
    // RPC calls already running read it as it is published.
    tav::rpc::PublishDriverManager(
        std::make_shared<DriverManager>(gSampleIoContext, gWorkIoContext, driver_options));
    gDevManager->SetSPDataSink(gDriverManager);
    std::cout << "after driver init" << std::endl;
    // 13. Central-server link supervision (gConnectionManager on gSessionIoContext).
    try {
        ConnectionOptions link_options = ConnectionOptions::FromSettings();
        link_options.session.actions = MakeDeviceFrameActions(gDevManager, gHAL);
        gConnectionManager = std::make_shared<ConnectionManager>(gSessionIoContext, std::move(link_options));
    } catch (const std::exception& e) {
        // broker_server_ip is not a dotted IPv4 address.
        std::cerr << "Exception: " << e.what() << "\n";
        ExitNow(1);
    }
    gDriverManager->SetConnection(gConnectionManager.get());
    std::cout << "after connection init" << std::endl;

    // 14.
    for (int v : ai_noise) std::printf("ai_noise:%d\n", v);

    std::unique_ptr<WorkGuard> spare_guard, sample_guard, session_guard, work_guard;
    std::vector<boost::shared_ptr<boost::thread>> threads;
    // The bridges live as long as the process.
    std::vector<std::shared_ptr<Tcp2SpSession>> bridges;
    try {
        // 15. TLS context of the central-server link.
        gSslContext.set_options(SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_3);
        // rootca.pem, device.crt, device.key; a file that does not load
        // ends start-up naming it and why.
        tav::LoadDeviceCredentials(gSslContext);

        // 16. TCP-to-serial bridges of the configured ports.
        spare_guard = std::make_unique<WorkGuard>(gSpareIoContext.get_executor());
        for (int i = 0; i < port_count; ++i) {
            const std::string key = ReadConfigKey("sp" + std::to_string(i + 1));
            if (key.empty()) {
                std::cout << "sp" << i << " not configured, pass" << std::endl;
            } else if (key == "auto") {
                std::cout << "sp" << i << "  configured in auto mode,pass" << std::endl;
            } else {
                // A port already in use ends start-up through the handler below.
                auto bridge = std::make_shared<Tcp2SpSession>(
                    gSampleIoContext, static_cast<unsigned short>(9500 + i), i,
                    static_cast<int>(tav::LeadingNumber(key)), *gDevManager);
                bridge->start();
                bridges.push_back(std::move(bridge));
            }
        }

        // 17. Threshold engine and its 1 s timer: the first tick finds
        // nothing pending and arms the next on gSampleIoContext.
        ThresholdController& thresholds = ThresholdController::Instance();
        thresholds.SetAlertTarget(gDriverManager);  // raises and restores go through the controller
        thresholds.SetDynamicRuleFactory(
            MakeDynamicConfigFactory(DatabaseHelper::Instance(), thresholds, gDriverManager));
        thresholds.OnTimer();

        // 18. Thread pools.
        StartPool(gSpareIoContext, 1, threads);
        sample_guard = std::make_unique<WorkGuard>(gSampleIoContext.get_executor());
        StartPool(gSampleIoContext, tav::PoolThreads("sample_thread_num", sample_thread_num), threads);
        session_guard = std::make_unique<WorkGuard>(gSessionIoContext.get_executor());
        StartPool(gSessionIoContext, 1, threads);
        work_guard = std::make_unique<WorkGuard>(gWorkIoContext.get_executor());
        StartPool(gWorkIoContext, tav::PoolThreads("work_thread_num", work_thread_num), threads);

        // 19. First checks: connection check, offline start of the
        // controller, first DI/AI refresh.
        gConnectionManager->offline = offline_mode != 0;
        gConnectionManager->StartCheck();
        gDriverManager->StartOfflineRun();
        gDevManager->SetIODataSink(gDriverManager);
        gDevManager->StartRefresh();

        // 20. WebSocket serial monitor on 0.0.0.0:ws_port. A listener that
        // could not be set up has said so and start-up goes on; a running
        // one lives on through its pending accept.
        {
            auto listener = std::make_shared<ws_listener>(
                gSessionIoContext,
                boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(),
                                               static_cast<unsigned short>(ws_port)),
                *gDevManager);
            listener->run();
        }
        std::cout << "start websocket" << std::endl;

        // 21.
        for (auto& t : threads) t->join();
    } catch (const std::exception& e) {
        std::cerr << "Exception: " << e.what() << "\n";
        // A start-up that could not finish is a failure; pool threads may
        // already run, so leave without static destruction.
        ExitNow(1);
    }

    delete gDevManager;
    if (rpc_thread.joinable()) rpc_thread.detach();
    return 0;
}
