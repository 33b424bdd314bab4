// The client library's calls against a real ubusd and the probe object,
// both started by the fixture on a socket of its own.
#include <libubus.h>

#include "build_program.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string build_path(const char *env, const char *fallback, const char *name) {
    const char *dir = std::getenv(env);
    return std::string(dir ? dir : fallback) + "/" + name;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

class LibubusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tav-libubus-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sock_ = dir_ + "/ubus.sock";
        uloop_init();
        start_daemon();
    }

    void TearDown() override {
        for (ubus_context *ctx : contexts_)
            ubus_free(ctx);
        stop(probe_);
        stop(daemon_);
        unlink(sock_.c_str());
        rmdir(dir_.c_str());
        uloop_done();
    }

    pid_t spawn(const std::string &program, const std::vector<std::string> &args) {
        setenv("UBUS_SOCKET", sock_.c_str(), 1);
        return start_build_program(program, args);
    }

    static void stop(pid_t &pid, int sig = SIGTERM) {
        if (pid <= 0)
            return;
        kill(pid, sig);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    void start_daemon() {
        daemon_ = spawn(build_path("TAV_BIN_DIR", "build/bin", "ubusd"), {"-s", sock_});
        ubus_context *ctx = nullptr;
        for (int i = 0; i < 300 && !ctx; i++) {
            ctx = ubus_connect(sock_.c_str());
            if (!ctx)
                sleep_ms(20);
        }
        ASSERT_NE(ctx, nullptr) << "ubusd did not come up";
        ubus_free(ctx);
    }

    void start_probe() {
        std::string bin = build_path("TAV_BIN_DIR", "build/bin", "");
        probe_ = spawn(bin + "../tests/ubus_probe", {});
        ubus_context *ctx = connect();
        uint32_t id = 0;
        for (int i = 0; i < 300 && ubus_lookup_id(ctx, "probe", &id) != 0; i++)
            sleep_ms(20);
        ASSERT_NE(id, 0u) << "probe did not register";
        probe_id_ = id;
    }

    ubus_context *connect() {
        ubus_context *ctx = ubus_connect(sock_.c_str());
        EXPECT_NE(ctx, nullptr);
        if (ctx)
            contexts_.push_back(ctx);
        return ctx;
    }

    std::string dir_, sock_;
    pid_t daemon_ = -1, probe_ = -1;
    uint32_t probe_id_ = 0;
    std::vector<ubus_context *> contexts_;
};

int noop(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *) {
    return 0;
}

const blobmsg_policy policy[] = {{"x", BLOBMSG_TYPE_STRING}};
const ubus_method methods[] = {UBUS_METHOD("m", noop, policy)};
ubus_object_type object_type = UBUS_OBJECT_TYPE("test.obj", methods);

ubus_object make_object(const char *name) {
    ubus_object obj{};
    obj.name = name;
    obj.type = &object_type;
    obj.methods = methods;
    obj.n_methods = ARRAY_SIZE(methods);
    return obj;
}

struct replies {
    int count = 0;
    std::vector<int> index;
};

void collect(ubus_request *req, int type, blob_attr *msg) {
    auto *r = static_cast<replies *>(req->priv);
    EXPECT_EQ(type, UBUS_MSG_DATA);
    r->count++;
    const blobmsg_policy p[] = {{"index", BLOBMSG_TYPE_INT32}};
    blob_attr *tb[1];
    blobmsg_parse(p, 1, tb, blob_data(msg), blob_len(msg));
    if (tb[0])
        r->index.push_back(int(blobmsg_get_u32(tb[0])));
}

void count_paths(ubus_context *, ubus_object_data *obj, void *priv) {
    static_cast<std::vector<std::string> *>(priv)->push_back(obj->path);
}

