// The agent's one MQTT session. The library runs no thread here: the event
// loop watches the client's socket (edge-triggered) and broker_timer does the
// flushing, the keepalive and the reconnect attempts, each of which starts
// from a new client. The library only queues what it sends; the session
// writes the queue once per loop turn, so that a turn's packets (the
// acknowledgements of the messages read, a worker's lines) share segments.
//
// Reading: the library acknowledges a message as it reads it, so the session
// looks at the next packet first (packet_peek.h) and lets the library read a
// message only when there is room to run it (may_take_message); everything
// else the broker sends is read at once. Each library read takes one packet
// (see read_one_packet). While a message waits unread at the head of the
// socket the library would read nothing else either, so the keepalive is the
// session's own: it pings the broker itself and watches the socket for its
// answer and for the broker's end.
//
// Publishing: only while connected, within the broker's Receive Maximum, and
// every publication is kept (inflight.h) until the broker acknowledges it;
// what a lost connection leaves unacknowledged goes out again first after
// the next accepted one.
#include "broker.h"

#include "agent_event.h"
#include "broker_states.h"
#include "credentials.h"
#include "flow_control.h"
#include "inflight.h"
#include "keepalive.h"
#include "log.h"
#include "packet_peek.h"
#include "refusals.h"
#include "resend_filter.h"
#include "routing.h"
#include "session_expiry.h"
#include "stats.h"
#include "ubox.h"
#include "bus_publish.h"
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
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

constexpr int DEFAULT_PORT = 1883;
constexpr int KEEPALIVE_SECONDS = 30;
constexpr int QOS = 1;
// After a broker refused MQTT v5, the attempt with 3.1.1 follows from the
// loop at once.
constexpr int FALLBACK_DELAY_MS = 1;
// A broker that closes the connection on a v5 connect without an answer
// this many times in a row is taken to refuse v5.
constexpr int V5_CLOSED_ATTEMPTS = 2;
// How long the broker gets to close its side after the session's
// DISCONNECT before the socket is closed all the same.
constexpr int CLOSE_WAIT_MS = 1000;
// At the end of the stop, within procd's 5 s after the drain's 4.
constexpr int FINAL_CLOSE_WAIT_MS = 500;
// How often the drain after SIGTERM looks whether everything is done, and
// how many looks in a row find the window stuck before a new connection;
// outside the stop the service timer looks (each SERVICE_PERIOD_MS).
constexpr int DRAIN_CHECK_MS = 20;
constexpr int STUCK_CHECKS = 3;
constexpr int STUCK_CHECKS_RUNNING = 2;
constexpr int RENEW_MIN_MS = 10;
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
void flush_writes();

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

    // A v5 connect answered by a closed connection, in a row.
    int v5_closed = 0;
    // The Receive Maximum the session asks for: the worker limit.
    int receive_maximum = DEFAULT_MAX_WORKERS;
    // SIGTERM: no new messages are taken.
    bool stopping = false;
    // Checks in a row that found the window full and its acknowledgements
    // behind a message that cannot be taken.
    int window_stuck = 0;
    // The connection is being ended for a fresh window: no change of the
    // link for the device (no hotplug event, not counted as lost).
    bool renewing = false;
    // The broker's Receive Maximum from its last CONNACK (0: not known), and
    // the Receive Maximum asked for on the current connection.
    int broker_window = 0;
    int asked_receive_maximum = DEFAULT_MAX_WORKERS;
    int64_t last_renew_ms = -1000000;
    struct uloop_timeout renew = {};
    // Ending the connection: the session writes what is queued, then its
    // DISCONNECT, ends its side and discards what comes until the broker's
    // end (closing, half_closed); final_close: at the end of the stop.
    bool closing = false;
    bool half_closed = false;
    bool final_close = false;
    int close_wait_ms = CLOSE_WAIT_MS;
    struct uloop_timeout close_timeout = {};

    // Publications not acknowledged yet, also across connections.
    inflight sent{INFLIGHT_MAX_BYTES};
    refusals refused;

    // Of the current client.
    int window = PUBLISH_WINDOW_MAX; // the broker's Receive Maximum
    int keepalive_ms = KEEPALIVE_SECONDS * 1000;
    int messages_read = 0;     // by the library's message callback, ever
    bool gated = false;        // a message waits unread at the head of the socket
    bool in_message = false;   // the library has read part of a message
    int64_t last_write_ms = 0; // the last packet written
    int64_t ping_sent_ms = -1; // an unanswered ping of the session's own
    int64_t ping_bytes = -1;   // bytes received when it was written
    bool ping_half = false;    // one byte of that ping is still to be written
    // Reads on after the other events when one event's share is used up
    // or room opens.
    struct uloop_timeout read_again = {};
    // A connect call has started the TCP handshake and the socket has not
    // been writable since: nothing can be written yet.
    bool handshake_pending = false;
    // Packets queued in the library since the last write of the queue, as
    // far as the session knows them (its publications, one acknowledgement
    // per message read); the write at the end of the turn.
    int queued = 0;
    struct uloop_timeout flush = {};
    struct uloop_timeout drain = {};
};

