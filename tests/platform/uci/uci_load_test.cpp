// The libuci calls over real files: loading, error codes, lookups, the
// element tree, unloading and freeing.
#include <gtest/gtest.h>

#include <uci.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class PlatformUciLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tav-uci-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        ctx_ = uci_alloc_context();
        ASSERT_NE(nullptr, ctx_);
        ASSERT_EQ(UCI_OK, uci_set_confdir(ctx_, dir_.c_str()));
    }
    void TearDown() override {
        uci_free_context(ctx_);
        fs::remove_all(dir_);
    }

    void write(const std::string &name, const std::string &text) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }

    int package_count() {
        int n = 0;
        uci_element *e;
        uci_foreach_element(&ctx_->root, e) {
            ++n;
        }
        return n;
    }

    std::string dir_;
    uci_context *ctx_ = nullptr;
};

TEST_F(PlatformUciLoad, ContextDefaults) {
    unsetenv("UCI_CONFIG_DIR");
    uci_context *c = uci_alloc_context();
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("/etc/config", c->confdir);
    EXPECT_STREQ("/tmp/.uci", c->savedir);
    EXPECT_EQ(UCI_FLAG_STRICT | UCI_FLAG_SAVED_DELTA, c->flags);
    EXPECT_TRUE(uci_list_empty(&c->root));
    uci_free_context(c);

    setenv("UCI_CONFIG_DIR", dir_.c_str(), 1);
    c = uci_alloc_context();
    unsetenv("UCI_CONFIG_DIR");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(dir_, c->confdir);
    uci_free_context(c);

    uci_free_context(nullptr);
}

TEST_F(PlatformUciLoad, EnvironmentNamesTheDirectory) {
    write("wireless", "config wifi-iface sta0\n");
    setenv("UCI_CONFIG_DIR", dir_.c_str(), 1);
    uci_context *c = uci_alloc_context();
    unsetenv("UCI_CONFIG_DIR");
    uci_package *p = nullptr;
    EXPECT_EQ(UCI_OK, uci_load(c, "wireless", &p));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(dir_ + "/wireless", p->path);
    uci_free_context(c);
}

