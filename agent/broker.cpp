// The agent's one MQTT session. The library runs no thread here: the event
// loop watches the client's socket (edge-triggered) and broker_timer does the
// flushing, the keepalive and the reconnect attempts, each of which starts
// from a new client. The library only queues what it sends; the session
// writes the queue once per loop turn, so that a turn's packets (the
// acknowledgements of the messages read, a worker's lines) share segments.
#include "broker.h"

#include "agent_event.h"
#include "broker_states.h"
#include "credentials.h"
#include "flow_control.h"
#include "log.h"
#include "resend_filter.h"
#include "routing.h"
#include "session_expiry.h"
#include "stats.h"
#include "ubox.h"
#include "worker.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

constexpr int DEFAULT_PORT = 1883;
constexpr int KEEPALIVE_SECONDS = 30;
constexpr int QOS = 1;
// Publications the library sends ahead of their acknowledgements: the
// publish window, which worker lines and bus publications share.
constexpr int SEND_MAXIMUM = PUBLISH_WINDOW;
// After a broker refused MQTT v5, the attempt with 3.1.1 follows from the
// loop at once.
constexpr int FALLBACK_DELAY_MS = 1;
constexpr const char *SUBSCRIPTIONS[] = {"offline/#", "upload/#", "rpc_rsp/#"};

struct client_deleter {
    void operator()(struct mosquitto *client) const { mosquitto_destroy(client); }
};
struct text_deleter {
    void operator()(char *text) const { free(text); }
};
using client_handle = std::unique_ptr<struct mosquitto, client_deleter>;
using text_handle = std::unique_ptr<char, text_deleter>;

void on_socket_event(struct uloop_fd *watcher, unsigned int events);
void on_timer(struct uloop_timeout *timer);
void on_read_again(struct uloop_timeout *timer);
void on_flush(struct uloop_timeout *timer);
void flush_soon();

// The session, one for the whole process.
struct broker_link {
    client_handle client;
    int state = BROKER_DISCONNECTED;
    text_handle client_id;
    mqtt_credentials credentials;
    text_handle host;
    // 0 until broker_start sets it (broker_port() gives 1883 then): the
    // record starts all zero and takes no room in the program file.
    int port = 0;
    struct uloop_fd socket_watcher = {};
    struct uloop_timeout timer = {};
    bool library_ready = false;

    // MQTT v5 unless the broker refused it on the last attempt: the next
    // attempt, and only that one, speaks 3.1.1.
    bool v5 = false;
    bool v5_refused = false;
    // Seconds the broker keeps a v5 session after a disconnect; 0: clean.
    uint32_t session_expiry_s = 0;
    resend_filter resends;

    // Flow control of the current client.
    int unacked = 0;           // QoS 1 publications awaiting their PUBACK
    bool read_pending = false; // the socket may hold what has not been read
    int messages_read = 0;     // by the library's message callback, ever
    int acks_read = 0;         // PUBACKs, ever
    int64_t last_read_ms = 0;  // the last mosquitto_loop_read call
    int64_t last_ack_ms = 0;   // the last PUBACK
    // Since when the gate has refused to read, and whether reading goes on
    // past it (read_decision, flow_control.h).
    read_pause pause;
    // Reads on after the other events when one event's share is used up
    // or a pause ends.
    struct uloop_timeout read_again = {};
    // A connect call has started the TCP handshake and the socket has not
    // been writable since: nothing can be written yet.
    bool handshake_pending = false;
    // Packets queued in the library since the last write of the queue, as
    // far as the session knows them (its publications, one acknowledgement
    // per message read); the write at the end of the turn.
    int queued = 0;
    struct uloop_timeout flush = {};
};

broker_link session;

int64_t now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Whether the session may make one more read now (flow_control.h), and
// keeps since when it may not.
bool read_allowed_now() {
    read_gate gate{workers_waiting(),
                   workers_waiting_bytes(),
                   session.unacked,
                   workers_output_held(),
                   false,
                   session.v5 ? RECEIVE_MAXIMUM : 0};
    return read_decision(gate, now_ms(), session.last_ack_ms, &session.pause);
}