TEST(UbusStrerror, TextsOfTheTable) {
    const struct {
        int status;
        const char *text;
    } cases[] = {
        {0, "Success"},
        {2, "Invalid argument"},
        {3, "Method not found"},
        {4, "Not found"},
        {5, "No response"},
        {7, "Request timed out"},
        {10, "Connection failed"},
        {12, "Parsing message data failed"},
        {13, "System error"},
        {14, "Unknown error: 14"},
        {-3, "Unknown error: -3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_STREQ(ubus_strerror(c.status), c.text);
    }
}

TEST_F(LibubusTest, ConnectWithoutDaemonGivesNull) {
    std::string missing = dir_ + "/missing.sock";
    EXPECT_EQ(ubus_connect(missing.c_str()), nullptr);
}

TEST_F(LibubusTest, AddObjectOncePerPath) {
    ubus_context *a = connect();
    ubus_context *b = connect();
    ubus_object obj = make_object("test.obj");
    ASSERT_EQ(ubus_add_object(a, &obj), 0);
    EXPECT_NE(obj.id, 0u);
    EXPECT_NE(object_type.id, 0u);
    EXPECT_EQ(ubus_add_object(a, &obj), UBUS_STATUS_INVALID_ARGUMENT) << "same object twice";
    ubus_object twin = make_object("test.obj");
    EXPECT_EQ(ubus_add_object(b, &twin), UBUS_STATUS_INVALID_ARGUMENT) << "path in use";
    EXPECT_EQ(twin.id, 0u);

    ubus_object anonymous{};
    EXPECT_EQ(ubus_add_object(b, &anonymous), 0);
    EXPECT_NE(anonymous.id, 0u);
    std::vector<std::string> paths;
    EXPECT_EQ(ubus_lookup(b, nullptr, count_paths, &paths), 0);
    EXPECT_EQ(paths, std::vector<std::string>{"test.obj"});

    EXPECT_EQ(ubus_remove_object(a, &obj), 0);
    EXPECT_EQ(obj.id, 0u);
    EXPECT_EQ(ubus_add_object(b, &twin), 0) << "path free again";
}

TEST_F(LibubusTest, InvokeStatusesAndReplies) {
    start_probe();
    ubus_context *ctx = connect();
    blob_buf b{};

    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "count", 3);
    replies r;
    EXPECT_EQ(ubus_invoke(ctx, probe_id_, "multi", b.head, collect, &r, 5000), 0);
    EXPECT_EQ(r.index, (std::vector<int>{0, 1, 2}));

    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "code", UBUS_STATUS_PERMISSION_DENIED);
    EXPECT_EQ(ubus_invoke(ctx, probe_id_, "fail", b.head, nullptr, nullptr, 5000),
              UBUS_STATUS_PERMISSION_DENIED);
    EXPECT_EQ(ubus_invoke(ctx, probe_id_, "nomethod", nullptr, nullptr, nullptr, 5000),
              UBUS_STATUS_METHOD_NOT_FOUND);
    EXPECT_EQ(ubus_invoke(ctx, probe_id_ ^ 1, "multi", nullptr, nullptr, nullptr, 5000),
              UBUS_STATUS_NOT_FOUND);

    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "ms", 1000);
    EXPECT_EQ(ubus_invoke(ctx, probe_id_, "hang", b.head, nullptr, nullptr, 100),
              UBUS_STATUS_TIMEOUT);
    // the late status of the call that timed out is not taken for this one
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "count", 1);
    replies after;
    EXPECT_EQ(ubus_invoke(ctx, probe_id_, "multi", b.head, collect, &after, 5000), 0);
    EXPECT_EQ(after.index, std::vector<int>{0});
    blob_buf_free(&b);
}

TEST_F(LibubusTest, ReconnectRegistersObjectsAgain) {
    ubus_context *ctx = connect();
    ubus_object obj = make_object("test.obj");
    ASSERT_EQ(ubus_add_object(ctx, &obj), 0);
    uint32_t old_client = ctx->local_id, old_object = obj.id;

    stop(daemon_, SIGKILL);
    EXPECT_EQ(ubus_reconnect(ctx, sock_.c_str()), UBUS_STATUS_CONNECTION_FAILED);
    EXPECT_EQ(ctx->sock.fd, -1);

    start_daemon();
    ASSERT_EQ(ubus_reconnect(ctx, nullptr), 0) << "default socket from UBUS_SOCKET";
    EXPECT_NE(ctx->local_id, old_client);
    EXPECT_NE(obj.id, 0u);
    EXPECT_NE(obj.id, old_object);
    EXPECT_NE(object_type.id, 0u);
    uint32_t listed = 0;
    EXPECT_EQ(ubus_lookup_id(connect(), "test.obj", &listed), 0);
    EXPECT_EQ(listed, obj.id);
}

bool g_lost;

void on_lost(ubus_context *ctx) {
    g_lost = true;
    EXPECT_FALSE(ctx->sock.registered);
    uloop_end();
}

TEST_F(LibubusTest, LossReachesConnectionLostThroughTheLoop) {
    ubus_context *ctx = connect();
    ctx->connection_lost = on_lost;
    ubus_add_uloop(ctx);
    EXPECT_TRUE(ctx->sock.registered);
    g_lost = false;
    stop(daemon_, SIGKILL);
    for (int i = 0; i < 100 && !g_lost; i++)
        uloop_run_timeout(100);
    EXPECT_TRUE(g_lost);
}

} // namespace