broker_link session;

int64_t now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Whether the output waits for acknowledgements that the broker may have
// sent behind messages not read yet.
bool acks_awaited() {
    return workers_output_held() && session.sent.unacked() > 0;
}

// Whether the message at the head of the socket (packet bytes) may be read.
bool session_kept();

bool take_allowed(size_t packet) {
    // On a clean session a new connection would lose what waits unread, so
    // the read-through to the acknowledgements goes on as far as the wait
    // queue holds (QUEUE_MAX_MESSAGES) instead.
    int ahead = session_kept() ? session.asked_receive_maximum : QUEUE_MAX_MESSAGES;
    take_gate gate{workers_running(), workers_waiting(), workers_limit(), acks_awaited(), ahead,
                   session.stopping};
    if (!may_take_message(gate) || workers_waiting() >= QUEUE_MAX_MESSAGES)
        return false;
    // Its envelope needs room in the wait queue: JSON escapes a byte in at
    // most six.
    return workers_waiting() == 0 || workers_waiting_bytes() + 6 * packet + 64 <= QUEUE_MAX_BYTES;
}

// A new client starts with nothing read and the broker's limits unknown;
// publications not acknowledged wait for the next accepted connection.
void take_client(struct mosquitto *client) {
    session.client.reset(client);
    session.sent.connection_lost();
    session.window = PUBLISH_WINDOW_MAX;
    session.keepalive_ms = KEEPALIVE_SECONDS * 1000;
    session.gated = false;
    session.in_message = false;
    session.last_write_ms = now_ms();
    session.ping_sent_ms = -1;
    session.ping_half = false;
    session.queued = 0;
    session.closing = false;
    session.half_closed = false;
    uloop_timeout_cancel(&session.read_again);
    uloop_timeout_cancel(&session.flush);
    uloop_timeout_cancel(&session.close_timeout);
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
    bool quiet = session.stopping || session.renewing;
    if (session.state == BROKER_CONNECTED && step.next_state != BROKER_CONNECTED && !quiet) {
        ++stats.connections_lost;
        stats.connected_since = -1;
    }
    if (step.stop_watching)
        stop_watching();
    if (step.watch)
        watch_socket();
    session.state = step.next_state;
    // The connections of the stop, and one renewed for a fresh window, are
    // no change of the device's link.
    if (step.agent_event && !quiet)
        raise_agent_event(step.agent_event);
    if (step.subscribe)
        subscribe_all();
    if (step.timer_ms > 0)
        uloop_timeout_set(&session.timer, step.timer_ms);
}

// The library's read loop goes on to the next packet unless the system
// error number says EAGAIN after a packet, and it reads as many packets as
// it has QoS messages in flight. The session sets EAGAIN before each read
// and every callback leaves it so, so that one call reads exactly the packet
// the session looked at, and a message behind it is not taken unasked.
void read_one_packet_after_callback() {
    errno = EAGAIN;
}

// A refused publication: counted, and logged once per reason and prefix.
// reason is the broker's reason code (0x80 and above) or, from 1000 on, the
// library's error that refused the call.
void publication_refused(int reason, const char *topic) {
    ++stats.publish_refused;
    refusals::verdict v = session.refused.note(reason, topic);
    if (v == refusals::verdict::quiet)
        return;
    char prefix[refusals::PREFIX_MAX];
    refusals::prefix_of(topic, prefix);
    const char *why =
        reason >= 1000 ? mosquitto_strerror(reason - 1000) : mosquitto_reason_string(reason);
    log_message(1, "publication to %s refused: %s", prefix, why ? why : "unknown reason");
    if (v == refusals::verdict::log_last)
        log_message(1, "further kinds of refused publications are counted, not logged");
}

