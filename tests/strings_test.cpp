// The string utilities (support/strings): bounded copies, command-line
// splitting and quoting, trimming and entity decoding.  Portable: runs in
// the native sanitizer tree and under Wine, where the quoting is also checked
// against the system's own command-line parser.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

#include "support/strings.h"

TEST(Strlcpy, CutsAndReportsSourceLength) {
    char buf[4];
    EXPECT_EQ(6u, strlcpy(buf, "abcdef", sizeof buf));
    EXPECT_STREQ("abc", buf);
    char untouched[2] = {'x', 'y'};
    EXPECT_EQ(3u, strlcpy(untouched, "abc", 0));
    EXPECT_EQ('x', untouched[0]);
}

TEST(Strlcat, AppendsWithinSize) {
    char big[8] = "abc";
    EXPECT_EQ(6u, strlcat(big, "def", sizeof big));
    EXPECT_STREQ("abcdef", big);
    char small[5] = "abc";
    EXPECT_EQ(6u, strlcat(small, "def", sizeof small));
    EXPECT_STREQ("abcd", small);
}

static std::vector<std::string> split(const char* text, int entries = 100) {
    std::vector<char> line(text, text + strlen(text) + 1);
    std::vector<char*> argv(entries > 0 ? entries : 1, (char*)"sentinel");
    int n = split_command_line(line.data(), argv.data(), entries);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(argv[i]);
    if (entries > 0) {
        EXPECT_EQ(nullptr, argv[n]);
    }
    return out;
}

