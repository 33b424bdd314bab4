// How the client library takes frames that arrive together. A scripted
// stand-in for ubusd answers each request and, in the same write, sends a
// call to the client's object: what a loaded daemon delivers to a client
// that was slow to read. The call must be answered whether it came before
// or after the status, whichever request the status ends.
#include <libubus.h>

#include "wire.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t CLIENT_ID = 0x1001;
constexpr uint32_t OBJECT_ID = 0x2002;
constexpr uint32_t TYPE_ID = 0x3003;
constexpr uint32_t CALLER_ID = 0x4004;
constexpr uint32_t OTHER_OBJECT_ID = 0x5005;
constexpr uint16_t CALL_SEQ = 0x4242;
// How long the stand-in lives and the client waits for the call: far more
// than a local round trip takes, even under the sanitizers.
constexpr int WAIT_S = 5;

using frame = std::vector<uint8_t>;

bool write_all(int fd, const frame &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

// One whole frame from fd (blocking), false at the end of the stream.
// pending keeps what was read past it.
bool read_frame(int fd, frame &pending, frame &in, wire_message &msg) {
    for (;;) {
        size_t len = 0;
        wire_scan_result r = wire_scan(pending.data(), pending.size(), UBUS_MAX_MSGLEN, &len);
        if (r == WIRE_INVALID)
            return false;
        if (r == WIRE_FRAME) {
            in.assign(pending.begin(), pending.begin() + long(len));
            pending.erase(pending.begin(), pending.begin() + long(len));
            return wire_parse(in.data(), in.size(), &msg);
        }
        uint8_t chunk[4096];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        pending.insert(pending.end(), chunk, chunk + n);
    }
}

// The answer to a request: a new object's ids come in a DATA message before
// the status, as the device's daemon sends them.
frame status_of(const wire_message &msg) {
    frame out;
    if (msg.type == UBUS_MSG_ADD_OBJECT) {
        wire_writer ids(UBUS_MSG_DATA, msg.seq, 0);
        ids.put_u32(UBUS_ATTR_OBJID, OBJECT_ID);
        ids.put_u32(UBUS_ATTR_OBJTYPE, TYPE_ID);
        out = *ids.finish();
    }
    uint32_t peer = msg.type == UBUS_MSG_INVOKE ? OTHER_OBJECT_ID : 0;
    wire_writer w(UBUS_MSG_STATUS, msg.seq, peer);
    w.put_u32(UBUS_ATTR_STATUS, UBUS_STATUS_OK);
    if (msg.type == UBUS_MSG_INVOKE)
        w.put_u32(UBUS_ATTR_OBJID, OTHER_OBJECT_ID);
    const frame &status = *w.finish();
    out.insert(out.end(), status.begin(), status.end());
    return out;
}

frame call_frame() {
    wire_writer w(UBUS_MSG_INVOKE, CALL_SEQ, CALLER_ID);
    w.put_u32(UBUS_ATTR_OBJID, OBJECT_ID);
    w.put_string(UBUS_ATTR_METHOD, "m");
    w.put_bytes(UBUS_ATTR_DATA, nullptr, 0);
    return *w.finish();
}

// The stand-in: greets, answers every request, and sends the call together
// with the status of request number call_with (0 first), before or after it.
// Exits 0 once the client has answered the call.
[[noreturn]] void scripted_daemon(int listener, int call_with, bool call_first) {
    alarm(WAIT_S);
    int fd = accept(listener, nullptr, nullptr);
    wire_writer hello(UBUS_MSG_HELLO, 0, CLIENT_ID);
    if (fd < 0 || !write_all(fd, *hello.finish()))
        _exit(2);
    frame pending, in;
    wire_message msg;
    for (int request = 0; read_frame(fd, pending, in, msg); request++) {
        if (msg.type == UBUS_MSG_STATUS) {
            _exit(msg.seq == CALL_SEQ && msg.peer == CALLER_ID ? 0 : 3);
        }
        frame out = status_of(msg);
        if (request == call_with) {
            frame call = call_frame();
            out.insert(call_first ? out.begin() : out.end(), call.begin(), call.end());
        }
        if (!write_all(fd, out))
            _exit(2);
    }
    _exit(4);
}

int g_calls;

int answer(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) {
    g_calls++;
    return UBUS_STATUS_OK;
}

const ubus_method methods[] = {UBUS_METHOD_NOARG("m", answer)};
ubus_object_type object_type = UBUS_OBJECT_TYPE("delivery", methods);

void stop_loop(uloop_timeout *) {
    uloop_end();
}

int g_daemon_status;

void daemon_ended(uloop_process *, int status) {
    g_daemon_status = status;
    uloop_end();
}

struct delivery_case {
    const char *name;
    // The client's requests after adding its object; the call comes with
    // the status of the last request made.
    int (*more)(ubus_context *ctx);
};

int nothing_more(ubus_context *) {
    return 0;
}

int lookup(ubus_context *ctx) {
    return ubus_lookup(ctx, nullptr, nullptr, nullptr);
}

int invoke(ubus_context *ctx) {
    return ubus_invoke(ctx, OTHER_OBJECT_ID, "x", nullptr, nullptr, nullptr, WAIT_S * 1000);
}

// The socket's directory and the stand-in, gone after each test whatever
// happened in it.
class LibubusDelivery : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tav-delivery-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sock_ = dir_ + "/ubus.sock";
    }

    void TearDown() override {
        if (daemon_ > 0) {
            kill(daemon_, SIGKILL);
            waitpid(daemon_, nullptr, 0);
        }
        unlink(sock_.c_str());
        rmdir(dir_.c_str());
    }

    std::string dir_, sock_;
    pid_t daemon_ = -1; // a stand-in not yet waited for
};

