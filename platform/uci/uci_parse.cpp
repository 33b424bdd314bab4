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

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// The text as OpenWrt's libuci reads it: a NUL ends its line there, and the
// line goes on with the next one (what followed the NUL on its line, the
// line end included, is not read). Error positions past a NUL count the
// bytes read, not the file's.
std::string without_nuls(const char *text, size_t len) {
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        if (text[i] != '\0') {
            out += text[i];
            continue;
        }
        while (i < len && text[i] != '\n')
            ++i;
    }
    return out;
}

// Reads one command at a time, word by word as the command asks for them,
// with libuci's rules (as measured against it):
// - the command word ends only at a space, a tab or the line's end, and
//   takes no escapes; later words end at any white space;
// - a backslash escapes the next character; before a line end ("\n" or
//   "\r\n", outside single quotes) it continues the word on the next line,
//   even a word not yet begun, so that "option x \" followed by " 1" gives
//   x an empty value and then a word too many;
// - after a command's last word one more word is read: a word that is not
//   empty is one too many, an empty one ('', "", a backslash at the end of
//   the text, or a continuation onto a line that begins with white space)
//   is dropped together with the one blank that ends it, and the rest of
//   its line is the next command (see next_command);
// - "#" starts a comment to the line's end;
// - ";" outside quotes ends the command: the rest of the line is the next
//   command, except after a word of plain characters only (no quote, no
//   backslash), where the rest of the line is not read; a word begun at ";"
//   is empty.
// A command that must begin on the line where another ended (after ";" or
// after a dropped empty word) may be preceded by spaces and tabs only, and
// a line end there is an invalid command: "option a 'v';" followed by a line
// end fails, as "option a 1 ''" followed by a tab and a line end does.
class lexer {
  public:
    explicit lexer(const std::string &text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }

    // Skips blank lines and comments; false at the end of the text. Where
    // the command must begin on the current line, skips spaces and tabs
    // only: the next character begins the command word ('\n' or '\r' an
    // invalid one), unless it is "#" or the end of the text.
    bool next_command() {
        dropped_ = false;
        if (same_line_) {
            same_line_ = false;
            while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t'))
                advance();
            if (at_end())
                return false;
            if (text_[pos_] != '#')
                return true;
        }
        for (;;) {
            skip_blanks();
            if (at_end())
                return false;
            char c = text_[pos_];
            if (c == '\n') {
                advance();
            } else if (c == '#') {
                skip_line();
            } else {
                return true;
            }
        }
    }