TEST(SplitCommandLine, Cases) {
    struct Case {
        const char* line;
        std::vector<std::string> want;
    } cases[] = {
        {"\"C:\\Program Files\\app.exe\" --nthreads 4", {"C:\\Program Files\\app.exe", "--nthreads", "4"}},
        {"a 'b c' d", {"a", "b c", "d"}},
        {"", {}},
        {"   \t ", {}},
        {"\"a b\"c", {"a b", "c"}},
        {"x\"y z", {"x\"y", "z"}},
        {"'\"q\"' \"'s'\"", {"\"q\"", "'s'"}},
        {"\"\" end", {"", "end"}},
        {"open \"unterminated arg", {"open", "unterminated arg"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, split(c.line)) << c.line;
}

TEST(SplitCommandLine, NeverWritesPastTheTable) {
    // A table of 4 entries holds 3 arguments and the null; the fourth and
    // later words are dropped.
    EXPECT_EQ((std::vector<std::string>{"p", "a", "b"}), split("p a b c d e", 4));
    EXPECT_EQ((std::vector<std::string>{}), split("p a", 1));
    EXPECT_EQ((std::vector<std::string>{}), split("p a", 0));
}

TEST(CommandLineWordCount, CountsWhatAFullTableWouldHold) {
    struct Case {
        const char* line;
        int words;
    } cases[] = {
        {"", 0}, {"   ", 0}, {"p", 1}, {"p a 'b c' \"d e\" f", 5}, {"\"\" '' x", 3}, {"a\"b c", 2}, {"open \"unterminated", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.words, command_line_word_count(c.line)) << c.line;
        EXPECT_EQ((size_t)c.words, split(c.line).size()) << c.line;
    }
    // Far past the runner's table of 100: every word counts.
    std::string many = "vorrin.exe";
    for (int i = 0; i < 120; i++) many += " w" + std::to_string(i);
    EXPECT_EQ(121, command_line_word_count(many.c_str()));
    std::string tight(199, 'x');  // 100 one-letter words
    for (size_t i = 1; i < tight.size(); i += 2) tight[i] = ' ';
    EXPECT_EQ(100, command_line_word_count(tight.c_str()));
}

// Words and the command-line text the C runtime's parser turns back into
// exactly that word.
struct QUOTE_CASE {
    const char* word;
    const char* quoted;
};

const QUOTE_CASE QUOTE_CASES[] = {
    {"plain", "plain"},
    {"", "\"\""},
    {"a b", "\"a b\""},
    {"a\tb", "\"a\tb\""},
    {"line\nbreak", "\"line\nbreak\""},
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"\"", "\"\\\"\""},
    {"C:\\dir\\file.txt", "C:\\dir\\file.txt"},
    {"C:\\dir\\", "C:\\dir\\"},
    {"\\\\server\\share", "\\\\server\\share"},
    {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
    {"C:\\my dir\\\\", "\"C:\\my dir\\\\\\\\\""},
    {"a\\\"b", "\"a\\\\\\\"b\""},
    {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},
    {"x\\y z", "\"x\\y z\""},
    {"--set=project_dir=C:\\p q", "\"--set=project_dir=C:\\p q\""},
};

TEST(AppendQuotedArg, Cases) {
    for (const QUOTE_CASE& c : QUOTE_CASES) {
        std::string cmd;
        append_quoted_arg(cmd, c.word);
        EXPECT_EQ(c.quoted, cmd) << "word [" << c.word << "]";
        // A word after another goes after one blank.
        std::string two = "prog";
        append_quoted_arg(two, c.word);
        EXPECT_EQ(std::string("prog ") + c.quoted, two) << "word [" << c.word << "]";
    }
}

#ifdef _WIN32
// The system's parser (the rules the C runtime applies to argv) gives every
// word of a quoted command line back unchanged.  Its first word is read as a
// program name with other rules, so a plain one goes first.
TEST(AppendQuotedArg, SystemParserGivesTheWordsBack) {
    std::string cmd = "prog.exe";
    std::vector<std::string> words;
    for (const QUOTE_CASE& c : QUOTE_CASES) {
        words.push_back(c.word);
        append_quoted_arg(cmd, c.word);
    }
    std::wstring wide(cmd.begin(), cmd.end());  // the cases are ASCII
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &argc);
    ASSERT_NE(nullptr, argv) << "CommandLineToArgvW failed on " << cmd;
    std::vector<std::string> got;
    for (int i = 1; i < argc; i++) {
        std::wstring w = argv[i];
        got.push_back(std::string(w.begin(), w.end()));
    }
    LocalFree(argv);
    EXPECT_EQ(words, got) << cmd;
}
#endif

TEST(TrimWhitespace, BothEnds) {
    char a[] = "  \t hello world \n";
    trim_whitespace(a);
    EXPECT_STREQ("hello world", a);
    char b[] = " \r\n ";
    trim_whitespace(b);
    EXPECT_STREQ("", b);
    char c[] = "\xa0x\xa0";  // bytes above 127 are never whitespace
    trim_whitespace(c);
    EXPECT_STREQ("\xa0x\xa0", c);
}

TEST(DecodeEntities, OnePass) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a &lt; b &amp;&amp; c &#65;", "a < b && c A"},
        {"&amp;lt;", "&lt;"},
        {"&quot;&apos;&gt;", "\"'>"},
        {"&lt", "&lt"},
        {"&&", "&&"},
        {"a & b &nbsp; c;", "a & b &nbsp; c;"},  // any other '&' stays
        // A reference names a character: beyond ASCII it becomes UTF-8, in
        // decimal or hexadecimal, digits of either case, leading zeros too.
        {"caf&#233; &#32080;&#26524; &#128512;", "café 結果 😀"},
        {"r&#xE9;sultat fran&#xe7;ais &#x7D50;&#x1F600;", "résultat français 結😀"},
        {"&#x41;&#0066;&#x0043;", "ABC"},
        {"&#128;", "\xC2\x80"},
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
        {"&#x9;&#xA;", "\t\n"},
    };
    for (const Case& c : cases) {
        std::vector<char> s(c.in, c.in + strlen(c.in) + 1);
        ENTITY_FAULT fault;
        EXPECT_TRUE(decode_entities(s.data(), &fault)) << c.in;
        EXPECT_STREQ(c.out, s.data()) << c.in;
        std::vector<char> again(c.in, c.in + strlen(c.in) + 1);
        EXPECT_TRUE(decode_entities(again.data()));  // the fault is optional
        EXPECT_STREQ(c.out, again.data()) << c.in;
    }
}