// Hands a kept publication to the library. 0 when it was sent or waits to
// be sent again (no connection); otherwise the library refused it for good,
// and it is gone.
int send_kept(inflight::record *r) {
    int mid = 0;
    int result =
        mosquitto_publish(session.client.get(), &mid, r->topic, r->length, r->payload, QOS, false);
    if (result == MOSQ_ERR_SUCCESS) {
        session.sent.sent(r, mid);
        ++session.queued;
        flush_soon();
        return 0;
    }
    if (result == MOSQ_ERR_NO_CONN)
        return 0;
    publication_refused(1000 + result, r->topic);
    session.sent.remove(r);
    return result;
}

// What the last connection left unacknowledged, first and in order, as far
// as the window allows.
void send_again() {
    while (session.state == BROKER_CONNECTED &&
           publish_window_open(session.sent.unacked(), session.window)) {
        inflight::record *r = session.sent.next_unsent();
        if (!r)
            break;
        ++stats.publish_resent;
        send_kept(r);
    }
}

// A broker that speaks MQTT 3.1.1 only answers a v5 connect with its
// "unacceptable protocol version" (which the library passes on as such when
// the answer has the 3.1.1 form) or with v5's "unsupported protocol version".
bool refuses_v5(int result) {
    return result == CONNACK_REFUSED_PROTOCOL_VERSION ||
           result == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION;
}

void fall_back_to_v311() {
    // Without MQTT v5 the broker keeps to no Receive Maximum of the agent's:
    // the read gate still reads a message only when it may take it.
    ++stats.mqtt_v5_refused;
    log_message(1, "broker refused MQTT v5: connecting again with MQTT 3.1.1");
    session.v5_refused = true;
}

// The broker's limits from its CONNACK: the publications it takes ahead of
// their acknowledgements, and its keepalive when it sets one.
void take_broker_limits(const mosquitto_property *properties) {
    uint16_t receive_maximum = 0;
    if (mosquitto_property_read_int16(properties, MQTT_PROP_RECEIVE_MAXIMUM, &receive_maximum,
                                      false))
        session.window =
            receive_maximum < PUBLISH_WINDOW_MAX ? receive_maximum : PUBLISH_WINDOW_MAX;
    uint16_t keepalive = 0;
    if (mosquitto_property_read_int16(properties, MQTT_PROP_SERVER_KEEP_ALIVE, &keepalive, false) &&
        keepalive > 0)
        session.keepalive_ms = int(keepalive) * 1000;
    stats.publish_window = uint32_t(session.window);
}

void renewal_failed();

void on_connect(struct mosquitto *, void *, int result, int flags,
                const mosquitto_property *properties) {
    if (result == 0) {
        bool renewed = session.renewing || session.stopping;
        session.renewing = false;
        if (!renewed) {
            ++stats.connections_accepted;
            stats.connected_since = stats_now_seconds();
        }
        session.v5_closed = 0;
        log_message(2, "connect to mqtt server ok");
        take_broker_limits(properties);
        // Bit 0 of the acknowledge flags: the broker kept the last session.
        session.resends.connection_accepted(session.v5 && (flags & 1) != 0);
        apply(link_next(session.state, LINK_ACCEPTED));
        send_again();
        workers_window_opened();
        read_one_packet_after_callback();
        return;
    }
    renewal_failed();
    int code = connack_code_v311(result);
    log_message(0, "connect to mqtt server error (%s)",
                code < 128 ? mosquitto_connack_string(code) : mosquitto_reason_string(code));
    link_step step = link_next(session.state, LINK_REFUSED);
    if (session.v5 && refuses_v5(result)) {
        fall_back_to_v311();
        step.timer_ms = FALLBACK_DELAY_MS;
    }
    apply(step);
    read_one_packet_after_callback();
}

// The new connection of a renewal did not come up: the link is down after
// all, and the loss the renewal kept quiet is told now.
void renewal_failed() {
    if (!session.renewing)
        return;
    session.renewing = false;
    ++stats.connections_lost;
    stats.connected_since = -1;
    if (!session.stopping)
        raise_agent_event("offline");
}

