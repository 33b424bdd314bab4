// The UCI parser on its own: text in, package model (or error) out.
#include <gtest/gtest.h>

#include <string>

#include "uci_parse.h"

using uci_host::parse_error;
using uci_host::parse_uci_text;
using uci_host::parsed_package;

namespace {

// "cfg" and six lower-case hex digits.
bool generated_form(const std::string &name) {
    if (name.size() != 9 || name.compare(0, 3, "cfg") != 0)
        return false;
    return name.find_first_not_of("0123456789abcdef", 3) == std::string::npos;
}

// A text with NUL bytes in it, taken whole.
template <size_t N>
std::string bytes_of(const char (&s)[N]) {
    return std::string(s, N - 1);
}

// One line per section: "type name{opt='v' lst=['a','b']}"; anonymous
// sections show as "type @{...}" so that their generated names stay out.
std::string render(const parsed_package &p) {
    std::string s;
    for (const auto &sec : p.sections) {
        s += sec.type + " " + (sec.anonymous ? std::string("@") : sec.name) + "{";
        bool first = true;
        for (const auto &o : sec.options) {
            if (!first)
                s += " ";
            first = false;
            s += o.name + "=";
            if (o.is_list) {
                s += "[";
                for (size_t i = 0; i < o.values.size(); ++i)
                    s += (i ? ",'" : "'") + o.values[i] + "'";
                s += "]";
            } else {
                s += "'" + o.values.at(0) + "'";
            }
        }
        s += "}\n";
    }
    return s;
}

struct parse_case {
    const char *what;
    std::string text;
    const char *model; // expected render(), or nullptr for a parse error
    int line = 0;      // for errors: where (0: not checked)
    int byte = 0;
};

parse_case syntax_cases[] = {
    {"empty text", "", ""},
    {"blank and comment lines only", "\n  \n# c\n\t# c2\n", ""},
    {"named section, quoted option", "config iface 'sta0'\n\toption ifname 'wlan0'\n",
     "iface sta0{ifname='wlan0'}\n"},
    {"one-letter forms", "p wireless\nc iface sta0\no a b\nl c d\nl c e\n",
     "iface sta0{a='b' c=['d','e']}\n"},
    {"unquoted values and leading blanks", "   config t n\n      option a value\n",
     "t n{a='value'}\n"},
    {"single quotes are literal", "config t n\noption a 'x\\\"#y'\n", "t n{a='x\\\"#y'}\n"},
    {"double quotes take backslash escapes", "config t n\noption a \"q\\\"b\\\\c\\nd\"\n",
     "t n{a='q\"b\\cnd'}\n"},
    {"hash inside double quotes", "config t n\noption a \"b#c\"\n", "t n{a='b#c'}\n"},
    {"adjacent pieces join", "config t n\noption a 'ab'\"cd\"ef\n", "t n{a='abcdef'}\n"},
    {"trailing comment", "config t n # c\noption a b # note\n", "t n{a='b'}\n"},
    {"comment inside an unquoted word", "config t n\noption a b#c\n", "t n{a='b'}\n"},
    {"comment right after a quote", "config t n\noption a 'b'#c\n", "t n{a='b'}\n"},
    {"an option without a value is not created", "config t n\noption a\noption b #c\n", "t n{}\n"},
    {"an empty value sets nothing", "config t n\noption a ''\noption b \"\"\n", "t n{}\n"},
    {"continued line", "config t n\noption a \\\nb\n", "t n{a='b'}\n"},
    {"continuation joins a word", "config t n\noption a bc\\\nde\n", "t n{a='bcde'}\n"},
    {"continuation inside double quotes", "config t n\noption a \"x\\\ny\"\n", "t n{a='xy'}\n"},
    {"single-quoted value spans lines", "config t n\noption a 'x\ny'\noption b c\n",
     "t n{a='x\ny' b='c'}\n"},
    {"double-quoted value spans lines", "config t n\noption a \"x\n# not a comment\"\n",
     "t n{a='x\n# not a comment'}\n"},
    {"CR LF line ends", "config t n\r\noption a b\r\n", "t n{a='b'}\n"},
    {"no line end at the end", "config t n\noption a b", "t n{a='b'}\n"},
    {"backslash escapes outside quotes", "config t n\noption a x\\ y\n", "t n{a='x y'}\n"},
    {"type of printable characters", "config wifi-iface.x@1 n\n", "wifi-iface.x@1 n{}\n"},
    {"sections keep file order", "config b z\nconfig a y\nconfig c x\n", "b z{}\na y{}\nc x{}\n"},
    {"anonymous sections", "config t\noption a 1\nconfig t ''\noption a 2\n",
     "t @{a='1'}\nt @{a='2'}\n"},
    // Merging rules.
    {"repeated named section merges into the first",
     "config t n\noption a 1\nconfig u m\nconfig t n\noption b 2\n", "t n{a='1' b='2'}\nu m{}\n"},
    {"repeated option: the last wins, in place", "config t n\noption a 1\noption b 2\noption a 3\n",
     "t n{a='3' b='2'}\n"},
    {"list after option converts it", "config t n\noption a 1\nlist a 2\n", "t n{a=['1','2']}\n"},
    {"option after list replaces it", "config t n\nlist a 1\nlist a 2\noption a 3\n",
     "t n{a='3'}\n"},
    {"list items may be empty or repeat", "config t n\nlist a ''\nlist a x\nlist a x\n",
     "t n{a=['','x','x']}\n"},
    // Errors.
    {"invalid command", "config t n\n\toptoin a b\n", nullptr, 2, 2},
    {"option before any section", "option a b\nconfig t n\n", nullptr, 1, 1},
    {"list before any section", "list a b\n", nullptr, 1, 1},
    {"too many arguments to option", "config t n\noption a b c\n", nullptr, 2, 12},
    {"too many arguments to config", "config t n x\n", nullptr, 1, 12},
    {"too many arguments to package", "package a b\n", nullptr, 1, 11},
    {"config without type", "config\n", nullptr, 1},
    {"empty section type", "config ''\n", nullptr, 1},
    {"section name with a dash", "config t a-b\n", nullptr, 1, 10},
    {"section name with a dot", "config t a.b\n", nullptr, 1},
    {"option name with a dash", "config t n\noption a-b c\n", nullptr, 2, 8},
    {"empty option name", "config t n\noption '' c\n", nullptr, 2},
    {"invalid package name", "package a.b\n", nullptr, 1},
    {"type with a control character", "config 'a\tb' n\n", nullptr, 1},
    {"unterminated single quote", "config t n\noption a 'b\n\n", nullptr, 2, 10},
    {"unterminated double quote", "config t n\noption a \"b\\\"\n", nullptr, 2, 10},
    {"named section redefined with another type", "config t n\nconfig u n\n", nullptr, 2, 8},
    // A NUL ends its line, which goes on with the next one.
    {"NUL byte", bytes_of("config t n\noption a b\0c\noption d e\n"), nullptr, 2},
    {"NUL byte inside quotes", bytes_of("config t n\noption a 'b\0c'\n"), nullptr, 2},
    {"error late in the file loses everything", "config t n\noption a b\nbogus\n", nullptr, 3, 1},
};

TEST(PlatformUciParse, SyntaxTable) {
    for (const parse_case &c : syntax_cases) {
        SCOPED_TRACE(c.what);
        parsed_package p;
        parse_error err;
        bool ok = parse_uci_text(c.text.data(), c.text.size(), p, err);
        if (c.model) {
            ASSERT_TRUE(ok) << err.reason << " at " << err.line << ":" << err.byte;
            EXPECT_EQ(c.model, render(p));
        } else {
            ASSERT_FALSE(ok) << render(p);
            EXPECT_TRUE(p.sections.empty());
            ASSERT_NE(nullptr, err.reason);
            if (c.line) {
                EXPECT_EQ(c.line, err.line);
            }
            if (c.byte) {
                EXPECT_EQ(c.byte, err.byte);
            }
        }
    }
}

TEST(PlatformUciParse, AnonymousNamesCountPositionAndHashType) {
    const std::string text = "config wifi-device radio0\n"
                             "config wifi-iface\n"
                             "config wifi-device radio0\n" // merges: no new position
                             "config wifi-iface\n"
                             "config other\n";
    parsed_package p;
    parse_error err;
    ASSERT_TRUE(parse_uci_text(text.data(), text.size(), p, err));
    ASSERT_EQ(4u, p.sections.size());
    EXPECT_FALSE(p.sections[0].anonymous);
    EXPECT_EQ("radio0", p.sections[0].name);
    for (size_t i = 1; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(p.sections[i].anonymous);
        EXPECT_TRUE(generated_form(p.sections[i].name)) << p.sections[i].name;
    }
    EXPECT_EQ("cfg02", p.sections[1].name.substr(0, 5));
    EXPECT_EQ("cfg03", p.sections[2].name.substr(0, 5));
    EXPECT_EQ("cfg04", p.sections[3].name.substr(0, 5));
    // Same type, same four digits; another type, others.
    EXPECT_EQ(p.sections[1].name.substr(5), p.sections[2].name.substr(5));
    EXPECT_NE(p.sections[1].name.substr(5), p.sections[3].name.substr(5));

    // Stable: a second parse gives the same names.
    parsed_package again;
    ASSERT_TRUE(parse_uci_text(text.data(), text.size(), again, err));
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(p.sections[i].name, again.sections[i].name);
}

TEST(PlatformUciParse, AnonymousNameCanBeReopenedByName) {
    const std::string first = "config t\n";
    parsed_package p;
    parse_error err;
    ASSERT_TRUE(parse_uci_text(first.data(), first.size(), p, err));
    const std::string name = p.sections.at(0).name;
    const std::string text = first + "option a 1\nconfig t " + name + "\noption b 2\n";
    ASSERT_TRUE(parse_uci_text(text.data(), text.size(), p, err));
    EXPECT_EQ("t @{a='1' b='2'}\n", render(p));
}

TEST(PlatformUciParse, ErrorLeavesEarlierModelEmpty) {
    parsed_package p;
    parse_error err;
    const std::string good = "config t n\n";
    ASSERT_TRUE(parse_uci_text(good.data(), good.size(), p, err));
    const std::string bad = "config t n\noption\n";
    EXPECT_FALSE(parse_uci_text(bad.data(), bad.size(), p, err));
    EXPECT_TRUE(p.sections.empty());
}

} // namespace
