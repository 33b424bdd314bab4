#include "credentials.h"

#include "log.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

class SessionCredentials : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tav-credentials-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        log_open("test", 0, 4);
    }
    void TearDown() override {
        credentials_release(&credentials_);
        std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    std::string file_with(const std::string &content) {
        std::string path = dir_ + "/password" + std::to_string(files_++);
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        return path;
    }

    std::string dir_;
    int files_ = 0;
    mqtt_credentials credentials_;
};

TEST_F(SessionCredentials, DefaultsAreRootAndTheBase64OfTheId) {
    struct id_case {
        const char *id;
        const char *password;
    };
    const id_case cases[] = {
        {"abc", "YWJj"}, {"ac-0001", "YWMtMDAwMQ=="},       {"a", "YQ=="},
        {"", ""},        {"\xc3\xa9t\xc3\xa9", "w6l0w6k="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        stderr_capture log;
        ASSERT_EQ(credentials_make(c.id, nullptr, nullptr, &credentials_), 0);
        EXPECT_STREQ(credentials_.username, "root");
        EXPECT_STREQ(credentials_.password, c.password);
        EXPECT_EQ(log.text(), "");
    }
}

TEST_F(SessionCredentials, UserNameFromTheSetting) {
    ASSERT_EQ(credentials_make("abc", "operator", nullptr, &credentials_), 0);
    EXPECT_STREQ(credentials_.username, "operator");
    EXPECT_STREQ(credentials_.password, "YWJj");
}

TEST_F(SessionCredentials, PasswordIsTheFirstLineOfTheFile) {
    std::string long_ok(MAX_PASSWORD_LENGTH, 'p');
    struct file_case {
        std::string content;
        std::string password;
    };
    const file_case cases[] = {
        {"s3cret\n", "s3cret"},
        {"s3cret", "s3cret"},
        {"s3cret\nsecond line\n", "s3cret"},
        {" spaced out \n", " spaced out "},
        {"crlf\r\n", "crlf\r"}, // only the line feed ends the line
        {long_ok, long_ok},
        {long_ok + "\n" + std::string(100000, 'x'), long_ok},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content.substr(0, 20));
        stderr_capture log;
        ASSERT_EQ(credentials_make("abc", nullptr, file_with(c.content).c_str(), &credentials_), 0);
        EXPECT_STREQ(credentials_.username, "root");
        EXPECT_EQ(std::string(credentials_.password), c.password);
        EXPECT_EQ(log.text(), "");
    }
}

TEST_F(SessionCredentials, BadSettingsAreRefusedWithoutShowingThePassword) {
    std::string too_long(MAX_PASSWORD_LENGTH + 1, 'q');
    struct bad_case {
        const char *name;
        const char *username;
        std::string file; // path
        const char *reason;
    };
    const bad_case cases[] = {
        {"empty user name", "", "", "TAVAC_MQTT_USERNAME is set but empty"},
        {"empty file", nullptr, file_with(""), "is empty"},
        {"empty first line", nullptr, file_with("\nhidden-secret\n"), "is empty"},
        {"zero byte", nullptr, file_with(std::string("hidden\0secret\n", 14)), "zero byte"},
        {"too long", nullptr, file_with(too_long), "longer than 65535"},
        {"too long line", nullptr, file_with(too_long + "\n"), "longer than 65535"},
        {"missing file", nullptr, dir_ + "/absent", "No such file or directory"},
        {"directory", nullptr, dir_, "Is a directory"},
        {"empty path", nullptr, "", "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        stderr_capture log;
        const char *file = c.username ? nullptr : c.file.c_str();
        EXPECT_EQ(credentials_make("abc", c.username, file, &credentials_), -1);
        EXPECT_EQ(credentials_.username, nullptr);
        EXPECT_EQ(credentials_.password, nullptr);
        std::string text = log.text();
        EXPECT_NE(text.find("Error: "), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("qqqq"), std::string::npos);
    }
}

TEST_F(SessionCredentials, ErrorsAreLoggedAtLevelZero) {
    log_open("test", 0, 0);
    stderr_capture log;
    EXPECT_EQ(credentials_make("abc", nullptr, file_with("").c_str(), &credentials_), -1);
    EXPECT_NE(log.text(), "");
}

TEST_F(SessionCredentials, AFailureReleasesWhatWasHeld) {
    ASSERT_EQ(credentials_make("abc", nullptr, nullptr, &credentials_), 0);
    stderr_capture log;
    EXPECT_EQ(credentials_make("abc", "", nullptr, &credentials_), -1);
    EXPECT_EQ(credentials_.username, nullptr);
    EXPECT_EQ(credentials_.password, nullptr);
}

TEST_F(SessionCredentials, TheEnvironmentIsRead) {
    std::string file = file_with("from-file\n");
    setenv("TAVAC_MQTT_USERNAME", "ops", 1);
    setenv("TAVAC_MQTT_PASSWORD_FILE", file.c_str(), 1);
    EXPECT_EQ(credentials_from_environment("abc", &credentials_), 0);
    unsetenv("TAVAC_MQTT_USERNAME");
    unsetenv("TAVAC_MQTT_PASSWORD_FILE");
    EXPECT_STREQ(credentials_.username, "ops");
    EXPECT_STREQ(credentials_.password, "from-file");
    EXPECT_EQ(credentials_from_environment("abc", &credentials_), 0);
    EXPECT_STREQ(credentials_.username, "root");
    EXPECT_STREQ(credentials_.password, "YWJj");
}

} // namespace