void on_disconnect(struct mosquitto *, void *, int reason) {
    // The end of the stop's own close is no loss.
    if (!session.final_close)
        log_message(0, "disconnect from mqtt server, %s", mosquitto_strerror(reason));
    // A broker that closes the connection on a v5 connect, without an
    // answer, may speak 3.1.1 only.
    if (session.state == BROKER_CONNECTING && session.v5 && !session.handshake_pending &&
        (reason == MOSQ_ERR_CONN_LOST || reason == MOSQ_ERR_PROTOCOL) &&
        ++session.v5_closed >= V5_CLOSED_ATTEMPTS) {
        session.v5_closed = 0;
        fall_back_to_v311();
    }
    if (session.state != BROKER_CONNECTED)
        renewal_failed();
    apply(link_next(session.state, LINK_LOST));
    session.sent.connection_lost();
    session.gated = false;
    session.in_message = false;
    // The library ends a connection whose v5 refusal came in 3.1.1's form
    // as a protocol error: the attempt with 3.1.1 still follows at once.
    // While stopping, what waits goes out on a new connection at once.
    if (session.final_close) {
        uloop_timeout_cancel(&session.timer);
        uloop_end();
    } else if (session.v5_refused || session.stopping || session.renewing) {
        uloop_timeout_set(&session.timer, FALLBACK_DELAY_MS);
    }
    read_one_packet_after_callback();
}

void on_subscribe(struct mosquitto *, void *, int message_id, int qos_count,
                  const int *granted_qos) {
    // The broker grants one QoS per filter; -1 stands in should it send none.
    log_message(2, "subscribed (mid: %d): %d", message_id,
                qos_count > 0 && granted_qos ? granted_qos[0] : -1);
    read_one_packet_after_callback();
}

void on_unsubscribe(struct mosquitto *, void *, int message_id) {
    log_message(2, "unsubscribed (mid: %d)", message_id);
    read_one_packet_after_callback();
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
            read_one_packet_after_callback();
            return;
        }
    }
    on_message(client, context, message);
    read_one_packet_after_callback();
}

void check_drained();
void check_window(int checks);
void renew_if_stuck();
void on_renew(struct uloop_timeout *timer);
void on_close_timeout(struct uloop_timeout *timer);

// The broker's PUBACK for one of the session's QoS 1 publications.
void on_publish(struct mosquitto *client, void *, int mid, int reason, const mosquitto_property *) {
    inflight::record *r = client == session.client.get() ? session.sent.find(mid) : nullptr;
    if (r) {
        if (reason >= 0x80)
            publication_refused(reason, r->topic);
        else
            ++stats.published;
        session.sent.remove(r);
        send_again();
        workers_window_opened();
        broker_read_room_changed();
        if (session.stopping)
            check_drained();
    }
    read_one_packet_after_callback();
}

void on_library_log(struct mosquitto *, void *, int level, const char *text) {
    int saved = errno;
    if (level == MOSQ_LOG_ERR)
        log_message(1, "mosquitto internal error(%d %s)", level, text);
    errno = saved;
}

void set_client_callbacks(struct mosquitto *client) {
    mosquitto_subscribe_callback_set(client, on_subscribe);
    mosquitto_unsubscribe_callback_set(client, on_unsubscribe);
    mosquitto_connect_v5_callback_set(client, on_connect);
    mosquitto_message_callback_set(client, on_library_message);
    mosquitto_publish_v5_callback_set(client, on_publish);
    mosquitto_disconnect_callback_set(client, on_disconnect);
    mosquitto_log_callback_set(client, on_library_log);
}

