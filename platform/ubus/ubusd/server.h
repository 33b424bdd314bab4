// The bus daemon's transport: the listening socket, one non-blocking
// connection per client with its own input and output buffers, and the
// stop signals, all in one epoll loop. What the messages mean is the
// router's business.
#pragma once

#include "router.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

class server : public router_io {
  public:
    server();
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    // Replaces any file at path with the listening socket (mode 0666).
    // Gives false, with a message on stderr, when it cannot.
    bool listen_at(const char *path);

    // Serves until SIGTERM or SIGINT. Gives the exit status.
    int run();

    void send(uint32_t client, const std::vector<uint8_t> &frame) override;

  private:
    struct client {
        int fd;
        uint32_t id;
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
        size_t out_sent = 0;
        bool writing = false; // waiting for the socket to take more
        bool closing = false; // closed after the current round
    };

    void accept_clients();
    void read_client(client &c);
    void write_client(client &c);
    void watch_output(client &c, bool on);
    void close_marked();
    void release_buffers();
    void watch_listener(bool on);

    int epoll_fd_ = -1;
    int listen_fd_ = -1;
    int signal_fd_ = -1;
    std::string path_;
    ino_t socket_inode_ = 0; // of the socket at path_, to leave a successor's alone
    uint64_t random_state_;
    router router_;
    std::map<uint32_t, std::unique_ptr<client>> clients_;
    bool closing_any_ = false;
    bool listening_ = false;
    bool holding_ = false; // some client has a buffer to give back when idle
};
