// The bus daemon's decisions: client and object ids, the object registry,
// lookups, and routing calls and their replies between clients. No sockets
// here: frames go out through router_io, and every message comes in parsed
// and checked (wire_parse).
#pragma once

#include "wire.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Where the router's frames go.
class router_io {
  public:
    virtual void send(uint32_t client, const std::vector<uint8_t> &frame) = 0;

  protected:
    ~router_io() = default;
};

class router {
  public:
    // random gives 32-bit numbers from which ids are drawn.
    router(router_io &io, uint32_t (*random)(void *state), void *random_state);

    // A new client: its id, unique among clients and objects.
    uint32_t client_add();
    // Sends the greeting that tells a client its id.
    void client_greet(uint32_t client);
    // The client is gone: its objects go, calls it made are forgotten, and
    // callers waiting on its objects get "no response".
    void client_remove(uint32_t client);

    // One message from client. A message the daemon does not serve, or one
    // without its required attributes, is answered with a status, as the
    // device's daemon does. False when the client broke the protocol (a
    // reply that is no reply): the caller then closes that client.
    bool handle(uint32_t client, const wire_message &msg);

    size_t object_count() const { return objects_.size(); }

  private:
    struct object {
        uint32_t owner;
        uint32_t type_id;
        std::string path; // empty: not listed
        std::vector<uint8_t> signature;
    };
    struct call {
        uint32_t owner;
        uint32_t object;
    };
    using call_key = std::pair<uint32_t, uint16_t>; // caller, its sequence number

    uint32_t new_id();
    void emit(uint32_t client, wire_writer &w);
    void status(uint32_t client, const wire_message &msg, int code);
    void ping(uint32_t client, const wire_message &msg);
    void lookup(uint32_t client, const wire_message &msg);
    void add_object(uint32_t client, const wire_message &msg);
    bool remove_object(uint32_t client, const wire_message &msg);
    bool invoke(uint32_t client, const wire_message &msg);
    bool reply(uint32_t client, const wire_message &msg);

    router_io &io_;
    uint32_t (*random_)(void *);
    void *random_state_;
    std::set<uint32_t> clients_;
    std::map<uint32_t, object> objects_;
    std::map<std::string, uint32_t> paths_; // byte order, as lists show them
    std::map<call_key, call> calls_;
};