// The MQTT v5 settings of a new client: the Receive Maximum (the worker
// limit, or the broker's own window once known when that is smaller: the
// agent cannot answer faster than the broker takes its replies, and every
// message more in flight is one more before each acknowledgement) and,
// unless it is 0, the session expiry. The library takes the CONNECT properties only
// from mosquitto_connect_bind_v5, whose connect blocks; it keeps them for
// the client's later connects, and keeps them before it checks the port,
// so a call with no port (refused, nothing sent) leaves them for the
// non-blocking connect. 0, or the library's error.
int set_v5_options(struct mosquitto *client) {
    int result = mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    session.asked_receive_maximum =
        receive_maximum_for(session.receive_maximum, session.broker_window);
    if (result == MOSQ_ERR_SUCCESS)
        result =
            mosquitto_int_option(client, MOSQ_OPT_RECEIVE_MAXIMUM, session.asked_receive_maximum);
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
    session.asked_receive_maximum = session.receive_maximum;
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
        // With MQTT 3.1.1 the library would send only 20 publications ahead
        // of their acknowledgements and keep the rest; the window bounds
        // them already. With v5 the broker's Receive Maximum counts.
        mosquitto_int_option(client, MOSQ_OPT_SEND_MAXIMUM, PUBLISH_WINDOW_MAX);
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
    // (publish, subscribe, the acknowledgements of a read, the disconnect)
    // leaves its packet to flush_writes. The connect itself still tries its
    // write at once, so that a broker that refuses on the spot is reported
    // by this call, as the log lines say.
    mosquitto_threaded_set(session.client.get(), true);
    return result;
}

// Ends a connection that the broker no longer serves although the socket
// has not said so; the loss follows as any other (on_disconnect).
void drop_connection(const char *why) {
    log_message(0, "mqtt server %s: closing the connection", why);
    if (mosquitto_disconnect(session.client.get()) == MOSQ_ERR_SUCCESS) {
        ++session.queued;
        flush_writes();
    }
    if (session.state != BROKER_DISCONNECTED) {
        // The library had no connection to end (its socket is gone).
        stop_watching();
        on_disconnect(session.client.get(), nullptr, MOSQ_ERR_CONN_LOST);
    }
}

// While a message waits unread, the broker's end of file lies behind it.
void check_closed_behind_message(int fd) {
    if (peer_closed(fd))
        drop_connection("closed its side");
}

// Closing a socket that holds unread data makes the kernel reset the
// connection and throw away what it has not sent yet: the lines and the
// DISCONNECT of a connection ended while messages wait unread would be
// lost. So the session ends such a connection itself: it writes what the
// library holds, then the DISCONNECT, ends its side (the FIN follows all
// it wrote) and discards what the broker still sends until its end of file
// (the messages among it were not acknowledged and come again). The library
// then reads the end and reports the loss as any other.
void close_gracefully() {
    session.closing = true;
    flush_writes();
}

void discard_input(int fd) {
    char sink[4096];
    for (;;) {
        ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0 && errno == EINTR)
            continue;
        // The end, or an error: the library finds it and reports the loss.
        mosquitto_loop_read(session.client.get(), 1);
        return;
    }
}

// After a write: once nothing is left to write, the DISCONNECT and the end
// of the session's side.
void continue_close() {
    if (!session.closing || session.half_closed)
        return;
    int fd = mosquitto_socket(session.client.get());
    if (fd < 0 || mosquitto_want_write(session.client.get()) || session.ping_half)
        return;
    static const unsigned char disconnect[] = {0xe0, 0x00};
    ssize_t written = send(fd, disconnect, sizeof disconnect, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)written; // without it the end of file tells the broker as much
    shutdown(fd, SHUT_WR);
    session.half_closed = true;
    uloop_timeout_set(&session.close_timeout, session.close_wait_ms);
    discard_input(fd);
}

void on_close_timeout(struct uloop_timeout *) {
    if (!session.half_closed || session.state == BROKER_DISCONNECTED)
        return;
    // The broker does not close its side: the connection ends here.
    stop_watching();
    on_disconnect(session.client.get(), nullptr, MOSQ_ERR_CONN_LOST);
}

