// Starting a program of the build from a test: in a cross build through the
// emulator that runs the test (TAV_EMULATOR: its command, words separated by
// spaces). The program never outlives the test, even when the test crashes.
#pragma once

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

inline pid_t start_build_program(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> words;
    if (const char *emulator = std::getenv("TAV_EMULATOR")) {
        std::string word;
        for (const char *c = emulator;; c++) {
            if (*c == ' ' || *c == '\0') {
                if (!word.empty())
                    words.push_back(word);
                word.clear();
                if (*c == '\0')
                    break;
            } else {
                word += *c;
            }
        }
    }
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}
