#include "options.h"

#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string usage =
    "Usage: tavac [options]\nOptions:\n -d:\t\t\tDaemonize program\n -l <level>:\tLog output level "
    "(default: 3)\n -b <name>:\tmqtt  borker name (default: localhost)\n -p <port>:\tmqtt  borker "
    "port (default: 1883)\n -i <id>:\t\tmqtt  client id\n -S:\t\t\tUse stderr instead of syslog "
    "for log messages\n -v:\t\t\tDump version\n -h:\t\t\tPrint this help\n\n";

enum class diagnostic { none, before_usage };

struct parse_case {
    std::vector<std::string> args; // after the program name "tavac"
    int status;
    std::string out;
    std::string err; // exact, or the tail after getopt's own diagnostic
    diagnostic parser = diagnostic::none;
};

// One run of the parser; the settings point into words, which it keeps.
struct parse_result {
    explicit parse_result(const std::vector<std::string> &args) : words{"tavac"} {
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        optind = 0; // a fresh parser for every case
        stdout_capture captured_out;
        stderr_capture captured_err;
        status = parse_options(int(words.size()), argv.data(), &settings);
        out = captured_out.text();
        err = captured_err.text();
    }
    parse_result(const parse_result &) = delete;
    parse_result &operator=(const parse_result &) = delete;

    std::vector<std::string> words;
    int status;
    run_settings settings;
    std::string out;
    std::string err;
};

TEST(SessionOptions, RefusalsAndVersionEndAtOnce) {
    const std::string invalid_broker = "Invalid mqtt borker name.\n";
    const parse_case cases[] = {
        {{"-b", "0"}, 1, "", invalid_broker + usage},
        {{"-b0"}, 1, "", invalid_broker + usage},
        {{"-i", "x", "-b", "0", "-v"}, 1, "", invalid_broker + usage},
        {{"-v"}, 0, "tavac 1.0\n", ""},
        {{"-v", "-b", "0"}, 0, "tavac 1.0\n", ""},
        {{"-v", "-x"}, 0, "tavac 1.0\n", ""},
        {{"-Sv"}, 0, "tavac 1.0\n", ""},
        {{"-c"}, 1, "", usage},
        {{"-c", "-v"}, 1, "", usage},
        {{"-x"}, 1, "", usage, diagnostic::before_usage},
        {{"-x", "-v"}, 1, "", usage, diagnostic::before_usage},
        {{"-i"}, 1, "", usage, diagnostic::before_usage},
        {{"-i", "x", "-b"}, 1, "", usage, diagnostic::before_usage},
        {{"--help"}, 1, "", usage, diagnostic::before_usage},
        {{"-h"}, 0, usage, ""},
        {{"-h", "-b", "0"}, 0, usage, ""},
        {{"-dS", "-i", "x", "-h"}, 0, usage, ""},
        {{"-b", "0", "-h"}, 1, "", invalid_broker + usage},
        {{"-x", "-h"}, 1, "", usage, diagnostic::before_usage},
        // Parsing ends at the first word that is no option, which is
        // refused: the agent takes no operands.
        {{"-i", "x", "rest", "-b", "0", "-d"}, 1, "", "tavac: unexpected argument: rest\n" + usage},
        {{"rest", "-h"}, 1, "", "tavac: unexpected argument: rest\n" + usage},
        {{"-i", "x", "--", "-d"}, 1, "", "tavac: unexpected argument: -d\n" + usage},
    };
    for (const auto &c : cases) {
        std::string name;
        for (const auto &a : c.args)
            name += "[" + a + "]";
        SCOPED_TRACE(name);
        parse_result r(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.parser == diagnostic::none) {
            EXPECT_EQ(r.err, c.err);
        } else {
            ASSERT_GT(r.err.size(), c.err.size());
            EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err);
            EXPECT_EQ(r.err.find("Usage:"), r.err.size() - c.err.size()) << r.err;
        }
    }
}

struct settings_case {
    std::vector<std::string> args;
    const char *host;
    int port;
    const char *client_id; // null: none given
    int log_level;
    bool use_stderr;
    bool daemon_mode;
};

TEST(SessionOptions, SettingsAreTaken) {
    const settings_case cases[] = {
        {{}, "localhost", 1883, nullptr, 3, false, false},
        {{"-i", "abc"}, "localhost", 1883, "abc", 3, false, false},
        {{"-b", "00"}, "00", 1883, nullptr, 3, false, false},
        {{"-b", ""}, "", 1883, nullptr, 3, false, false},
        {{"-b", "broker.lan", "-b", "other"}, "other", 1883, nullptr, 3, false, false},
        {{"-p", "8883"}, "localhost", 8883, nullptr, 3, false, false},
        {{"-p", "0"}, "localhost", 0, nullptr, 3, false, false},
        {{"-p", "-5"}, "localhost", -5, nullptr, 3, false, false},
        {{"-p", "abc"}, "localhost", 0, nullptr, 3, false, false},
        {{"-p", "12ab"}, "localhost", 12, nullptr, 3, false, false},
        {{"-p", "99999999999"}, "localhost", INT_MAX, nullptr, 3, false, false},
        {{"-l", "9"}, "localhost", 1883, nullptr, 9, false, false},
        {{"-l", "-1"}, "localhost", 1883, nullptr, -1, false, false},
        {{"-l", "abc"}, "localhost", 1883, nullptr, 0, false, false},
        {{"-l", "-99999999999"}, "localhost", 1883, nullptr, INT_MIN, false, false},
        {{"-dS", "-ifoo", "-l2"}, "localhost", 1883, "foo", 2, true, true},
        {{"-i", "a", "-i", "b"}, "localhost", 1883, "b", 3, false, false},
        {{"-i", ""}, "localhost", 1883, "", 3, false, false},
        {{"-i", "x", "--"}, "localhost", 1883, "x", 3, false, false},
    };
    for (const auto &c : cases) {
        std::string name;
        for (const auto &a : c.args)
            name += "[" + a + "]";
        SCOPED_TRACE(name);
        parse_result r(c.args);
        ASSERT_EQ(r.status, OPTIONS_RUN);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_STREQ(r.settings.host, c.host);
        EXPECT_EQ(r.settings.port, c.port);
        if (c.client_id)
            EXPECT_STREQ(r.settings.client_id, c.client_id);
        else
            EXPECT_EQ(r.settings.client_id, nullptr);
        EXPECT_EQ(r.settings.log_level, c.log_level);
        EXPECT_EQ(r.settings.use_stderr, c.use_stderr);
        EXPECT_EQ(r.settings.daemon_mode, c.daemon_mode);
    }
}

TEST(SessionOptions, UsageNamesTheInvocation) {
    std::string expected = usage;
    expected.replace(expected.find("tavac"), 5, "/usr/sbin/tavac");
    stdout_capture out;
    stderr_capture err;
    print_usage("/usr/sbin/tavac");
    print_usage(stdout, "/usr/sbin/tavac");
    fflush(stdout);
    EXPECT_EQ(err.text(), expected);
    EXPECT_EQ(out.text(), expected);
}

} // namespace