// Reads what the socket holds, one packet per library call, until it is
// drained, this event's share of PACKETS_PER_EVENT is used up (the rest
// follows from the loop, after the other events), or the next packet is a
// message the agent cannot take yet: it stays in the socket, unacknowledged,
// and broker_read_room_changed goes on.
void read_some() {
    int fd = mosquitto_socket(session.client.get());
    if (session.half_closed && fd >= 0) {
        discard_input(fd);
        return;
    }
    for (int packets = 0; packets < PACKETS_PER_EVENT; ++packets) {
        if (session.state == BROKER_DISCONNECTED || fd < 0)
            return;
        if (!session.in_message) {
            peeked_packet next = peek_packet(fd);
            if (next.head.kind == packet_kind::none) {
                session.gated = false;
                return;
            }
            if (next.head.kind == packet_kind::message) {
                if (!take_allowed(next.head.total)) {
                    session.gated = true;
                    check_closed_behind_message(fd);
                    if (session.state == BROKER_CONNECTED && !session.stopping)
                        renew_if_stuck();
                    return;
                }
                // A message larger than the receive queue is read as it comes.
                session.in_message = !next.complete;
            } else if (next.head.kind == packet_kind::other && !next.complete) {
                return; // the rest is on its way
            }
        }
        session.gated = false;
        int messages_before = session.messages_read;
        read_one_packet_after_callback();
        int result = mosquitto_loop_read(session.client.get(), 1);
        if (result != MOSQ_ERR_SUCCESS) {
            log_message(2, "mosquitto_loop_read error(%s)", mosquitto_strerror(result));
            return;
        }
        if (session.messages_read != messages_before)
            session.in_message = false;
        if (session.in_message)
            return;
    }
    uloop_timeout_set(&session.read_again, 0);
}

void set_cork(int fd, int on) {
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

// The session's own ping (PINGREQ), written between the library's packets.
bool write_ping_bytes(int fd) {
    static const unsigned char ping[] = {0xc0, 0x00};
    const unsigned char *from = session.ping_half ? ping + 1 : ping;
    size_t n = session.ping_half ? 1 : 2;
    ssize_t written = send(fd, from, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written <= 0)
        return false;
    session.ping_half = size_t(written) < n;
    return true;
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
    if (session.half_closed)
        return;
    int fd = mosquitto_socket(session.client.get());
    // Half a ping goes first: the library's next packet must not split it.
    if (session.ping_half && fd >= 0 && !write_ping_bytes(fd))
        return;
    int corked = -1;
    if (session.queued > 1 && mosquitto_want_write(session.client.get())) {
        corked = fd;
        set_cork(corked, 1);
    }
    session.queued = 0;
    bool wrote = false;
    while (mosquitto_want_write(session.client.get())) {
        errno = 0;
        int result = mosquitto_loop_write(session.client.get(), 1);
        if (result != MOSQ_ERR_SUCCESS) {
            log_message(2, "mosquitto_loop_write error(%s)", mosquitto_strerror(result));
            break;
        }
        wrote = true;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            log_message(2, "mosquitto_loop_write(socket bufferr is full)");
            break;
        }
    }
    if (wrote)
        session.last_write_ms = now_ms();
    // The socket is the library's, so it is still open unless a write
    // found the connection gone (and then closed it).
    if (corked >= 0 && mosquitto_socket(session.client.get()) == corked)
        set_cork(corked, 0);
    continue_close();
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
    // Writable: the TCP handshake is done (before the read, which may find
    // the broker's close of a connect it did not answer).
    if (events & ULOOP_WRITE)
        session.handshake_pending = false;
    // A hang-up or error can come without a read event; a read lets the
    // library find the loss and report it.
    if ((events & ULOOP_READ) || watcher->eof || watcher->error)
        read_some();
    if (session.state == BROKER_CONNECTING)
        mosquitto_loop_misc(session.client.get());
    if (session.state != BROKER_DISCONNECTED && !session.handshake_pending)
        flush_writes();
}

void on_read_again(struct uloop_timeout *) {
    if (session.state == BROKER_DISCONNECTED)
        return;
    read_some();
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
    else
        renewal_failed();
    apply(link_next(session.state, result == MOSQ_ERR_SUCCESS ? LINK_STARTED : LINK_NOT_STARTED));
}

// The keepalive of a connected session (keepalive.h): a ping once nothing
// has been written for half the keepalive, and the connection ended when
// the broker has sent nothing since an unanswered ping for a whole one.
void keep_alive() {
    int fd = mosquitto_socket(session.client.get());
    if (fd < 0)
        return;
    int64_t now = now_ms();
    int64_t received = bytes_received(fd);
    // A kernel that cannot count takes every ping as answered.
    bool data_since_ping = received < 0 || received > session.ping_bytes;
    keepalive_step step = keepalive_next(now, session.last_write_ms, session.ping_sent_ms,
                                         data_since_ping, session.keepalive_ms);
    if (step == keepalive_step::answered) {
        session.ping_sent_ms = -1;
    } else if (step == keepalive_step::dead) {
        drop_connection("does not answer");
    } else if (step == keepalive_step::ping && !mosquitto_want_write(session.client.get()) &&
               !session.handshake_pending) {
        if (write_ping_bytes(fd)) {
            session.last_write_ms = now;
            session.ping_sent_ms = now;
            session.ping_bytes = received;
        }
    }
}

