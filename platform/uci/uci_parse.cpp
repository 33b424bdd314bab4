#include "uci_parse.h"

#include <cstdint>
#include <cstdio>
#include <unordered_map>

namespace uci_host {

namespace {

struct word {
    std::string text;
    int line = 0;
    int byte = 0;
};

// Splits the buffer into commands: lists of words, one command per logical
// line. Quotes, escapes, continuations and comments are resolved here.
class lexer {
  public:
    lexer(const char *text, size_t len) : text_(text), len_(len) {}

    bool at_end() const { return pos_ >= len_; }

    // Reads the next command's words (none for a blank or comment line).
    // false on a lexical error, with err set.
    bool next_command(std::vector<word> &words, parse_error &err) {
        words.clear();
        bool in_word = false;
        while (pos_ < len_) {
            char c = text_[pos_];
            if (c == '\0')
                return fail(err, "invalid character");
            if (c == '\n') {
                advance();
                return true;
            }
            if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                advance();
                in_word = false;
                continue;
            }
            if (c == '#') {
                skip_comment();
                return true;
            }
            if (c == '\\' && continuation_follows()) {
                skip_continuation();
                continue;
            }
            if (!in_word) {
                words.push_back(word{std::string(), line_, byte_});
                in_word = true;
            }
            std::string &out = words.back().text;
            if (c == '\'') {
                if (!single_quoted(out, err))
                    return false;
            } else if (c == '"') {
                if (!double_quoted(out, err))
                    return false;
            } else if (c == '\\') {
                advance();
                if (pos_ < len_ && !literal_char(out, err))
                    return false;
            } else {
                out += c;
                advance();
            }
        }
        return true;
    }

  private:
    void advance() {
        if (text_[pos_] == '\n') {
            ++line_;
            byte_ = 1;
        } else {
            ++byte_;
        }
        ++pos_;
    }

    bool fail(parse_error &err, const char *reason) const {
        err.line = line_;
        err.byte = byte_;
        err.reason = reason;
        return false;
    }

    // At a backslash: does a line end (LF or CR LF) or the end of the text
    // come right after it?
    bool continuation_follows() const {
        size_t n = pos_ + 1;
        if (n < len_ && text_[n] == '\r')
            ++n;
        return n >= len_ || text_[n] == '\n';
    }

    void skip_continuation() {
        advance(); // the backslash
        if (pos_ < len_ && text_[pos_] == '\r')
            advance();
        if (pos_ < len_)
            advance(); // the line end
    }

    void skip_comment() {
        while (pos_ < len_ && text_[pos_] != '\n')
            advance();
        if (pos_ < len_)
            advance();
    }

    bool literal_char(std::string &out, parse_error &err) {
        if (text_[pos_] == '\0')
            return fail(err, "invalid character");
        out += text_[pos_];
        advance();
        return true;
    }

    bool single_quoted(std::string &out, parse_error &err) {
        int line = line_, byte = byte_;
        advance();
        while (pos_ < len_ && text_[pos_] != '\'') {
            if (!literal_char(out, err))
                return false;
        }
        if (pos_ >= len_)
            return unterminated(err, line, byte);
        advance();
        return true;
    }

    bool double_quoted(std::string &out, parse_error &err) {
        int line = line_, byte = byte_;
        advance();
        while (pos_ < len_ && text_[pos_] != '"') {
            if (text_[pos_] == '\\') {
                if (continuation_follows()) {
                    skip_continuation();
                    continue;
                }
                advance();
            }
            if (!literal_char(out, err))
                return false;
        }
        if (pos_ >= len_)
            return unterminated(err, line, byte);
        advance();
        return true;
    }

    static bool unterminated(parse_error &err, int line, int byte) {
        err.line = line;
        err.byte = byte;
        err.reason = "unterminated quote";
        return false;
    }

    const char *text_;
    size_t len_;
    size_t pos_ = 0;
    int line_ = 1;
    int byte_ = 1;
};

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when s is not empty and every character passes ok.
template <typename Pred>
bool all_chars(const std::string &s, Pred ok) {
    if (s.empty())
        return false;
    for (char c : s) {
        if (!ok(c))
            return false;
    }
    return true;
}

bool valid_name(const std::string &s) {
    return all_chars(s, is_name_char);
}

bool valid_package_name(const std::string &s) {
    return all_chars(s, [](char c) { return is_name_char(c) || c == '-'; });
}

bool valid_type(const std::string &s) {
    return all_chars(s, [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u >= 33 && u <= 126;
    });
}

// Applies the commands to the package model.
class builder {
  public:
    explicit builder(parsed_package &pkg) : pkg_(pkg) {}

