// The host bus under a crowd: many clients connect to one real ubusd at
// once, publish objects and call each other's, every one of them as soon as
// it appears. Every call must be answered, and the whole run must end within
// a bound.
//
// Each client publishes on one connection and calls on a second. Publishing
// goes in episodes, as a daemon starts: two objects, registered one after
// the other; the caller, which has been looking for the first, calls it the
// moment it is listed (that call races the second registration), then the
// second; once both calls are served, the next episode's objects follow.
// The serving connection makes no request between the last registration of
// an episode and the calls, so a call that the library failed to notice
// stays unanswered instead of being picked up by a later request of its own.
//
// Calls are synchronous: while a client waits for one, it serves nothing (as
// with OpenWrt's libubus). Client i therefore calls only client i + 1, so
// that every chain of waiting calls ends at the last client, which only
// serves.
#include <libubus.h>

#include "build_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// 24 clients are more than the cores of the machines this runs on, so that
// clients are preempted between a request and its status; 23 pairs of 12
// episodes give 276 calls made the moment their object appears.
constexpr int CLIENTS = 24;
constexpr int EPISODES = 12;
constexpr int OBJECTS = 2; // per episode
// One call waits at most this long: a call that is lost shows as a timeout.
// Far above a loaded round trip (well under 100 ms with the sanitizers).
constexpr int CALL_TIMEOUT_MS = 5000;
// The whole run, start to last answer: well under a second here, plain or
// with the sanitizers; the bound leaves room for a loaded 2-core machine.
constexpr int RUN_LIMIT_MS = 60000;

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::string object_name(int client, int episode, int object) {
    return "stress." + std::to_string(client) + "." + std::to_string(episode) + "." +
           std::to_string(object);
}

// What one client process does; its exit status tells the test.
struct client {
    client(int i, const char *path, int done) : index(i), sock(path), done_fd(done) {}

    int index;
    const char *sock;
    int done_fd; // a byte when its own calls are through

    // Serving: the objects of each episode, published in turn.
    ubus_context *serving = nullptr;
    std::string names[EPISODES][OBJECTS];
    ubus_object objects[EPISODES][OBJECTS] = {};
    int published = 0; // episodes
    int served = 0;    // calls of the last episode
    uloop_timeout publish_timer{};

    // Calling: the objects of client index + 1, episode by episode.
    ubus_context *calling = nullptr;
    uloop_timeout call_timer{};
    int episode = 0, object = 0;
    int failures = 0;

    static client *self;
    static blob_buf reply;

    static int ping(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *,
                    blob_attr *) {
        blob_buf_init(&reply, 0);
        blobmsg_add_u32(&reply, "from", uint32_t(self->index));
        ubus_send_reply(ctx, req, reply.head);
        if (obj >= self->objects[self->published - 1] && ++self->served == OBJECTS &&
            self->published < EPISODES)
            uloop_timeout_set(&self->publish_timer, 0);
        return 0;
    }

    static void publish(uloop_timeout *t) {
        client *c = container_of(t, client, publish_timer);
        static const ubus_method methods[] = {UBUS_METHOD_NOARG("ping", ping)};
        static ubus_object_type type = UBUS_OBJECT_TYPE("stress", methods);
        int e = c->published;
        c->served = 0;
        c->published++;
        for (int i = 0; i < OBJECTS; i++) {
            ubus_object &obj = c->objects[e][i];
            c->names[e][i] = object_name(c->index, e, i);
            obj.name = c->names[e][i].c_str();
            obj.type = &type;
            obj.methods = methods;
            obj.n_methods = ARRAY_SIZE(methods);
            if (ubus_add_object(c->serving, &obj) != 0)
                _exit(3);
        }
    }

    static void got_reply(ubus_request *req, int, blob_attr *msg) {
        const blobmsg_policy p[] = {{"from", BLOBMSG_TYPE_INT32}};
        blob_attr *tb[1];
        blobmsg_parse(p, 1, tb, blob_data(msg), blob_len(msg));
        *static_cast<int *>(req->priv) = tb[0] ? int(blobmsg_get_u32(tb[0])) : -1;
    }

    void report_done() {
        if (write(done_fd, "", 1) != 1)
            failures++;
    }