// A new client starts with nothing in flight and nothing read; the old
// one's unacknowledged publications are gone with it.
void take_client(struct mosquitto *client) {
    session.client.reset(client);
    session.unacked = 0;
    session.read_pending = false;
    session.last_read_ms = now_ms();
    session.queued = 0;
    session.last_ack_ms = session.last_read_ms;
    session.pause = read_pause{};
    uloop_timeout_cancel(&session.read_again);
    uloop_timeout_cancel(&session.flush);
    workers_window_opened();
}

void stop_watching() {
    // Also drops events already fetched for the descriptor; harmless when
    // the loop has removed it after an error.
    uloop_fd_delete(&session.socket_watcher);
}

void watch_socket() {
    stop_watching();
    int fd = mosquitto_socket(session.client.get());
    if (fd < 0)
        return;
    // Workers and event dispatchers must not keep the broker connection open.
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    session.socket_watcher.fd = fd;
    session.socket_watcher.cb = on_socket_event;
    uloop_fd_add(&session.socket_watcher, ULOOP_READ | ULOOP_WRITE | ULOOP_EDGE_TRIGGER);
}

void subscribe_all() {
    for (const char *topic : SUBSCRIPTIONS)
        if (mosquitto_subscribe(session.client.get(), nullptr, topic, QOS) == MOSQ_ERR_SUCCESS)
            ++session.queued;
    flush_soon();
}

void apply(const link_step &step) {
    if (session.state == BROKER_CONNECTED && step.next_state != BROKER_CONNECTED) {
        ++stats.connections_lost;
        stats.connected_since = -1;
    }
    if (step.stop_watching)
        stop_watching();
    if (step.watch)
        watch_socket();
    session.state = step.next_state;
    if (step.agent_event)
        raise_agent_event(step.agent_event);
    if (step.subscribe)
        subscribe_all();
    if (step.timer_ms > 0)
        uloop_timeout_set(&session.timer, step.timer_ms);
}

// A broker that speaks MQTT 3.1.1 only answers a v5 connect with its
// "unacceptable protocol version" (which the library passes on as such when
// the answer has the 3.1.1 form) or with v5's "unsupported protocol version".
bool refuses_v5(int result) {
    return result == CONNACK_REFUSED_PROTOCOL_VERSION ||
           result == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION;
}

void on_connect(struct mosquitto *, void *, int result, int flags) {
    if (result == 0) {
        ++stats.connections_accepted;
        stats.connected_since = stats_now_seconds();
        log_message(2, "connect to mqtt server ok");
        // Bit 0 of the acknowledge flags: the broker kept the last session.
        session.resends.connection_accepted(session.v5 && (flags & 1) != 0);
        apply(link_next(session.state, LINK_ACCEPTED));
        return;
    }
    int code = connack_code_v311(result);
    log_message(0, "connect to mqtt server error (%s)",
                code < 128 ? mosquitto_connack_string(code) : mosquitto_reason_string(code));
    link_step step = link_next(session.state, LINK_REFUSED);
    if (session.v5 && refuses_v5(result)) {
        // Without MQTT v5 the broker keeps to no limit of the agent's on
        // what it sends ahead: the read gate falls back to its 3.1.1 rule.
        ++stats.mqtt_v5_refused;
        log_message(1, "broker refused MQTT v5: connecting again with MQTT 3.1.1");
        session.v5_refused = true;
        step.timer_ms = FALLBACK_DELAY_MS;
    }
    apply(step);
}

void on_disconnect(struct mosquitto *, void *, int reason) {
    log_message(0, "disconnect from mqtt server, %s", mosquitto_strerror(reason));
    apply(link_next(session.state, LINK_LOST));
    // The library ends a connection whose v5 refusal came in 3.1.1's form
    // as a protocol error: the attempt with 3.1.1 still follows at once.
    if (session.v5_refused)
        uloop_timeout_set(&session.timer, FALLBACK_DELAY_MS);
    // Lines waiting for acknowledgements from this session are lost with
    // it; their workers go on.
    workers_window_opened();
}

