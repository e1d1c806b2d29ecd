/* Plays, for a daemon under LD_PRELOAD, what the C library does in a
 * set-user-ID or capability start: GLIBC_TUNABLES is gone before main,
 * whoever set it. Every start of a program the shim is loaded into adds a
 * line to the file TAV_SHIM_STARTS names, so a test counts the starts. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void drop_tunables(void) {
    const char* starts = getenv("TAV_SHIM_STARTS");
    if (starts != NULL) {
        const int fd = open(starts, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!write(fd, "start\n", 6);
            close(fd);
        }
    }
    unsetenv("GLIBC_TUNABLES");
}
