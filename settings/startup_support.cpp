#include "settings/startup_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tav {

LockResult AcquireInstanceLock(const std::string& path) {
    // 0666 before the umask, as other tools of the unit expect to open it.
    // Close-on-exec keeps the lock from leaking into the reboot or the
    // board scripts we start.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return LockResult::Unavailable;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? LockResult::HeldByOther : LockResult::Unavailable;
    }
    return LockResult::Held;  // fd stays open on purpose: the lock lives with it
}

std::string BannerLine() {
    char line[160];
    std::snprintf(line, sizeof line, "TAVDevice Version:%s GCC Version:%d.%d.%d\n",
                  (std::string("TAVDeviceAsync-") + __DATE__).c_str(), __GNUC__, __GNUC_MINOR__,
                  __GNUC_PATCHLEVEL__);
    return line;
}

std::string key_password_callback(std::size_t, int) { return "1987talvenorb"; }

long LeadingNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

int PoolThreads(const char* option, int count) {
    if (count >= 1) return count;
    std::printf("%s %d is not positive, using 1\n", option, count);
    return 1;
}

}  // namespace tav