void on_timer(struct uloop_timeout *) {
    if (session.state == BROKER_DISCONNECTED) {
        reconnect();
        return;
    }
    if (session.state == BROKER_CONNECTING) {
        // The library's housekeeping ends a connect the broker never answers.
        mosquitto_loop_misc(session.client.get());
    } else {
        if (session.gated) {
            int fd = mosquitto_socket(session.client.get());
            if (fd >= 0)
                check_closed_behind_message(fd);
        }
        if (session.state == BROKER_CONNECTED && !session.closing)
            keep_alive();
        if (!session.stopping && !session.closing && session_kept())
            check_window(STUCK_CHECKS_RUNNING);
    }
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

// Everything done: no worker, nothing waiting, every publication sent and
// acknowledged, or its acknowledgement behind a message not taken (it has
// reached the broker before the DISCONNECT that follows).
bool drained() {
    if (workers_running() != 0 || workers_waiting() != 0 || workers_output_held())
        return false;
    if (session.sent.empty())
        return true;
    return session.state == BROKER_CONNECTED && session.gated &&
           session.sent.count() == session.sent.unacked();
}

void check_drained() {
    if (drained())
        uloop_end();
}

// The window is stuck: publications wait for it, it is full, and the
// acknowledgements that would open it lie behind a message the agent cannot
// take (while stopping it takes none; otherwise its read-through is used
// up). The broker handles a connection's packets in order, so what was
// written before a DISCONNECT has reached it (only a refusal would go
// unseen): the session ends this connection and sends the rest on a new
// one, with a window of its own, asking for the broker's window as its
// Receive Maximum. The messages not read stay with the broker's session,
// unacknowledged, and come again.
bool window_stuck() {
    if (session.state != BROKER_CONNECTED || session.closing || !session.gated ||
        !workers_output_held() || publish_window_open(session.sent.unacked(), session.window))
        return false;
    return session.stopping || !acks_awaited() || !take_allowed(0);
}

// Whether the broker keeps the messages not read when the connection ends:
// only a kept session does (MQTT v5 with a session expiry); on a clean one
// they are gone with it.
bool session_kept() {
    return session.v5 && session.session_expiry_s > 0;
}
void renew_for_window() {
    int sent = 0;
    for (inflight::record *r; (r = session.sent.find_sent()) != nullptr; ++sent) {
        session.sent.remove(r);
        ++stats.publish_unconfirmed;
    }
    ++stats.connections_renewed;
    log_message(2,
                "mqtt window stuck behind unread messages (%d sent, %d waiting): a new connection",
                sent, workers_output_lines() + bus_publications_waiting());
    session.renewing = true;
    close_gracefully();
}

// At once, when the read-through is used up: each new connection sends a
// window's worth, so a stuck window goes on at the pace of connects; but
// not more often than every RENEW_MIN_MS.
void renew_if_stuck() {
    if (!session_kept() || !window_stuck())
        return;
    int64_t wait = session.last_renew_ms + RENEW_MIN_MS - now_ms();
    if (wait > 0) {
        uloop_timeout_set(&session.renew, int(wait));
        return;
    }
    session.last_renew_ms = now_ms();
    renew_for_window();
}

void on_renew(struct uloop_timeout *) {
    if (session.state == BROKER_CONNECTED && !session.stopping)
        renew_if_stuck();
}

void check_window(int checks) {
    session.window_stuck = window_stuck() ? session.window_stuck + 1 : 0;
    if (session.window_stuck >= checks) {
        session.window_stuck = 0;
        renew_for_window();
    }
}

void on_drain_check(struct uloop_timeout *timer) {
    check_drained();
    check_window(STUCK_CHECKS);
    uloop_timeout_set(timer, DRAIN_CHECK_MS);
}

} // namespace

