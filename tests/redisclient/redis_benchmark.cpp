// Round trips per second of GET and SET through RedisSyncClient next to
// hiredis on the same private redis-server, and pipelined throughput of
// RedisAsyncClient next to redis-benchmark -P. Run by hand:
//   build/tests/redisclient/redis_benchmark [round trips] [pipelined requests]
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "redisclient/redisasyncclient.h"
#include "redisclient/redissyncclient.h"
#include "support/cache_redis_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using redisclient::RedisAsyncClient;
using redisclient::RedisSyncClient;
using redisclient::RedisValue;

const auto kLoopback = boost::asio::ip::make_address("127.0.0.1");
const std::string kValue(32, 'v');  // a short report, as the daemon caches them

// Divides a count by the seconds in `d`; for example 20000 round trips in 0.5 s give 40000 per
// second.
double PerSecond(long n, Clock::duration d) { return n / std::chrono::duration<double>(d).count(); }

// Each command waits for its reply before the next is sent, so the rate is whole round trips. The
// `cmd` string comparison sits inside the timed loop, as it does in HiredisRoundTrips, so both
// sides pay the same cost. An error reply ends the program with status 1, so a failing server
// never yields a rate.
double OursRoundTrips(RedisSyncClient& client, const char* cmd, long n) {
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i) {
        const RedisValue reply = std::string(cmd) == "SET" ? client.command("SET", {"bench:key", kValue})
                                                           : client.command("GET", {"bench:key"});
        if (reply.isError()) {
            std::fprintf(stderr, "RedisSyncClient: %s failed\n", cmd);
            std::exit(1);
        }
    }
    return PerSecond(n, Clock::now() - start);
}

double HiredisRoundTrips(redisContext* c, const char* cmd, long n) {
    const auto start = Clock::now();
    for (long i = 0; i < n; ++i) {
        // `%b` takes a pointer and a length, so the value goes out as binary bulk data of
        // kValue.size() bytes. A null reply means the context failed, and each reply object is
        // freed before the next command.
        auto* reply = static_cast<redisReply*>(
            std::string(cmd) == "SET"
                ? redisCommand(c, "SET %s %b", "bench:key", kValue.data(), kValue.size())
                : redisCommand(c, "GET %s", "bench:key"));
        if (reply == nullptr || reply->type == REDIS_REPLY_ERROR) {
            std::fprintf(stderr, "hiredis: %s failed\n", cmd);
            std::exit(1);
        }
        freeReplyObject(reply);
    }
    return PerSecond(n, Clock::now() - start);
}

// `io` must already run on another thread: the two futures below block this thread while the
// connect and reply handlers run on io's thread. The timer starts after the connection is made, so
// connecting is not counted.
double OursPipelined(boost::asio::io_context& io, int port, long n) {
    RedisAsyncClient client(io);
    std::promise<bool> connected;
    client.connect(kLoopback, static_cast<unsigned short>(port),
                   [&](bool ok, const std::string&) { connected.set_value(ok); });
    if (!connected.get_future().get()) {
        std::fprintf(stderr, "RedisAsyncClient: no connection\n");
        std::exit(1);
    }
    std::atomic<long> left{n};
    std::promise<void> done;
    const auto start = Clock::now();
    // All n commands are queued without waiting for any reply; the handler whose decrement brings
    // `left` to zero fulfils `done`, once.
    for (long i = 0; i < n; ++i) {
        client.command("SET", {"bench:pipe", kValue}, [&](RedisValue) {
            if (--left == 0) done.set_value();
        });
    }
    done.get_future().wait();
    return PerSecond(n, Clock::now() - start);
}

// requests per second that `redis-benchmark -q` prints for SET.
double RedisBenchmark(int port, long n, int clients, int pipeline) {
    // `-d` is set to kValue.size(), so redis-benchmark sends values of the same length as the
    // other measurements, and its stderr is thrown away.
    const std::string command = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) + " -t set -q -n " +
                                std::to_string(n) + " -c " + std::to_string(clients) + " -P " +
                                std::to_string(pipeline) + " -d " + std::to_string(kValue.size()) + " 2>/dev/null";
    std::string out;
    // If popen fails, `out` stays empty and the function returns 0.0, which main prints as a rate
    // of 0 and a ratio of 0.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    // "SET: 123456.79 requests per second, p50=..." (after progress lines ending in \r)
    const auto at = out.rfind("SET: ");
    // rfind takes the last "SET: ", past the progress lines; the +5 skips that prefix, and atof
    // reads the number up to the first character that cannot belong to it.
    return at == std::string::npos ? 0.0 : std::atof(out.c_str() + at + 5);
}

}  // namespace

