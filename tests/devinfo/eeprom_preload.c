/* LD_PRELOAD stand-in for the EEPROM at bus address 0x50 of /dev/i2c-0.
 *
 * open/open64/openat of "/dev/i2c-0" opens the backing file instead; its
 * size is the capacity of the device and its bytes are the memory, mapped
 * shared so that the file always holds what the device holds. ioctl, flock
 * and close on that descriptor are served here: I2C_RDWR by the model in
 * eeprom_model.c, flock by the kernel on the backing file (so two processes
 * really exclude each other), the adapter settings are accepted.
 *
 * Environment:
 *   TAV_EEPROM_FILE     backing file; unset: everything passes through, set
 *                       to a missing file: the open fails with ENOENT
 *   TAV_EEPROM_PAGE     write page size (default 32)
 *   TAV_EEPROM_WP       1: write protected
 *   TAV_EEPROM_BUSY_US  write cycle after each stored write (default 3000)
 *   TAV_EEPROM_FAIL     N: the Nth I2C_RDWR of the process fails with EIO
 *   TAV_EEPROM_CUT      N: the Nth I2C_RDWR of the process and every later
 *                       one fail with EIO and reach nothing, as after a
 *                       power cut
 *   TAV_EEPROM_TRACE    file that gets one line per call on the device:
 *                       "open", "flock 2", "locked", "timeout 1",
 *                       "retries 2", "slave 50", "close", and
 *                       "rdwr w50:34@0000 r50:12 ok|nak|eio|einval" where each
 *                       message is w or r, bus address, length and, for a
 *                       write of two bytes or more, the memory address.
 */
#define _GNU_SOURCE
#include "eeprom_model.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define DEVICE_PATH "/dev/i2c-0"
#define BUS_ADDRESS 0x50

static int device_fd = -1;
static uint8_t *memory;
static size_t memory_size;
static struct eeprom_model model;
static long rdwr_count;

static long env_long(const char *name, long fallback) {
    const char *v = getenv(name);
    return v && *v ? strtol(v, NULL, 0) : fallback;
}

static void *next_symbol(const char *name) {
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) {
        fprintf(stderr, "eeprom_preload: no %s\n", name);
        abort();
    }
    return f;
}

static void trace(const char *format, ...) {
    const char *path = getenv("TAV_EEPROM_TRACE");
    if (!path || !*path) {
        return;
    }
    char line[1024];
    va_list ap;
    va_start(ap, format);
    int len = vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (len < 0) {
        return;
    }
    if ((size_t)len > sizeof line - 2) {
        len = (int)sizeof line - 2;
    }
    line[len++] = '\n';
    int (*real_open)(const char *, int, ...) = next_symbol("open");
    int fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, line, (size_t)len);
        (void)w;
        close(fd);
    }
}

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* Opens the backing file in place of the device node: gives the descriptor
 * or -1 with errno set. */
static int open_device(int flags) {
    const char *file = getenv("TAV_EEPROM_FILE");
    int (*real_open)(const char *, int, ...) = next_symbol("open");
    if (device_fd >= 0) {
        errno = EBUSY;
        return -1;
    }
    int fd = real_open(file, O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    long page = env_long("TAV_EEPROM_PAGE", 32);
    if (fstat(fd, &st) < 0 || st.st_size <= 0 || page <= 0) {
        close(fd);
        errno = ENODEV;
        return -1;
    }
    memory_size = (size_t)st.st_size;
    memory = mmap(NULL, memory_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        memory = NULL;
        close(fd);
        errno = ENODEV;
        return -1;
    }
    eeprom_model_init(&model, memory, memory_size, (size_t)page, BUS_ADDRESS,
                      env_long("TAV_EEPROM_WP", 0) != 0,
                      (uint64_t)env_long("TAV_EEPROM_BUSY_US", 3000) * 1000u);
    device_fd = fd;
    trace("open");
    return fd;
}

static int is_device(const char *path) {
    const char *file = getenv("TAV_EEPROM_FILE");
    return path && file && strcmp(path, DEVICE_PATH) == 0;
}

static mode_t mode_arg(int flags, va_list ap) {
    return ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? va_arg(ap, mode_t) : 0;
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (is_device(path)) {
        return open_device(flags);
    }
    int (*real)(const char *, int, ...) = next_symbol("open");
    return real(path, flags, mode);
}

/* musl has no 64-bit variants of its own (its off_t is 64 bits wide): its
 * headers make open64 and openat64 macros for open and openat. */
#ifndef open64
int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (is_device(path)) {
        return open_device(flags);
    }
    int (*real)(const char *, int, ...) = next_symbol("open64");
    return real(path, flags, mode);
}
#endif