void on_subscribe(struct mosquitto *, void *, int message_id, int qos_count,
                  const int *granted_qos) {
    // The broker grants one QoS per filter; -1 stands in should it send none.
    log_message(2, "subscribed (mid: %d): %d", message_id,
                qos_count > 0 && granted_qos ? granted_qos[0] : -1);
}

void on_unsubscribe(struct mosquitto *, void *, int message_id) {
    log_message(2, "unsubscribed (mid: %d)", message_id);
}

void on_library_message(struct mosquitto *client, void *context,
                        const struct mosquitto_message *message) {
    ++session.messages_read;
    if (message->qos > 0) {
        ++session.queued; // its acknowledgement
        if (session.resends.is_resend(message->mid, message->topic, message->payload,
                                      message->payloadlen > 0 ? size_t(message->payloadlen) : 0)) {
            // Queued or handed to a worker on the last connection already.
            ++stats.received_resent;
            return;
        }
    }
    on_message(client, context, message);
}

// The broker's PUBACK for one of the client's QoS 1 publications.
void on_publish(struct mosquitto *client, void *, int) {
    if (client != session.client.get() || session.unacked == 0)
        return;
    --session.unacked;
    ++session.acks_read;
    session.last_ack_ms = now_ms();
    workers_window_opened();
    broker_read_room_changed();
}

void on_library_log(struct mosquitto *, void *, int level, const char *text) {
    if (level == MOSQ_LOG_ERR)
        log_message(1, "mosquitto internal error(%d %s)", level, text);
}

void set_client_callbacks(struct mosquitto *client) {
    mosquitto_subscribe_callback_set(client, on_subscribe);
    mosquitto_unsubscribe_callback_set(client, on_unsubscribe);
    mosquitto_connect_with_flags_callback_set(client, on_connect);
    mosquitto_message_callback_set(client, on_library_message);
    mosquitto_publish_callback_set(client, on_publish);
    mosquitto_disconnect_callback_set(client, on_disconnect);
    mosquitto_log_callback_set(client, on_library_log);
}

// The MQTT v5 settings of a new client: the Receive Maximum and, unless it
// is 0, the session expiry. The library takes the CONNECT properties only
// from mosquitto_connect_bind_v5, whose connect blocks; it keeps them for
// the client's later connects, and keeps them before it checks the port,
// so a call with no port (refused, nothing sent) leaves them for the
// non-blocking connect. 0, or the library's error.
int set_v5_options(struct mosquitto *client) {
    int result = mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (result == MOSQ_ERR_SUCCESS)
        result = mosquitto_int_option(client, MOSQ_OPT_RECEIVE_MAXIMUM, RECEIVE_MAXIMUM);
    if (result != MOSQ_ERR_SUCCESS || session.session_expiry_s == 0)
        return result;
    mosquitto_property *properties = nullptr;
    result = mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                          session.session_expiry_s);
    if (result == MOSQ_ERR_SUCCESS) {
        result = mosquitto_connect_bind_v5(client, session.host.get(), -1, KEEPALIVE_SECONDS,
                                           nullptr, properties);
        result = result == MOSQ_ERR_INVAL ? MOSQ_ERR_SUCCESS : result;
    }
    mosquitto_property_free_all(&properties);
    return result;
}