int main(int argc, char** argv) {
    // With no arguments the run makes 20000 round trips per command and 500000 pipelined requests
    // per round.
    const long trips = argc > 1 ? std::atol(argv[1]) : 20000;
    const long piped = argc > 2 ? std::atol(argv[2]) : 500000;
    tavtest::RedisServer server;

    // This context is never run, because RedisSyncClient only blocks.
    boost::asio::io_context sync_io;
    RedisSyncClient ours(sync_io);
    std::string error;
    if (!ours.connect(kLoopback, static_cast<unsigned short>(server.port()), error)) {
        std::fprintf(stderr, "RedisSyncClient: %s\n", error.c_str());
        return 1;
    }
    redisContext* hi = redisConnect("127.0.0.1", server.port());
    if (hi == nullptr || hi->err != 0) {
        std::fprintf(stderr, "hiredis: no connection\n");
        return 1;
    }

    std::printf("redis-server on 127.0.0.1:%d, %zu-byte values, one connection each\n\n", server.port(),
                kValue.size());
    std::printf("%-6s %18s %18s %8s\n", "", "RedisSyncClient/s", "hiredis/s", "ratio*");
    for (const char* cmd : {"SET", "GET"}) {
        // Short alternating slices, so that both sides meet the same load
        // of a busy machine; the ratio is the median of the slice pairs.
        constexpr long kSlice = 500;
        double ours_time = 0, hi_time = 0;
        std::vector<double> ratios;
        // The loop runs ceil(trips/500) slices: 20000 gives 40 slices, and 1200 gives 3 slices,
        // which is 1500 round trips.
        for (long done = 0; done < trips; done += kSlice) {
            const double a = OursRoundTrips(ours, cmd, kSlice);
            const double b = HiredisRoundTrips(hi, cmd, kSlice);
            // kSlice / rate is the seconds the slice took; summing these gives each side's total
            // time across all slices.
            ours_time += kSlice / a;
            hi_time += kSlice / b;
            ratios.push_back(a / b);
        }
        // nth_element puts the middle element in place without a full sort; with an even count it
        // is the upper of the two middle ratios.
        std::nth_element(ratios.begin(), ratios.begin() + static_cast<long>(ratios.size() / 2), ratios.end());
        // Rounds trips up to the round trips actually made, so 1200 becomes 1500, matching the
        // summed times.
        const long n = (trips + kSlice - 1) / kSlice * kSlice;
        std::printf("%-6s %18.0f %18.0f %8.2f\n", cmd, n / ours_time, n / hi_time, ratios[ratios.size() / 2]);
    }
    redisFree(hi);

    boost::asio::io_context io;
    // The guard keeps run() from returning while no work is pending between rounds. Resetting it
    // and stopping the context lets the runner thread end before the join.
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    double best_pipe = 0;
    // The best of three rounds is kept, each round on a new connection.
    for (int round = 0; round < 3; ++round) best_pipe = std::max(best_pipe, OursPipelined(io, server.port(), piped));
    guard.reset();
    io.stop();
    runner.join();
    // Runs only after the async rounds have ended, so the two never share the server. The second
    // run uses 50 connections; both pipeline 16 requests.
    const double bench_one = RedisBenchmark(server.port(), piped, 1, 16);
    const double bench_fifty = RedisBenchmark(server.port(), piped, 50, 16);
    std::printf("(* median ratio of alternating slices of 500 round trips)\n");
    std::printf("\npipelined SET, %ld requests:\n", piped);
    std::printf("  RedisAsyncClient, 1 connection, all queued   %12.0f/s\n", best_pipe);
    // A ratio of 0 stands for "no number read from redis-benchmark".
    std::printf("  redis-benchmark -c 1 -P 16                   %12.0f/s  (ratio %.2f)\n", bench_one,
                bench_one > 0 ? best_pipe / bench_one : 0.0);
    std::printf("  redis-benchmark -c 50 -P 16                  %12.0f/s  (ratio %.2f)\n", bench_fifty,
                bench_fifty > 0 ? best_pipe / bench_fifty : 0.0);
    return 0;
}