TEST_F(LibubusDelivery, CallThatCameWithAStatusIsAnswered) {
    const delivery_case cases[] = {
        {"with the status of the object's own registration", nothing_more},
        {"with the status of a lookup", lookup},
        {"with the status of an invoke", invoke},
    };
    const std::string &sock = sock_;
    for (const delivery_case &c : cases) {
        for (bool call_first : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (call_first ? ", call first" : ", status first"));
            int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            sock.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
            unlink(sock.c_str());
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
            ASSERT_EQ(listen(listener, 1), 0);
            int call_with = c.more == nothing_more ? 0 : 1;
            pid_t daemon = daemon_ = fork();
            if (daemon == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                scripted_daemon(listener, call_with, call_first);
            }
            close(listener);

            uloop_init();
            ubus_context *ctx = ubus_connect(sock.c_str());
            ASSERT_NE(ctx, nullptr);
            ubus_object obj{};
            obj.name = "delivery";
            obj.type = &object_type;
            obj.methods = methods;
            obj.n_methods = ARRAY_SIZE(methods);
            g_calls = 0;
            EXPECT_EQ(ubus_add_object(ctx, &obj), 0);
            EXPECT_EQ(c.more(ctx), 0);
            ubus_add_uloop(ctx);
            // The loop runs until the stand-in, answered, has left, or the
            // time is up.
            uloop_process proc{};
            proc.pid = daemon;
            proc.cb = daemon_ended;
            uloop_process_add(&proc);
            uloop_timeout limit{};
            limit.cb = stop_loop;
            uloop_timeout_set(&limit, WAIT_S * 1000);
            g_daemon_status = -1;
            uloop_run();
            uloop_timeout_cancel(&limit);
            if (proc.pending) {
                uloop_process_delete(&proc);
                kill(daemon, SIGKILL);
                waitpid(daemon, nullptr, 0);
            }
            daemon_ = -1;
            EXPECT_EQ(g_calls, 1);
            EXPECT_TRUE(WIFEXITED(g_daemon_status) && WEXITSTATUS(g_daemon_status) == 0)
                << "the stand-in saw no answer to its call (status " << g_daemon_status << ")";
            ubus_free(ctx);
            uloop_done();
        }
    }
}

} // namespace
