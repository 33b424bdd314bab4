/*
 * Host stand-in for OpenWrt's libiwinfo: one backend, a simulated radio.
 *
 * Like the device's header this one has no extern "C" of its own: C++ code
 * wraps the include in extern "C" { }, and forgetting it fails to link on
 * the host just as it would on the device.
 *
 * Simulated radio. The directory is $IWINFO_SIM_DIR, or
 * /var/run/iwinfo-sim when that is unset or empty. Each wireless interface
 * is one text file named after the interface, holding lines "key=value":
 *
 *   bssid=0A:1B:2C:3D:4E:5F   copied as written (at most 17 characters)
 *   ssid=Some Net             at most IWINFO_ESSID_MAX_SIZE bytes, any byte
 *                             but a line end; may be empty
 *   frequency=2412            decimal MHz, optional sign
 *   signal=-61                decimal dBm, optional sign
 *   address=0a:1b:2c:3d:4e:60 the interface's own hardware address
 *   bssid=own                 bssid answers the own address (upper-case hex),
 *                             as stock OpenWrt's nl80211 backend does on a
 *                             station interface
 *   assoclist=0A:1B:2C:3D:4E:5F ...
 *                             the association list: addresses separated by
 *                             blanks or commas, each one entry with the
 *                             signal above (0 without one); empty: no entry.
 *                             On a station interface, the access point.
 *
 * The value is everything after the first '=' up to the line end (a
 * carriage return before it is dropped); nothing is trimmed. Lines without
 * '=', lines starting with '#' and unknown keys are ignored; a repeated key
 * takes its last value. The file is read afresh on every call, so a test can
 * move a station while a program runs (replace the file atomically with a
 * rename).
 *
 * iwinfo_backend() gives NULL for a NULL or empty name, a name that holds
 * '/' or is "." or "..", or when the interface's file cannot be read
 * (missing, a directory, or over 64 KiB: no interface file is that big).
 * An operation gives -1 when the file has gone, the key is missing, or its
 * value does not fit (a bssid over 17 characters, an ssid over 32 bytes, a
 * number that is not a whole decimal int, bssid=own without an address, an
 * assoclist entry that is not six hex pairs with colons); its output is then
 * untouched.
 */
#ifndef TAV_HOST_IWINFO_H
#define TAV_HOST_IWINFO_H

#include <stdint.h>

#define IWINFO_ESSID_MAX_SIZE 32
#define IWINFO_BUFSIZE 24 * 1024

/* One peer of the association list. The device's library has grown this
 * record over the years: programs use mac and signal and take the record's
 * size from the header they are built with. */
struct iwinfo_assoclist_entry {
    uint8_t mac[6];
    int8_t signal;
    int8_t signal_avg;
    int8_t noise;
    uint32_t inactive;
    uint32_t connected_time;
    uint32_t rx_packets;
    uint32_t tx_packets;
};

struct iwinfo_ops {
    const char *name;

    int (*probe)(const char *ifname);
    /* buf: at least 18 bytes; gets the text and a terminator */
    int (*bssid)(const char *ifname, char *buf);
    /* buf: at least IWINFO_ESSID_MAX_SIZE + 1 bytes; gets the bytes and a
     * terminator */
    int (*ssid)(const char *ifname, char *buf);
    int (*frequency)(const char *ifname, int *mhz);
    int (*signal)(const char *ifname, int *dbm);

    /* Not simulated: always NULL (assoclist excepted). */
    int (*mode)(const char *ifname, int *mode);
    int (*channel)(const char *ifname, int *channel);
    int (*txpower)(const char *ifname, int *dbm);
    int (*bitrate)(const char *ifname, int *kbps);
    int (*noise)(const char *ifname, int *dbm);
    int (*quality)(const char *ifname, int *quality);
    int (*quality_max)(const char *ifname, int *quality);
    /* Simulated: buf (IWINFO_BUFSIZE bytes) gets consecutive entries, *len
     * their size in bytes. */
    int (*assoclist)(const char *ifname, char *buf, int *len);
    int (*scanlist)(const char *ifname, char *buf, int *len);
    int (*freqlist)(const char *ifname, char *buf, int *len);

    void (*close)(void);
};

/* The simulated backend when ifname has a file in the simulation
 * directory, else NULL. The table is static; never free it. */
const struct iwinfo_ops *iwinfo_backend(const char *ifname);

/* The backend called name ("sim" on the host), or NULL. */
const struct iwinfo_ops *iwinfo_backend_by_name(const char *name);

/* The backend name for ifname, or NULL. */
const char *iwinfo_type(const char *ifname);

/* Releases what the library holds. The simulation holds nothing between
 * calls, so this only keeps the device's calling pattern. */
void iwinfo_finish(void);

#endif /* TAV_HOST_IWINFO_H */