    bool apply(const std::vector<word> &w, parse_error &err) {
        const std::string &cmd = w[0].text;
        if (cmd == "package" || cmd == "p")
            return package_cmd(w, err);
        if (cmd == "config" || cmd == "c")
            return config_cmd(w, err);
        if (cmd == "option" || cmd == "o")
            return value_cmd(w, false, err);
        if (cmd == "list" || cmd == "l")
            return value_cmd(w, true, err);
        return fail(err, w[0], "invalid command");
    }

  private:
    static bool fail(parse_error &err, const word &at, const char *reason) {
        err.line = at.line;
        err.byte = at.byte;
        err.reason = reason;
        return false;
    }

    static bool arity(const std::vector<word> &w, size_t min, size_t max, parse_error &err) {
        if (w.size() > max)
            return fail(err, w[max], "too many arguments");
        if (w.size() < min)
            return fail(err, w.back(), "missing argument");
        return true;
    }

    bool package_cmd(const std::vector<word> &w, parse_error &err) {
        if (!arity(w, 2, 2, err))
            return false;
        if (!valid_package_name(w[1].text))
            return fail(err, w[1], "invalid package name");
        return true;
    }

    bool config_cmd(const std::vector<word> &w, parse_error &err) {
        if (!arity(w, 2, 3, err))
            return false;
        if (!valid_type(w[1].text))
            return fail(err, w[1], "invalid section type");
        bool anonymous = w.size() < 3 || w[2].text.empty();
        if (!anonymous && !valid_name(w[2].text))
            return fail(err, w[2], "invalid section name");
        if (!anonymous) {
            auto it = section_index_.find(w[2].text);
            if (it != section_index_.end()) {
                if (pkg_.sections[it->second].type != w[1].text)
                    return fail(err, w[1], "section redefined with a different type");
                current_ = it->second;
                return true;
            }
        }
        ++created_;
        parsed_section s;
        s.type = w[1].text;
        s.anonymous = anonymous;
        s.name = anonymous ? anonymous_section_name(created_, s.type) : w[2].text;
        current_ = pkg_.sections.size();
        section_index_.emplace(s.name, current_);
        option_index_.emplace_back();
        pkg_.sections.push_back(std::move(s));
        return true;
    }

    bool value_cmd(const std::vector<word> &w, bool list, parse_error &err) {
        if (current_ == npos)
            return fail(err, w[0], "option or list before the first section");
        if (!arity(w, 3, 3, err))
            return false;
        if (!valid_name(w[1].text))
            return fail(err, w[1], "invalid option name");
        parsed_section &s = pkg_.sections[current_];
        auto &index = option_index_[current_];
        auto it = index.find(w[1].text);
        if (it == index.end()) {
            parsed_option o;
            o.name = w[1].text;
            o.is_list = list;
            o.values.push_back(w[2].text);
            index.emplace(o.name, s.options.size());
            s.options.push_back(std::move(o));
            return true;
        }
        parsed_option &o = s.options[it->second];
        if (list) {
            // A list after a single value turns it into [old, new].
            o.is_list = true;
            o.values.push_back(w[2].text);
        } else {
            o.is_list = false;
            o.values.assign(1, w[2].text);
        }
        return true;
    }

    static constexpr size_t npos = static_cast<size_t>(-1);

    parsed_package &pkg_;
    size_t current_ = npos;
    unsigned created_ = 0;
    std::unordered_map<std::string, size_t> section_index_;
    std::vector<std::unordered_map<std::string, size_t>> option_index_;
};

} // namespace

std::string anonymous_section_name(unsigned position, const std::string &type) {
    // FNV-1a over the type, folded to 16 bits.
    uint32_t h = 2166136261u;
    for (char c : type) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    h = (h ^ (h >> 16)) & 0xffffu;
    char buf[32];
    snprintf(buf, sizeof buf, "cfg%02x%04x", position, static_cast<unsigned>(h));
    return buf;
}

bool parse_uci_text(const char *text, size_t len, parsed_package &out, parse_error &err) {
    out.sections.clear();
    parsed_package pkg;
    lexer lex(text, len);
    builder build(pkg);
    std::vector<word> words;
    while (!lex.at_end()) {
        if (!lex.next_command(words, err))
            return false;
        if (!words.empty() && !build.apply(words, err))
            return false;
    }
    out = std::move(pkg);
    return true;
}

} // namespace uci_host
