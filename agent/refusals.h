// Publications the broker or the library refused: each counts, and the
// first of each reason and topic prefix (the topic up to and including its
// first '/') is logged, so that a broker that refuses every reply does not
// fill the log while the operator still learns what it refuses and where.
#pragma once

#include <cstddef>

class refusals {
  public:
    // Distinct (reason, prefix) pairs remembered; past them refusals are
    // counted only (the first one past says so in the log). 32 covers the
    // agent's two bus prefixes and the topics of a few kinds of reply.
    static constexpr int KEPT = 32;
    static constexpr size_t PREFIX_MAX = 32;

    enum class verdict { log, quiet, log_last };
    // The decision for a refusal with reason of a publication to topic.
    verdict note(int reason, const char *topic);

    // The prefix of topic that refusals are told apart by, into out (at
    // most PREFIX_MAX - 1 bytes and a zero).
    static void prefix_of(const char *topic, char (&out)[PREFIX_MAX]);

  private:
    struct pair {
        int reason;
        char prefix[PREFIX_MAX];
    };
    pair kept_[KEPT] = {};
    int count_ = 0;
    bool full_told_ = false;
};
