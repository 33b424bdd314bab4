// Throughput of the discovery receive path on one core: how many datagrams
// per second check_message and the record reader get through, for requests,
// valid announcements and garbage, beside a plain CRC-32 over the same bytes
// (the same table-driven crc32_calc, and zlib's crc32 for scale).
#include "crc32.h"
#include "message.h"
#include "owned.h"
#include "record.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

using datagram = std::vector<unsigned char>;
using clock_type = std::chrono::steady_clock;

constexpr size_t pool_size = 1024;
constexpr double seconds_per_run = 1.0;

datagram make_announcement(const char *ip, const char *mac, const char *proto, int32_t port) {
    json_ptr r = make_record(ip, mac, proto, port);
    size_t size = 0;
    malloc_ptr<unsigned char> d(build_announcement(json_object_to_json_string(r.get()), &size));
    return datagram(d.get(), d.get() + size);
}

std::vector<datagram> requests() {
    const discovery_request r = build_request();
    return std::vector<datagram>(pool_size, datagram(r.begin(), r.end()));
}

std::vector<datagram> announcements(std::mt19937 &rng) {
    std::vector<datagram> out;
    for (size_t i = 0; i < pool_size; ++i) {
        char ip[16], mac[18];
        snprintf(ip, sizeof ip, "192.168.%u.%u", unsigned(rng() % 256), unsigned(rng() % 254 + 1));
        snprintf(mac, sizeof mac, "02:%02x:%02x:%02x:%02x:%02x", unsigned(rng() % 256),
                 unsigned(rng() % 256), unsigned(rng() % 256), unsigned(rng() % 256),
                 unsigned(rng() % 256));
        out.push_back(make_announcement(ip, mac, "mqtt", int32_t(1024 + rng() % 60000)));
    }
    return out;
}

// Random bytes of 14 to 1024: nearly all fail at the magic.
std::vector<datagram> random_garbage(std::mt19937 &rng) {
    std::vector<datagram> out;
    for (size_t i = 0; i < pool_size; ++i) {
        datagram d(14 + rng() % (discovery_receive_limit - 13));
        for (auto &b : d)
            b = uint8_t(rng());
        out.push_back(d);
    }
    return out;
}

// Announcements with one payload bit flipped: the whole CRC is paid, then
// the datagram is dropped.
std::vector<datagram> bad_crc(std::mt19937 &rng) {
    std::vector<datagram> out = announcements(rng);
    for (auto &d : out)
        d[14 + rng() % (d.size() - 14)] ^= uint8_t(1u << (rng() % 8));
    return out;
}

// What the daemon does with each datagram in client mode, less the socket.
size_t receive_path(const datagram &d) {
    discovery_message m;
    if (check_message(d.data(), d.size(), &m) != 0)
        return 0;
    if (m.type != discovery_type_announcement)
        return 1;
    announcement_record r;
    if (read_record(m.payload, m.payload_length, &r) != 0)
        return 2;
    return 3 + size_t(r.port);
}

size_t table_crc(const datagram &d) {
    return crc32_calc(d.data(), d.size());
}

size_t zlib_crc(const datagram &d) {
    return crc32(0L, reinterpret_cast<const Bytef *>(d.data()), uInt(d.size()));
}

// Datagrams per second through fn over the pool, for about a second.
template <typename F>
double rate(const std::vector<datagram> &pool, F fn, size_t *sink) {
    size_t done = 0;
    const auto start = clock_type::now();
    std::chrono::duration<double> elapsed{};
    do {
        for (const auto &d : pool)
            *sink += fn(d);
        done += pool.size();
        elapsed = clock_type::now() - start;
    } while (elapsed.count() < seconds_per_run);
    return double(done) / elapsed.count();
}

double mean_size(const std::vector<datagram> &pool) {
    double total = 0;
    for (const auto &d : pool)
        total += double(d.size());
    return total / double(pool.size());
}

} // namespace

int main() {
    std::mt19937 rng(20261220);
    struct set {
        const char *name;
        std::vector<datagram> pool;
    } sets[] = {
        {"requests", requests()},
        {"valid announcements", announcements(rng)},
        {"garbage (random bytes)", random_garbage(rng)},
        {"garbage (bad CRC)", bad_crc(rng)},
    };
    size_t sink = 0;
    printf("%-24s %7s %14s %14s %8s %14s %8s\n", "datagrams", "bytes", "checked/s", "crc32_calc/s",
           "ratio", "zlib crc32/s", "ratio");
    for (const auto &s : sets) {
        const double path = rate(s.pool, receive_path, &sink);
        const double crc = rate(s.pool, table_crc, &sink);
        const double z = rate(s.pool, zlib_crc, &sink);
        printf("%-24s %7.1f %14.0f %14.0f %8.3f %14.0f %8.3f\n", s.name, mean_size(s.pool), path,
               crc, path / crc, z, path / z);
    }
    printf("(checked/s: check_message, then for announcements the Base64 decode, JSON parse and "
           "member reads; ratio: checked/s divided by CRC-32/s over the same bytes; sink %zu)\n",
           sink % 10);
    return 0;
}