    // The command word.
    word command() {
        word w{std::string(), line_, byte_};
        while (!at_end()) {
            char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '#')
                break;
            if (c == ';') {
                if (w.text.empty())
                    advance(); // an empty command
                else
                    drop_rest();
                break;
            }
            w.text += c;
            advance();
        }
        return w;
    }

    // The next argument of the command, or false when the command has no
    // more. A lexical error gives false with err set (err.reason not null).
    bool argument(word &w, parse_error &err) {
        if (dropped_)
            return false;
        skip_blanks();
        if (at_end() || text_[pos_] == '\n' || text_[pos_] == '#')
            return false;
        w = word{std::string(), line_, byte_};
        if (text_[pos_] == ';') {
            advance();
            return true;
        }
        bool plain = true;
        while (!at_end()) {
            char c = text_[pos_];
            if (is_blank(c) || c == '\n' || c == '#')
                break;
            if (c == ';') {
                if (plain && !w.text.empty())
                    drop_rest();
                break;
            }
            if (c == '\'') {
                plain = false;
                if (!single_quoted(w.text, err))
                    return false;
            } else if (c == '"') {
                plain = false;
                if (!double_quoted(w.text, err))
                    return false;
            } else if (c == '\\') {
                plain = false;
                advance();
                if (skip_line_end()) {
                    // continued on the next line
                } else if (!at_end()) {
                    w.text += text_[pos_];
                    advance();
                }
            } else {
                w.text += c;
                advance();
            }
        }
        return true;
    }

    // After the command's last word: true when nothing but white space, a
    // comment, ";" or one empty word is left of it; false with err set when
    // a word follows (or a quote is left open).
    bool command_ends(parse_error &err) {
        if (dropped_)
            return true;
        skip_blanks();
        if (at_end())
            return true;
        char c = text_[pos_];
        if (c == '\n') {
            advance();
            return true;
        }
        if (c == '#') {
            skip_line();
            return true;
        }
        if (c == ';') {
            advance();
            same_line_ = true;
            return true;
        }
        word w;
        if (!argument(w, err))
            return false;
        if (!w.text.empty()) {
            err.line = w.line;
            err.byte = w.byte;
            err.reason = "too many arguments";
            return false;
        }
        // The empty word is dropped with the blank that ends it; after a
        // line end the next line is read as usual.
        if (!at_end() && text_[pos_] == '\n') {
            advance();
            return true;
        }
        if (!at_end() && is_blank(text_[pos_]))
            advance();
        same_line_ = true;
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

    void skip_blanks() {
        while (!at_end() && is_blank(text_[pos_]))
            advance();
    }

    void skip_line() {
        while (!at_end() && text_[pos_] != '\n')
            advance();
        if (!at_end())
            advance();
    }

    // After a backslash: passes over a line end ("\n" or "\r\n"), the
    // continuation; false, and nothing passed over, when none comes next.
    bool skip_line_end() {
        size_t n = 0;
        if (pos_ < text_.size() && text_[pos_] == '\r')
            ++n;
        if (pos_ + n >= text_.size() || text_[pos_ + n] != '\n')
            return false;
        for (size_t i = 0; i <= n; ++i)
            advance();
        return true;
    }

    void drop_rest() {
        skip_line();
        dropped_ = true;
    }

    bool single_quoted(std::string &out, parse_error &err) {
        int line = line_, byte = byte_;
        advance();
        while (!at_end() && text_[pos_] != '\'') {
            out += text_[pos_];
            advance();
        }
        if (at_end())
            return unterminated(err, line, byte);
        advance();
        return true;
    }

    bool double_quoted(std::string &out, parse_error &err) {
        int line = line_, byte = byte_;
        advance();
        while (!at_end() && text_[pos_] != '"') {
            if (text_[pos_] == '\\') {
                advance();
                if (at_end())
                    break;
                if (skip_line_end())
                    continue;
            }
            out += text_[pos_];
            advance();
        }
        if (at_end())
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

    const std::string &text_;
    size_t pos_ = 0;
    int line_ = 1;
    int byte_ = 1;
    bool dropped_ = false;   // the rest of the command's line is not read
    bool same_line_ = false; // the next command begins on the current line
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

// Reads each command's words from the lexer and applies the command to the
// package model.
class builder {
  public:
    builder(parsed_package &pkg, lexer &lex) : pkg_(pkg), lex_(lex) {}

    bool command(parse_error &err) {
        word cmd = lex_.command();
        const std::string &c = cmd.text;
        if (c == "package" || c == "p")
            return package_cmd(cmd, err);
        if (c == "config" || c == "c")
            return config_cmd(cmd, err);
        if (c == "option" || c == "o")
            return value_cmd(cmd, false, err);
        if (c == "list" || c == "l")
            return value_cmd(cmd, true, err);
        return fail(err, cmd, "invalid command");
    }

  private:
    static bool fail(parse_error &err, const word &at, const char *reason) {
        err.line = at.line;
        err.byte = at.byte;
        err.reason = reason;
        return false;
    }

    // Reads up to max arguments after cmd into args; at least min must come.
    bool arguments(const word &cmd, size_t min, size_t max, std::vector<word> &args,
                   parse_error &err) {
        args.clear();
        word w;
        while (args.size() < max && lex_.argument(w, err))
            args.push_back(w);
        if (err.reason)
            return false;
        if (args.size() < min)
            return fail(err, args.empty() ? cmd : args.back(), "missing argument");
        return lex_.command_ends(err);
    }

    bool package_cmd(const word &cmd, parse_error &err) {
        std::vector<word> w;
        if (!arguments(cmd, 1, 1, w, err))
            return false;
        if (!valid_package_name(w[0].text))
            return fail(err, w[0], "invalid package name");
        return true;
    }

    bool config_cmd(const word &cmd, parse_error &err) {
        std::vector<word> w;
        if (!arguments(cmd, 1, 2, w, err))
            return false;
        if (!valid_type(w[0].text))
            return fail(err, w[0], "invalid section type");
        bool anonymous = w.size() < 2 || w[1].text.empty();
        if (!anonymous && !valid_name(w[1].text))
            return fail(err, w[1], "invalid section name");
        if (!anonymous) {
            auto it = section_index_.find(w[1].text);
            if (it != section_index_.end()) {
                if (pkg_.sections[it->second].type != w[0].text)
                    return fail(err, w[0], "section redefined with a different type");
                current_ = it->second;
                return true;
            }
        }
        ++created_;
        parsed_section s;
        s.type = w[0].text;
        s.anonymous = anonymous;
        s.name = anonymous ? anonymous_section_name(created_, s.type) : w[1].text;
        current_ = pkg_.sections.size();
        section_index_.emplace(s.name, current_);
        option_index_.emplace_back();
        pkg_.sections.push_back(std::move(s));
        return true;
    }

    // An option without a value, or with an empty one, is not created and
    // leaves a value set before as it was; a list item without a value is
    // an empty item.
    bool value_cmd(const word &cmd, bool list, parse_error &err) {
        if (current_ == npos)
            return fail(err, cmd, "option or list before the first section");
        std::vector<word> w;
        if (!arguments(cmd, 1, 2, w, err))
            return false;
        if (!valid_name(w[0].text))
            return fail(err, w[0], "invalid option name");
        std::string value = w.size() > 1 ? w[1].text : std::string();
        if (!list && value.empty())
            return true;
        parsed_section &s = pkg_.sections[current_];
        auto &index = option_index_[current_];
        auto it = index.find(w[0].text);
        if (it == index.end()) {
            parsed_option o;
            o.name = w[0].text;
            o.is_list = list;
            o.values.push_back(value);
            index.emplace(o.name, s.options.size());
            s.options.push_back(std::move(o));
            return true;
        }
        parsed_option &o = s.options[it->second];
        if (list) {
            // A list after a single value turns it into [old, new].
            o.is_list = true;
            o.values.push_back(value);
        } else {
            o.is_list = false;
            o.values.assign(1, value);
        }
        return true;
    }

    static constexpr size_t npos = static_cast<size_t>(-1);

    parsed_package &pkg_;
    lexer &lex_;
    size_t current_ = npos;
    unsigned created_ = 0;
    std::unordered_map<std::string, size_t> section_index_;
    std::vector<std::unordered_map<std::string, size_t>> option_index_;
};

} // namespace

std::string anonymous_section_name(unsigned position, const std::string &type) {
    // The low 16 bits of the djb2 hash (h * 33 + c from 5381) of the type:
    // the names OpenWrt's libuci gives (measured against it).
    uint32_t h = 5381;
    for (char c : type)
        h = h * 33 + static_cast<unsigned char>(c);
    h &= 0xffffu;
    char buf[32];
    snprintf(buf, sizeof buf, "cfg%02x%04x", position, static_cast<unsigned>(h));
    return buf;
}

bool parse_uci_text(const char *text, size_t len, parsed_package &out, parse_error &err) {
    out.sections.clear();
    err = parse_error();
    parsed_package pkg;
    std::string read = without_nuls(text, len);
    lexer lex(read);
    builder build(pkg, lex);
    while (lex.next_command()) {
        if (!build.command(err))
            return false;
    }
    out = std::move(pkg);
    return true;
}

} // namespace uci_host
