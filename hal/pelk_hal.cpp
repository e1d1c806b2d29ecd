#include "hal/pelk_hal.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <spawn.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include "settings/platform_paths.h"
#include "settings/settings.h"

extern char** environ;

const char PelkHAL::kRelayScript[] = "/home/idu_script/srelay";

namespace {

void* const kAttachFailed = reinterpret_cast<void*>(-1);

// jsoncpp's text form of a scalar member, converted as strtol does; false
// when the member is missing, null or has no text form.
bool MemberNumber(const Json::Value& entry, const char* name, long& out) {
    const Json::Value& v = entry[name];
    if (v.isNull() || v.isArray() || v.isObject()) return false;
    out = std::strtol(v.asString().c_str(), nullptr, 10);
    return true;
}

}  // namespace

std::vector<key_t> PelkHAL::DefaultKeys() { return {0xE0001, 0x60001, 0x11004D0}; }

PelkHAL::PelkHAL(std::vector<key_t> keys) {
    board_name_ = "pelk";
    static const char* const kFailures[] = {"PelkHAL::find Shared memory failed",
                                            "PelkHAL::find OLD Shared memory failed",
                                            "PelkHAL::find NEW Shared memory failed"};
    for (std::size_t i = 0; i < keys.size() && shm_id_ < 0; ++i) {
        shm_id_ = shmget(keys[i], kSegmentSize, 0600);
        if (shm_id_ < 0) std::perror(kFailures[i < 3 ? i : 2]);
    }
    if (shm_id_ < 0) return;
    void* address = shmat(shm_id_, nullptr, SHM_RDONLY);
    if (address == kAttachFailed) {
        std::perror("   attach");
        return;
    }
    shm_ = static_cast<const volatile unsigned char*>(address);
}

PelkHAL::~PelkHAL() {
    if (Attached() && shmdt(const_cast<unsigned char*>(shm_)) != 0) std::perror("PelkHAL::shmdt");
}

bool PelkHAL::Attached() const { return shm_ != nullptr; }

int PelkHAL::ParseConfig(Json::Value config) {
    if (config.isObject()) {
        const Json::Value& di = config["DI"];
        if (di.isArray()) {
            for (const Json::Value& entry : di) {
                if (!entry.isObject()) continue;
                long index = 0, mode = 0;
                if (!MemberNumber(entry, "index", index) || !MemberNumber(entry, "mode", mode)) continue;
                if (index == 2) di2_mode_ = static_cast<int>(mode);
                if (index == 3) di3_mode_ = static_cast<int>(mode);
            }
        }
    }
    return FsuBaseHAL::ParseConfig(config);
}

namespace {

// Starts `path` with `argv` (argv[0] included); 0 or the error number.
int Spawn(const char* path, char* const argv[], pid_t& pid) {
    return posix_spawn(&pid, path, nullptr, nullptr, argv, environ);
}

}  // namespace

int PelkHAL::WriteDO(int index, char value) {
    // The script gets its arguments as they are, never through a shell
    // command line, and only values it knows.
    if ((value != '0' && value != '1') || index < 0 || index > kMaxOutputIndex) return -1;
    const std::string script = tav::SystemPath(kRelayScript);
    const std::string number = std::to_string(index + 1);
    const std::string state(1, value);
    // Started the way a shell starts a command: the kernel runs it (its
    // "#!" line choosing the interpreter), and a file the kernel does not
    // know how to run is a shell script, handed to /bin/sh. Units carry
    // relay scripts of both kinds.
    char* const direct[] = {const_cast<char*>(script.c_str()), const_cast<char*>(number.c_str()),
                            const_cast<char*>(state.c_str()), nullptr};
    pid_t pid = -1;
    int error = Spawn(script.c_str(), direct, pid);
    if (error == ENOEXEC) {
        char* const through_shell[] = {const_cast<char*>("sh"), const_cast<char*>(script.c_str()),
                                       const_cast<char*>(number.c_str()), const_cast<char*>(state.c_str()),
                                       nullptr};
        error = Spawn("/bin/sh", through_shell, pid);
    }
    if (error != 0) {
        std::cerr << "PelkHAL::WriteDO " << index + 1 << " value:" << value << " cannot run " << kRelayScript
                  << ": " << std::strerror(error) << std::endl;
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (log_fial) std::cout << "PelkHAL::WriteDO " << index + 1 << " value:" << value << std::endl;
    return 0;
}

int PelkHAL::SampleDI() {
    if (!Attached()) {
        std::cout << "shmp is null, can't get di data" << std::endl;
        return 0;
    }
    const unsigned char bits = shm_[4];
    const unsigned char alternative = shm_[6];
    auto level = [](unsigned char byte, int bit) -> std::int16_t { return (byte >> bit) & 1 ? '0' : '1'; };
    const std::int16_t di2 = di2_mode_ == 0 ? level(bits, 2) : level(alternative, 0);
    const std::int16_t di3 = di3_mode_ == 0 ? level(bits, 3) : level(alternative, 1);
    StoreDI(0, level(bits, 0));
    StoreDI(1, level(bits, 1));
    StoreDI(2, di2);
    StoreDI(3, di3);
    std::printf("di3: mode:%d value:%d\n", di2_mode_, di2);
    std::printf("di4: mode:%d value:%d\n", di3_mode_, di3);
    std::fflush(stdout);
    return 0;
}

int PelkHAL::SampleAI() {
    if (!Attached()) return 0;
    for (int i = 0; i < 12; ++i) {
        unsigned char raw[4];
        for (int b = 0; b < 4; ++b) raw[b] = shm_[12 + 4 * i + b];
        float value;
        std::memcpy(&value, raw, sizeof value);
        // The owner may be half-way through a write, or publish garbage:
        // never let a NaN or infinity into the cache.
        if (!std::isfinite(value)) continue;
        StoreAI(i, value);
        if (log_fial) std::printf("ai %d is %f\n", i, value);
    }
    std::fflush(stdout);
    return 0;
}