int broker_start(const char *host, int port, const char *client_id) {
    // What "info" shows, whatever fails below.
    session.port = port > 0 ? port : DEFAULT_PORT;
    session.host.reset(strdup(host));
    if (!session.host) {
        log_message(0, "Error: Out of memory(strdup %s)", host);
        return -1;
    }
    session.client_id.reset(strdup(client_id));
    if (!session.client_id) {
        log_message(0, "Error: Out of memory(strdup %s)", client_id);
        return -1;
    }
    if (credentials_from_environment(client_id, &session.credentials) < 0)
        return -1;
    session.session_expiry_s = session_expiry_from_environment();
    session.receive_maximum = workers_limit();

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
        return -1;
    }
    take_client(client);
    set_client_callbacks(client);
    session.timer.cb = on_timer;
    session.read_again.cb = on_read_again;
    session.flush.cb = on_flush;
    session.renew.cb = on_renew;
    session.close_timeout.cb = on_close_timeout;

    int result = connect_client();
    log_message(0, "connect to mqtt server, %s", mosquitto_strerror(result));
    link_step step =
        link_next(session.state, result == MOSQ_ERR_SUCCESS ? LINK_STARTED : LINK_NOT_STARTED);
    // The first period after start is the retry period, connecting or not.
    step.timer_ms = RETRY_PERIOD_MS;
    apply(step);
    return 0;
}

void broker_drain(int limit_ms) {
    if (!session.client)
        return;
    session.stopping = true;
    uint64_t unconfirmed_before = stats.publish_unconfirmed;
    if (!drained()) {
        struct uloop_timeout deadline = {};
        deadline.cb = [](struct uloop_timeout *) { uloop_end(); };
        uloop_timeout_set(&deadline, limit_ms);
        session.drain.cb = on_drain_check;
        uloop_timeout_set(&session.drain, DRAIN_CHECK_MS);
        uloop_run();
        uloop_timeout_cancel(&deadline);
        uloop_timeout_cancel(&session.drain);
    }
    // The end of the session, after everything written (see close_gracefully).
    if (session.state == BROKER_CONNECTED && !session.half_closed) {
        session.final_close = true;
        session.close_wait_ms = FINAL_CLOSE_WAIT_MS;
        close_gracefully();
        if (session.state != BROKER_DISCONNECTED)
            uloop_run();
    }
    int unsent = workers_output_lines() + bus_publications_waiting() +
                 (session.sent.count() - session.sent.unacked());
    // Those of the stop's renewed connections count, not earlier ones.
    int unacked = session.sent.unacked() + int(stats.publish_unconfirmed - unconfirmed_before);
    if (workers_running() || workers_waiting() || unsent || unacked)
        log_message(1,
                    "stop: %d workers still running, %d messages not started, "
                    "%d publications not sent, %d not acknowledged",
                    workers_running(), workers_waiting(), unsent, unacked);
}

void broker_stop() {
    session.client_id.reset();
    credentials_release(&session.credentials);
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
    uloop_timeout_cancel(&session.renew);
    uloop_timeout_cancel(&session.close_timeout);
    session.state = BROKER_DISCONNECTED;
    release_library();
}

int mqtt_publish(const char *topic, const void *payload, int length) {
    if (!session.client || session.state != BROKER_CONNECTED)
        return -1;
    // The payload need not end with a zero byte: the line shows at most
    // length bytes of it.
    log_message(4, "%s/%.*s", topic ? topic : "", length > 0 && payload ? length : 0,
                payload ? static_cast<const char *>(payload) : "");
    inflight::record *r = session.sent.add(topic ? topic : "", payload, length);
    if (!r) {
        publication_refused(1000 + MOSQ_ERR_NOMEM, topic ? topic : "");
        return MOSQ_ERR_NOMEM;
    }
    return send_kept(r);
}

bool publish_window_has_room() {
    return session.state == BROKER_CONNECTED && session.sent.count() == session.sent.unacked() &&
           publish_window_open(session.sent.unacked(), session.window) &&
           session.sent.bytes() < INFLIGHT_MAX_BYTES;
}

void broker_read_room_changed() {
    if (session.client && session.state != BROKER_DISCONNECTED && session.gated)
        uloop_timeout_set(&session.read_again, 0);
}

int broker_state() {
    // A connection the session renews itself is no change of the link.
    return session.renewing ? BROKER_CONNECTED : session.state;
}

const char *broker_host() {
    return session.host ? session.host.get() : "";
}

int broker_port() {
    return session.port > 0 ? session.port : DEFAULT_PORT;
}