// A new client under the kept id, no user data; null after logging why the
// library refused. It speaks MQTT v5 and asks for a kept session when a
// session expiry is set, unless the broker refused v5 on the last attempt:
// then 3.1.1 with a clean session. out_of_memory is the text for ENOMEM,
// which differs between the first client and the later ones.
struct mosquitto *new_client(const char *out_of_memory) {
    session.v5 = !session.v5_refused;
    session.v5_refused = false;
    bool clean = !session.v5 || session.session_expiry_s == 0;
    errno = 0;
    struct mosquitto *client = mosquitto_new(session.client_id.get(), clean, nullptr);
    if (client && session.v5 && set_v5_options(client) != MOSQ_ERR_SUCCESS) {
        // Only out of memory gets here.
        mosquitto_destroy(client);
        errno = ENOMEM;
        client = nullptr;
    }
    if (client) {
        // Every message is a small packet whose answer is awaited; Nagle's
        // algorithm would hold each one back until the broker's delayed
        // acknowledgement (about 40 ms a message).
        mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
        // The library would send only 20 publications ahead of their
        // acknowledgements and keep the rest; the publish window bounds
        // worker output already, so the library may send all of it.
        mosquitto_int_option(client, MOSQ_OPT_SEND_MAXIMUM, SEND_MAXIMUM);
        return client;
    }
    if (errno == ENOMEM)
        log_message(0, "%s", out_of_memory);
    else if (errno == EINVAL)
        log_message(0, "Error: Invalid id and/or clean_session");
    else // an id that is no UTF-8 text, or too long for MQTT
        log_message(0, "Error: no mqtt client for id %s", session.client_id.get());
    return nullptr;
}

int set_credentials(struct mosquitto *client) {
    return mosquitto_username_pw_set(client, session.credentials.username,
                                     session.credentials.password);
}

// Starts the connection without waiting for it: the TCP handshake and the
// broker's answer complete under the socket watch, so that an unreachable
// broker never holds up the loop. Only the name lookup (getaddrinfo) still
// runs in the call: a host given by name may wait for a resolver.
int connect_client() {
    int result = mosquitto_connect_async(session.client.get(), session.host.get(), session.port,
                                         KEEPALIVE_SECONDS);
    session.handshake_pending = result == MOSQ_ERR_SUCCESS;
    // From here on the library only queues: every later call that sends
    // (publish, subscribe, the acknowledgements of a read, the keepalive,
    // the disconnect) leaves its packet to flush_writes. The connect itself
    // still tries its write at once, so that a broker that refuses on the
    // spot is reported by this call, as the log lines say.
    mosquitto_threaded_set(session.client.get(), true);
    return result;
}

// Reads what the socket holds, one library call after another, until it is
// drained (EAGAIN), this event's share of MESSAGES_PER_EVENT messages is
// used up (the rest follows from the loop, after the other events), or the
// wait queue has no room for what the next call may bring: reading then
// pauses, the broker keeps the messages, and broker_read_room_changed goes
// on. A keepalive read makes one call whatever the queue holds.
void read_some(bool keepalive) {
    int first = session.messages_read;
    for (int calls = 0; calls < MESSAGES_PER_EVENT; ++calls) {
        if (!keepalive && !read_allowed_now())
            return;
        if (session.messages_read - first >= MESSAGES_PER_EVENT)
            break;
        errno = 0;
        session.last_read_ms = now_ms();
        int messages_before = session.messages_read;
        int acks_before = session.acks_read;
        int result = mosquitto_loop_read(session.client.get(), 1);
        int messages = session.messages_read - messages_before;
        int acks = session.acks_read - acks_before;
        if (session.pause.past_gate && reading_past_gate_ends(messages, acks))
            session.pause.past_gate = false;
        if (result != MOSQ_ERR_SUCCESS) {
            log_message(2, "mosquitto_loop_read error(%s)", mosquitto_strerror(result));
            session.read_pending = false;
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // During a burst the broker sends the next message once the
            // last is acknowledged (one in flight): look again on the next
            // turn rather than waiting for its read event behind the
            // others. A look that finds nothing ends that.
            session.read_pending = session.messages_read != first && !keepalive;
            if (session.read_pending)
                uloop_timeout_set(&session.read_again, 0);
            return;
        }
        // A loss found by the read has ended this client's session.
        if (session.state == BROKER_DISCONNECTED || keepalive)
            return;
    }
    uloop_timeout_set(&session.read_again, 0);
}