TEST_F(PlatformUciLoad, LoadFailures) {
    write("good", "config t n\n");
    write("bad", "config t n\noption a 'b\n");
    fs::create_directory(dir_ + "/adir");
    struct {
        const char *name;
        int err;
    } cases[] = {
        {"missing", UCI_ERR_NOTFOUND},  {"bad", UCI_ERR_PARSE},
        {"adir", UCI_ERR_IO},           {"", UCI_ERR_INVAL},
        {"a.b", UCI_ERR_NOTFOUND},      {"../good", UCI_ERR_INVAL},
        {"/etc/passwd", UCI_ERR_INVAL}, {"good/", UCI_ERR_INVAL},
        {"wi fi", UCI_ERR_INVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uci_package *p = reinterpret_cast<uci_package *>(0x1);
        EXPECT_EQ(c.err, uci_load(ctx_, c.name, &p));
        EXPECT_EQ(c.err, ctx_->err);
        EXPECT_EQ(reinterpret_cast<uci_package *>(0x1), p);
        EXPECT_EQ(0, package_count());
    }
    EXPECT_EQ(UCI_ERR_INVAL, uci_load(ctx_, nullptr, nullptr));
    EXPECT_EQ(UCI_ERR_INVAL, uci_load(nullptr, "good", nullptr));

    // The context stays usable after every failure.
    uci_package *p = nullptr;
    EXPECT_EQ(UCI_OK, uci_load(ctx_, "good", &p));
    EXPECT_NE(nullptr, p);
    EXPECT_EQ(1, package_count());
}

TEST_F(PlatformUciLoad, NamesWithDashAndUnderscoreLoad) {
    write("my-pkg_2", "config t n\n");
    EXPECT_EQ(UCI_OK, uci_load(ctx_, "my-pkg_2", nullptr));
    EXPECT_NE(nullptr, uci_lookup_package(ctx_, "my-pkg_2"));
}

TEST_F(PlatformUciLoad, DuplicateLoadNeedsUnload) {
    write("wireless", "config wifi-iface sta0\n\toption ifname wlan0\n");
    uci_package *p = nullptr;
    ASSERT_EQ(UCI_OK, uci_load(ctx_, "wireless", &p));
    uci_package *again = nullptr;
    EXPECT_EQ(UCI_ERR_DUPLICATE, uci_load(ctx_, "wireless", &again));
    EXPECT_EQ(nullptr, again);
    EXPECT_EQ(1, package_count());

    // A changed file shows after unload and load.
    write("wireless", "config wifi-iface sta0\n\toption ifname wlan1\n");
    EXPECT_EQ(UCI_OK, uci_unload(ctx_, p));
    EXPECT_EQ(0, package_count());
    ASSERT_EQ(UCI_OK, uci_load(ctx_, "wireless", &p));
    uci_section *s = uci_lookup_section(ctx_, p, "sta0");
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("wlan1", uci_lookup_option_string(ctx_, s, "ifname"));
}

TEST_F(PlatformUciLoad, ParseErrorIsReportedWithPlace) {
    write("bad", "config t n\n\toption a b\n\tbogus x\n");
    EXPECT_EQ(UCI_ERR_PARSE, uci_load(ctx_, "bad", nullptr));
    char *text = nullptr;
    uci_get_errorstr(ctx_, &text, "load");
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("load: Parse error (invalid command) at line 3, byte 2", text);
    free(text);

    EXPECT_EQ(UCI_ERR_NOTFOUND, uci_load(ctx_, "none", nullptr));
    uci_get_errorstr(ctx_, &text, nullptr);
    EXPECT_STREQ("Entry not found", text);
    free(text);
}

TEST_F(PlatformUciLoad, TreeOfElements) {
    write("wireless", "package wireless\n"
                      "config wifi-device radio0\n"
                      "\toption channel 36\n"
                      "config wifi-iface\n"
                      "\toption mode sta\n"
                      "config wifi-iface sta0\n"
                      "\toption ifname 'wlan0'\n"
                      "\tlist roam_freq 2412\n"
                      "\tlist roam_freq 5180\n");
    uci_package *p = nullptr;
    ASSERT_EQ(UCI_OK, uci_load(ctx_, "wireless", &p));
    EXPECT_EQ(UCI_TYPE_PACKAGE, p->e.type);
    EXPECT_STREQ("wireless", p->e.name);
    EXPECT_EQ(ctx_, p->ctx);
    EXPECT_EQ(p, uci_lookup_package(ctx_, "wireless"));

    const char *names[] = {"radio0", nullptr, "sta0"};
    const char *types[] = {"wifi-device", "wifi-iface", "wifi-iface"};
    int i = 0;
    uci_element *e;
    uci_foreach_element(&p->sections, e) {
        SCOPED_TRACE(i);
        ASSERT_LT(i, 3);
        uci_section *s = uci_to_section(e);
        EXPECT_EQ(UCI_TYPE_SECTION, e->type);
        EXPECT_STREQ(types[i], s->type);
        EXPECT_EQ(p, s->package);
        EXPECT_EQ(names[i] == nullptr, s->anonymous);
        if (names[i]) {
            EXPECT_STREQ(names[i], e->name);
        } else {
            EXPECT_EQ(0, strncmp(e->name, "cfg02", 5)) << e->name;
        }
        ++i;
    }
    EXPECT_EQ(3, i);

    uci_section *sta = uci_lookup_section(ctx_, p, "sta0");
    ASSERT_NE(nullptr, sta);
    uci_option *ifname = uci_lookup_option(ctx_, sta, "ifname");
    ASSERT_NE(nullptr, ifname);
    EXPECT_EQ(UCI_TYPE_OPTION, ifname->e.type);
    EXPECT_EQ(UCI_TYPE_STRING, ifname->type);
    EXPECT_EQ(sta, ifname->section);
    EXPECT_STREQ("wlan0", ifname->v.string);

    uci_option *freq = uci_lookup_option(ctx_, sta, "roam_freq");
    ASSERT_NE(nullptr, freq);
    EXPECT_EQ(UCI_TYPE_LIST, freq->type);
    EXPECT_EQ(nullptr, uci_lookup_option_string(ctx_, sta, "roam_freq"));
    std::string items;
    uci_foreach_element(&freq->v.list, e) {
        EXPECT_EQ(UCI_TYPE_ITEM, e->type);
        items += std::string(e->name) + ";";
    }
    EXPECT_EQ("2412;5180;", items);

    EXPECT_EQ(nullptr, uci_lookup_option(ctx_, sta, "missing"));
    EXPECT_EQ(UCI_ERR_NOTFOUND, ctx_->err);
    EXPECT_EQ(nullptr, uci_lookup_section(ctx_, p, "wifi-iface")); // by name, not type
    uci_element *found = nullptr;
    EXPECT_EQ(UCI_ERR_NOTFOUND, uci_lookup_next(ctx_, &found, &p->sections, "nope"));
    EXPECT_EQ(nullptr, found);
    EXPECT_EQ(UCI_OK, uci_lookup_next(ctx_, &found, &p->sections, "radio0"));
    EXPECT_EQ(list_to_element(p->sections.next), found);
}

TEST_F(PlatformUciLoad, FreeContextReleasesEveryPackage) {
    // Leaks would show under the sanitizer build.
    write("a", "config t n\noption x 1\nlist y 2\n");
    write("b", "config t\noption x 'two\nlines'\n");
    uci_context *c = uci_alloc_context();
    ASSERT_EQ(UCI_OK, uci_set_confdir(c, dir_.c_str()));
    EXPECT_EQ(UCI_OK, uci_load(c, "a", nullptr));
    EXPECT_EQ(UCI_OK, uci_load(c, "b", nullptr));
    uci_free_context(c);
}

TEST_F(PlatformUciLoad, SafeLoopAllowsUnloadingWhileWalking) {
    write("a", "config t n\n");
    write("b", "config t n\n");
    ASSERT_EQ(UCI_OK, uci_load(ctx_, "a", nullptr));
    ASSERT_EQ(UCI_OK, uci_load(ctx_, "b", nullptr));
    uci_element *e, *tmp;
    uci_foreach_element_safe(&ctx_->root, tmp, e) {
        EXPECT_EQ(UCI_OK, uci_unload(ctx_, uci_to_package(e)));
    }
    EXPECT_EQ(0, package_count());
}

} // namespace
