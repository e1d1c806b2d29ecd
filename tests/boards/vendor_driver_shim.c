/* Plays two vendor drivers for a daemon started by a test, loaded with
 * LD_PRELOAD. A plain file below the test root stands for each node:
 *
 *   .../dev/aidido   holds the frame; a read copies it and answers 0, the
 *                    driver's "complete frame"; requests 0xAD11 and 0xAD27
 *                    are appended to ".../dev/aidido.requests" as hex lines.
 *   .../dev/i2c-0    holds the I/O controller's register blocks: 17 bytes
 *                    of register 0x0020, then 17 of 0x0030; I2C_RDWR reads
 *                    are served from them, writes appended to
 *                    ".../dev/i2c-0.requests" ("W <addr> <bytes>").
 *
 * Every other descriptor goes to the real calls. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kOther, kAidido, kI2c };

static int Ends(const char* s, const char* tail) {
    size_t a = strlen(s), b = strlen(tail);
    return a >= b && strcmp(s + a - b, tail) == 0;
}

static int KindOf(int fd, char* path, size_t n) {
    struct stat st;
    char link[64];
    ssize_t len;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kOther;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    len = readlink(link, path, n - 1);
    if (len < 0) return kOther;
    path[len] = '\0';
    if (Ends(path, "/dev/aidido")) return kAidido;
    if (Ends(path, "/dev/i2c-0")) return kI2c;
    return kOther;
}

static void Note(const char* node, const char* text) {
    char path[4200];
    int fd;
    snprintf(path, sizeof path, "%s.requests", node);
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, text, strlen(text)) < 0) {
    }
    close(fd);
}

static void AppendHex(char* line, size_t n, const unsigned char* bytes, size_t count) {
    size_t i;
    for (i = 0; i < count; ++i) snprintf(line + strlen(line), n - strlen(line), " %02x", bytes[i]);
}

ssize_t read(int fd, void* buffer, size_t n) {
    static ssize_t (*real_read)(int, void*, size_t);
    char path[4096];
    if (!real_read) real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    if (KindOf(fd, path, sizeof path) == kAidido) return pread(fd, buffer, n, 0) < 0 ? -1 : 0;
    return real_read(fd, buffer, n);
}

int ioctl(int fd, unsigned long request, ...) {
    static int (*real_ioctl)(int, unsigned long, ...);
    char path[4096], line[512];
    void* arg;
    va_list ap;
    int kind;
    va_start(ap, request);
    arg = va_arg(ap, void*);
    va_end(ap);
    if (!real_ioctl) real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    kind = KindOf(fd, path, sizeof path);
    if (kind == kAidido && (request == 0xAD11 || request == 0xAD27)) {
        snprintf(line, sizeof line, "%lX", request);
        if (request == 0xAD11) AppendHex(line, sizeof line, (const unsigned char*)arg, 8);
        strcat(line, "\n");
        Note(path, line);
        return 0;
    }
    if (kind == kI2c && request == I2C_RDWR) {
        struct i2c_rdwr_ioctl_data* data = (struct i2c_rdwr_ioctl_data*)arg;
        unsigned char blocks[34];
        unsigned i;
        memset(blocks, 0, sizeof blocks);
        if (pread(fd, blocks, sizeof blocks, 0) < 0) return -1;
        if (data->nmsgs == 1) {
            snprintf(line, sizeof line, "W %02x", data->msgs[0].addr);
            AppendHex(line, sizeof line, data->msgs[0].buf, data->msgs[0].len);
            strcat(line, "\n");
            Note(path, line);
        } else if (data->nmsgs == 2 && data->msgs[0].len >= 2) {
            const unsigned reg = (unsigned)data->msgs[0].buf[0] << 8 | data->msgs[0].buf[1];
            const unsigned char* from = reg == 0x20 ? blocks : reg == 0x30 ? blocks + 17 : NULL;
            for (i = 0; i < data->msgs[1].len; ++i) data->msgs[1].buf[i] = from && i < 17 ? from[i] : 0;
        }
        return (int)data->nmsgs;
    }
    return real_ioctl(fd, request, arg);
}
