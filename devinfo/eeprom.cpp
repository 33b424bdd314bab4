#include "eeprom.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int transfer(int fd, i2c_msg *msgs, uint32_t count) {
    i2c_rdwr_ioctl_data data;
    data.msgs = msgs;
    data.nmsgs = count;
    return ioctl(fd, I2C_RDWR, &data) < 0 ? -1 : 0;
}

long long monotonic_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

} // namespace

i2c_eeprom::~i2c_eeprom() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

int i2c_eeprom::open(const char *path) {
    fd_ = ::open(path, O_RDWR | O_CLOEXEC);
    return fd_ < 0 ? -1 : 0;
}

int i2c_eeprom::lock() {
    int rc;
    do {
        rc = flock(fd_, LOCK_EX);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

void i2c_eeprom::set_timing() {
    (void)ioctl(fd_, I2C_TIMEOUT, 1UL);
    (void)ioctl(fd_, I2C_RETRIES, 2UL);
}

int i2c_eeprom::read(uint16_t address, uint8_t *buf, uint16_t len) {
    uint8_t where[2] = {uint8_t(address >> 8), uint8_t(address)};
    i2c_msg msgs[2];
    msgs[0].addr = bus_address_;
    msgs[0].flags = 0;
    msgs[0].len = sizeof where;
    msgs[0].buf = where;
    msgs[1].addr = bus_address_;
    msgs[1].flags = I2C_M_RD;
    msgs[1].len = len;
    msgs[1].buf = buf;
    return transfer(fd_, msgs, 2);
}

int i2c_eeprom::write_chunk(uint16_t address, const uint8_t *data, size_t len) {
    if (len == 0 || len > chunk_max) {
        errno = EINVAL;
        return -1;
    }
    uint8_t out[2 + chunk_max];
    out[0] = uint8_t(address >> 8);
    out[1] = uint8_t(address);
    memcpy(out + 2, data, len);
    i2c_msg msg;
    msg.addr = bus_address_;
    msg.flags = 0;
    msg.len = uint16_t(2 + len);
    msg.buf = out;
    return transfer(fd_, &msg, 1);
}

int i2c_eeprom::write_page(uint16_t address, const uint8_t *data, size_t len) {
    return write_chunk(address, data, len) < 0 ? -1 : wait_ready(write_cycle_ms);
}

int i2c_eeprom::wait_ready(int timeout_ms) {
    long long deadline = monotonic_us() + timeout_ms * 1000LL;
    for (;;) {
        uint8_t byte;
        i2c_msg msg;
        msg.addr = bus_address_;
        msg.flags = I2C_M_RD;
        msg.len = 1;
        msg.buf = &byte;
        if (transfer(fd_, &msg, 1) == 0) {
            return 0;
        }
        int err = errno;
        if (monotonic_us() >= deadline) {
            errno = err;
            return -1;
        }
        // A write cycle lasts a few milliseconds; a short pause keeps the
        // bus and the processor free meanwhile.
        timespec pause = {0, 200 * 1000};
        nanosleep(&pause, nullptr);
    }
}