// A reference that is malformed or names no character is a fault, never an
// early end of the text nor a guess: the text stays as it was, and the
// fault says where and what.
TEST(DecodeEntities, BadReferencesAreRefusedWithTheirPlace) {
    struct Case {
        const char* in;
        size_t offset;
        std::string message;
    } cases[] = {
        {"&#0;", 0, "&#0; names no character"},
        {"a&#x0;b", 1, "&#x0; names no character"},
        {"r&#xD800;sultat", 1, "&#xD800; names no character"},
        {"&#xDFFF;", 0, "&#xDFFF; names no character"},
        {"&#55296;", 0, "&#55296; names no character"},
        {"&#x110000;", 0, "&#x110000; names no character"},
        {"&#99999999999999999999999;", 0, "&#99999999999999999999999; names no character"},
        {"&#x1000000000000000000000000000000;", 0, "&#x10000000000000000000000000000... names no character"},
        {"cut&#;rest", 3, "&#; is not a character reference (&#NNN; or &#xHHH;)"},
        {"&#xZZ;", 0, "&#xZZ; is not a character reference (&#NNN; or &#xHHH;)"},
        {"&#x;", 0, "&#x; is not a character reference (&#NNN; or &#xHHH;)"},
        {"x&#66y;z", 1, "&#66y; is not a character reference (&#NNN; or &#xHHH;)"},
        {"x&#67", 1, "&#67 is not a character reference (&#NNN; or &#xHHH;)"},
        {"&#65 and more;", 0, "&#65 is not a character reference (&#NNN; or &#xHHH;)"},
        {"&#X41;", 0, "&#X41; is not a character reference (&#NNN; or &#xHHH;)"},
        {"&#-1;", 0, "&#-1; is not a character reference (&#NNN; or &#xHHH;)"},
        {"&#12.5;", 0, "&#12.5; is not a character reference (&#NNN; or &#xHHH;)"},
        // The first bad one counts, after good ones; nothing is decoded.
        {"&amp;&#233;&#xD800;&#0;", 11, "&#xD800; names no character"},
    };
    for (const Case& c : cases) {
        std::vector<char> s(c.in, c.in + strlen(c.in) + 1);
        ENTITY_FAULT fault;
        EXPECT_FALSE(decode_entities(s.data(), &fault)) << c.in;
        EXPECT_STREQ(c.in, s.data()) << c.in;
        EXPECT_EQ(c.offset, fault.offset) << c.in;
        EXPECT_EQ(c.message, entity_fault_text(c.in, fault)) << c.in;
        EXPECT_FALSE(decode_entities(s.data())) << c.in;
        EXPECT_STREQ(c.in, s.data()) << c.in;
    }
}

// Case is ignored for ASCII letters only: bytes beyond ASCII, and the
// characters between the capitals and the small letters, must be the same.
TEST(AsciiCase, ComparisonIgnoresTheCaseOfAsciiLettersOnly) {
    struct {
        const char* a;
        const char* b;
        bool equal;
        bool a_starts_with_b;
    } cases[] = {
        {"", "", true, true},
        {"abc", "", false, true},
        {"", "a", false, false},
        {"Job.XML", "job.xml", true, true},
        {"job.xml", "job.xm", false, true},
        {"job.xm", "job.xml", false, false},
        {"[", "{", false, false},    // 0x5B and 0x7B differ by 0x20 but are no letters
        {"@", "`", false, false},
        {"\xC3\x89", "\xC3\xA9", false, false},  // É and é: beyond ASCII
        {"\xC3\x89t\xC3\xA9", "\xC3\x89T", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.equal, ascii_equal_ignoring_case(c.a, c.b)) << c.a << " / " << c.b;
        EXPECT_EQ(c.equal, ascii_equal_ignoring_case(c.b, c.a)) << c.b << " / " << c.a;
        EXPECT_EQ(c.a_starts_with_b, ascii_starts_with_ignoring_case(c.a, c.b)) << c.a << " / " << c.b;
    }
}