    static void next_call(uloop_timeout *t) {
        client *c = container_of(t, client, call_timer);
        int to = c->index + 1;
        std::string name = object_name(to, c->episode, c->object);
        uint32_t id = 0;
        if (ubus_lookup_id(c->calling, name.c_str(), &id) != 0) {
            uloop_timeout_set(t, 0); // not there yet: look again at once
            return;
        }
        int from = -1;
        int status =
            ubus_invoke(c->calling, id, "ping", nullptr, got_reply, &from, CALL_TIMEOUT_MS);
        if (status != 0 || from != to) {
            std::fprintf(stderr, "client %d: call of %s: %s, reply from %d\n", c->index,
                         name.c_str(), ubus_strerror(status), from);
            c->failures++;
            c->report_done(); // the next episode would never come
            return;
        }
        if (++c->object == OBJECTS) {
            c->object = 0;
            c->episode++;
        }
        if (c->episode == EPISODES)
            c->report_done();
        else
            uloop_timeout_set(t, 0);
    }

    [[noreturn]] void run() {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        self = this;
        uloop_init();
        serving = ubus_connect(sock);
        calling = ubus_connect(sock);
        if (!serving || !calling)
            _exit(2);
        ubus_add_uloop(serving);
        publish_timer.cb = publish;
        uloop_timeout_set(&publish_timer, 0);
        call_timer.cb = next_call;
        if (index + 1 < CLIENTS)
            uloop_timeout_set(&call_timer, 0);
        else
            report_done();
        uloop_run(); // until SIGTERM: the client before may still call
        ubus_free(calling);
        ubus_free(serving);
        blob_buf_free(&reply);
        _exit(failures ? 1 : 0);
    }
};

client *client::self;
blob_buf client::reply;

class UbusStress : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tav-ubus-stress-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sock_ = dir_ + "/ubus.sock";
        const char *bin = std::getenv("TAV_BIN_DIR");
        std::string ubusd = std::string(bin ? bin : "build/bin") + "/ubusd";
        daemon_ = start_build_program(ubusd, {"-s", sock_});
        for (int i = 0; i < 500 && access(sock_.c_str(), F_OK) != 0; i++)
            usleep(10000);
        ASSERT_EQ(access(sock_.c_str(), F_OK), 0) << "ubusd did not come up";
    }

    void TearDown() override {
        for (pid_t pid : clients_)
            kill(pid, SIGKILL);
        for (pid_t pid : clients_)
            waitpid(pid, nullptr, 0);
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            waitpid(daemon_, nullptr, 0);
        }
        unlink(sock_.c_str());
        rmdir(dir_.c_str());
    }

    std::string dir_, sock_;
    pid_t daemon_ = -1;
    std::vector<pid_t> clients_;
};

TEST_F(UbusStress, EveryCallAnsweredInBoundedTime) {
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    long long start = now_ms();
    for (int i = 0; i < CLIENTS; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(done[0]);
            client c(i, sock_.c_str(), done[1]);
            c.run();
        }
        clients_.push_back(pid);
    }
    close(done[1]);

    // Every client reports once its calls are through. A client that ends
    // before (it could not connect or publish) ends the wait as well.
    std::vector<int> ended(CLIENTS, -1);
    bool any_ended = false;
    int reported = 0;
    while (reported < CLIENTS && !any_ended) {
        long long left = start + RUN_LIMIT_MS - now_ms();
        if (left <= 0)
            break;
        pollfd p{done[0], POLLIN, 0};
        int n = poll(&p, 1, left < 100 ? int(left) : 100);
        char byte;
        if (n > 0 && read(done[0], &byte, 1) == 1)
            reported++;
        for (int i = 0; i < CLIENTS; i++) {
            if (ended[i] < 0 && waitpid(clients_[size_t(i)], &ended[i], WNOHANG) <= 0)
                ended[i] = -1;
            any_ended = any_ended || ended[i] >= 0;
        }
    }
    long long took = now_ms() - start;
    close(done[0]);
    EXPECT_EQ(reported, CLIENTS) << "clients still calling after " << took << " ms";

    for (int i = 0; i < CLIENTS; i++) {
        pid_t pid = clients_[size_t(i)];
        if (ended[i] < 0) {
            kill(pid, SIGTERM);
            ASSERT_EQ(waitpid(pid, &ended[i], 0), pid);
        }
        EXPECT_TRUE(WIFEXITED(ended[i]) && WEXITSTATUS(ended[i]) == 0)
            << "client " << i << " ended with status " << ended[i];
    }
    clients_.clear();
    std::printf("%d clients, %d calls: %lld ms\n", CLIENTS, (CLIENTS - 1) * EPISODES * OBJECTS,
                took);
}

} // namespace