void set_cork(int fd, int on) {
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

// Writes what the library holds until nothing waits or the socket is full;
// a write event or the timer goes on from there. The library writes each
// packet on its own; with more than one, the socket is corked meanwhile so
// that they leave as one segment (TCP_NODELAY would send each at once).
// Corking only from three packets, which spares the two calls for a
// worker's usual two lines, left one message in flight where it was
// (bench/agent: 169.3 against 168.5 us a message) and made 16 in flight
// and bursts slower (94.5 against 91.6, 91.6 against 85.7), one run.
void flush_writes() {
    uloop_timeout_cancel(&session.flush);
    int corked = -1;
    if (session.queued > 1 && mosquitto_want_write(session.client.get())) {
        corked = mosquitto_socket(session.client.get());
        set_cork(corked, 1);
    }
    session.queued = 0;
    while (mosquitto_want_write(session.client.get())) {
        errno = 0;
        int result = mosquitto_loop_write(session.client.get(), 1);
        if (result != MOSQ_ERR_SUCCESS) {
            log_message(2, "mosquitto_loop_write error(%s)", mosquitto_strerror(result));
            break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            log_message(2, "mosquitto_loop_write(socket bufferr is full)");
            break;
        }
    }
    // The socket is the library's, so it is still open unless a write
    // found the connection gone (and then closed it).
    if (corked >= 0 && mosquitto_socket(session.client.get()) == corked)
        set_cork(corked, 0);
}

// The write at the end of this loop turn: after the event being handled,
// whatever else it queues.
void flush_soon() {
    if (!session.flush.pending)
        uloop_timeout_set(&session.flush, 0);
}

void on_flush(struct uloop_timeout *) {
    if (session.client && session.state != BROKER_DISCONNECTED && !session.handshake_pending)
        flush_writes();
}

void on_socket_event(struct uloop_fd *watcher, unsigned int events) {
    if (session.state == BROKER_DISCONNECTED)
        return;
    // A hang-up or error can come without a read event; a read lets the
    // library find the loss and report it.
    if ((events & ULOOP_READ) || watcher->eof || watcher->error) {
        session.read_pending = true;
        read_some(false);
    }
    if (events & ULOOP_WRITE)
        session.handshake_pending = false;
    if (session.state == BROKER_DISCONNECTED)
        return;
    mosquitto_loop_misc(session.client.get());
    if (session.state != BROKER_DISCONNECTED && !session.handshake_pending)
        flush_writes();
}

void on_read_again(struct uloop_timeout *) {
    if (session.state == BROKER_DISCONNECTED || !session.read_pending)
        return;
    read_some(false);
    if (session.state != BROKER_DISCONNECTED)
        flush_writes();
}

void reconnect() {
    stop_watching();
    session.client.reset();
    struct mosquitto *client = new_client("Error: Out of memory (new mosquitto)");
    if (!client)
        return; // no further attempt
    take_client(client);
    set_credentials(client);
    set_client_callbacks(client);
    int result = connect_client();
    log_message(0, "try reconnect to mqtt server, %s", mosquitto_strerror(result));
    if (result == MOSQ_ERR_SUCCESS)
        log_message(0, "reconnect to mqtt server ok");
    apply(link_next(session.state, result == MOSQ_ERR_SUCCESS ? LINK_STARTED : LINK_NOT_STARTED));
}

void on_timer(struct uloop_timeout *) {
    if (session.state == BROKER_DISCONNECTED) {
        reconnect();
        return;
    }
    // Paused reading still reads now and then, so that the library sees the
    // broker's answers to its pings.
    if (session.read_pending) {
        timer_read read = timer_read_now(read_allowed_now(), now_ms(), session.last_read_ms);
        if (read == timer_read::gated) {
            // Acknowledgements overdue (see read_allowed_now).
            read_some(false);
        } else if (read == timer_read::keepalive) {
            log_message(3, "one read to keep the mqtt session (%d waiting)", workers_waiting());
            read_some(true);
        }
    }
    if (session.state != BROKER_DISCONNECTED)
        mosquitto_loop_misc(session.client.get());
    if (session.state != BROKER_DISCONNECTED && !session.handshake_pending)
        flush_writes();
    // A loss found just now has set the retry period already.
    if (session.state != BROKER_DISCONNECTED)
        uloop_timeout_set(&session.timer, SERVICE_PERIOD_MS);
}

void release_library() {
    if (session.library_ready)
        mosquitto_lib_cleanup();
    session.library_ready = false;
}

} // namespace