int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (is_device(path)) {
        return open_device(flags);
    }
    int (*real)(int, const char *, int, ...) = next_symbol("openat");
    return real(dirfd, path, flags, mode);
}

#ifndef openat64
int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (is_device(path)) {
        return open_device(flags);
    }
    int (*real)(int, const char *, int, ...) = next_symbol("openat64");
    return real(dirfd, path, flags, mode);
}
#endif

/* The fortified forms that _FORTIFY_SOURCE builds call. */
int __open_2(const char *path, int flags) {
    return open(path, flags);
}

int __open64_2(const char *path, int flags) {
    return open64(path, flags);
}

static void describe(char *out, size_t size, const struct i2c_msg *msgs, size_t count) {
    size_t used = 0;
    out[0] = 0;
    for (size_t i = 0; i < count && used + 32 < size; i++) {
        int rd = (msgs[i].flags & I2C_M_RD) != 0;
        used += (size_t)snprintf(out + used, size - used, " %c%02x:%u", rd ? 'r' : 'w',
                                 msgs[i].addr, msgs[i].len);
        if (!rd && msgs[i].len >= 2) {
            used += (size_t)snprintf(out + used, size - used, "@%02x%02x", msgs[i].buf[0],
                                     msgs[i].buf[1]);
        }
    }
}

static int serve_rdwr(struct i2c_rdwr_ioctl_data *data) {
    char what[512];
    if (!data || data->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
        trace("rdwr einval");
        errno = EINVAL;
        return -1;
    }
    describe(what, sizeof what, data->msgs, data->nmsgs);
    ++rdwr_count;
    long cut = env_long("TAV_EEPROM_CUT", 0);
    if (rdwr_count == env_long("TAV_EEPROM_FAIL", 0) || (cut > 0 && rdwr_count >= cut)) {
        trace("rdwr%s eio", what);
        errno = EIO;
        return -1;
    }
    int rc = eeprom_model_transfer(&model, data->msgs, data->nmsgs, now_ns());
    trace("rdwr%s %s", what, rc ? "nak" : "ok");
    if (rc) {
        errno = rc;
        return -1;
    }
    return (int)data->nmsgs;
}

/* The request's type as the C library declares ioctl: glibc's unsigned
 * long, POSIX's (and musl's) int. */
#ifdef __GLIBC__
typedef unsigned long ioctl_request;
#else
typedef int ioctl_request;
#endif

int ioctl(int fd, ioctl_request request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fd < 0 || fd != device_fd) {
        int (*real)(int, ioctl_request, ...) = next_symbol("ioctl");
        return real(fd, request, arg);
    }
    switch (request) {
    case I2C_TIMEOUT:
        trace("timeout %lu", (unsigned long)arg);
        return 0;
    case I2C_RETRIES:
        trace("retries %lu", (unsigned long)arg);
        return 0;
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        trace("slave %02lx", (unsigned long)arg);
        return 0;
    case I2C_FUNCS:
        *(unsigned long *)arg = I2C_FUNC_I2C;
        return 0;
    case I2C_RDWR:
        return serve_rdwr(arg);
    default:
        errno = ENOTTY;
        return -1;
    }
}

int flock(int fd, int operation) {
    int (*real)(int, int) = next_symbol("flock");
    if (fd < 0 || fd != device_fd) {
        return real(fd, operation);
    }
    trace("flock %d", operation);
    int rc = real(fd, operation);
    if (rc == 0) {
        trace("locked");
    }
    return rc;
}

int close(int fd) {
    int (*real)(int) = next_symbol("close");
    if (fd >= 0 && fd == device_fd) {
        munmap(memory, memory_size);
        memory = NULL;
        device_fd = -1;
        trace("close");
    }
    return real(fd);
}