int broker_start(const char *host, int port, const char *client_id) {
    session.client_id.reset(strdup(client_id));
    if (!session.client_id) {
        log_message(0, "Error: Out of memory(strdup %s)", client_id);
        return -1;
    }
    if (credentials_from_environment(client_id, &session.credentials) < 0)
        return -1;
    session.host.reset(strdup(host));
    if (!session.host) {
        log_message(0, "Error: Out of memory(strdup %s)", host);
        return -1;
    }
    session.port = port > 0 ? port : DEFAULT_PORT;
    session.session_expiry_s = session_expiry_from_environment();

    mosquitto_lib_init();
    session.library_ready = true;
    log_message(2, "mqtt client id %s", client_id);

    struct mosquitto *client = new_client("Error: Out of memory");
    int refused = MOSQ_ERR_SUCCESS;
    if (client && (refused = set_credentials(client)) != MOSQ_ERR_SUCCESS) {
        // Only a user name that is no UTF-8 text gets here; every later
        // client would be refused as well.
        log_message(0, "Error: mqtt user name refused (%s)", mosquitto_strerror(refused));
        mosquitto_destroy(client);
        client = nullptr;
    }
    if (!client) {
        release_library();
        session.host.reset();
        return -1;
    }
    take_client(client);
    set_client_callbacks(client);
    session.timer.cb = on_timer;
    session.read_again.cb = on_read_again;
    session.flush.cb = on_flush;

    int result = connect_client();
    log_message(0, "connect to mqtt server, %s", mosquitto_strerror(result));
    link_step step =
        link_next(session.state, result == MOSQ_ERR_SUCCESS ? LINK_STARTED : LINK_NOT_STARTED);
    // The first period after start is the retry period, connecting or not.
    step.timer_ms = RETRY_PERIOD_MS;
    apply(step);
    return 0;
}

void broker_stop() {
    session.client_id.reset();
    credentials_release(&session.credentials);
    session.host.reset();
    if (session.client) {
        log_message(2, "stop tavac");
        // The library reports the disconnect it sends through on_disconnect;
        // the session ends here, so nothing may follow from it (no "offline").
        mosquitto_disconnect_callback_set(session.client.get(), nullptr);
        // The disconnect goes out behind whatever this turn has queued.
        if (mosquitto_disconnect(session.client.get()) == MOSQ_ERR_SUCCESS) {
            ++session.queued;
            flush_writes();
        }
        stop_watching();
        session.client.reset();
    }
    uloop_timeout_cancel(&session.timer);
    uloop_timeout_cancel(&session.read_again);
    uloop_timeout_cancel(&session.flush);
    session.state = BROKER_DISCONNECTED;
    release_library();
}

int mqtt_publish(const char *topic, const void *payload, int length) {
    if (!session.client)
        return -1;
    // The payload need not end with a zero byte: the line shows at most
    // length bytes of it.
    log_message(4, "%s/%.*s", topic ? topic : "", length > 0 && payload ? length : 0,
                payload ? static_cast<const char *>(payload) : "");
    int result =
        mosquitto_publish(session.client.get(), nullptr, topic, length, payload, QOS, false);
    if (result == MOSQ_ERR_SUCCESS) {
        ++session.unacked;
        ++session.queued;
        flush_soon();
    }
    ++(result == MOSQ_ERR_SUCCESS ? stats.published : stats.publish_refused);
    return result;
}

int publications_unacked() {
    return session.unacked;
}

bool publish_window_has_room() {
    return session.state == BROKER_DISCONNECTED || publish_window_open(session.unacked);
}

void broker_read_room_changed() {
    if (session.client && session.state != BROKER_DISCONNECTED && session.read_pending &&
        read_allowed_now())
        uloop_timeout_set(&session.read_again, 0);
}

int broker_state() {
    return session.state;
}

// Never null: an empty text when no host is kept (before broker_start, after
// a failed start, after broker_stop).
const char *broker_host() {
    return session.host ? session.host.get() : "";
}

int broker_port() {
    return session.port > 0 ? session.port : DEFAULT_PORT;
}
