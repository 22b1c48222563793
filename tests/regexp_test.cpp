// The regular-expression engine: syntax, spans, optimisation fields, every
// compile and search error with its message on standard error, the program
// limits and the search limits.  Portable: native sanitizer tree and Wine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include <string>
#include <vector>
#ifndef _WIN32
// GCC 12 with the sanitizers warns inside libstdc++'s own regex code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#endif

#include "support/regexp.h"
#include "tests/test_util.h"

namespace {


std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

struct Compiled {
    int rc;
    REGEXP* re;
    std::string err;
};

Compiled compile(const std::string& pattern) {
    REGEXP* re = reinterpret_cast<REGEXP*>(0x1);  // sentinel: must stay on failure
    StderrCapture cap;
    int rc = re_comp_w(&re, pattern.c_str());
    Compiled c{rc, rc == 0 ? re : nullptr, cap.text()};
    if (rc != 0) {
        EXPECT_EQ(reinterpret_cast<REGEXP*>(0x1), re) << "pattern " << pattern << " stored a result on failure";
    }
    return c;
}

typedef std::vector<std::pair<int, int>> Spans;

struct Searched {
    int rc;
    Spans spans;
    std::string err;
};

typedef int (*SEARCH_FN)(const REGEXP*, const char*, int, MATCH_SPAN*);

Searched search(const REGEXP* re, const std::string& subject, int nmatch, SEARCH_FN fn = re_exec_w) {
    std::vector<MATCH_SPAN> m(nmatch > 0 ? nmatch : 1, MATCH_SPAN{77, 77});
    StderrCapture cap;
    int rc = fn(re, subject.c_str(), nmatch, m.data());
    Searched s{rc, {}, cap.text()};
    for (int i = 0; i < nmatch; i++) s.spans.push_back({m[i].start, m[i].end});
    return s;
}

std::string show(const Spans& spans) {
    std::string out;
    for (auto& s : spans) out += "{" + std::to_string(s.first) + "," + std::to_string(s.second) + "}";
    return out;
}

// Matches: pattern, subject, expected result and, when given, the expected
// spans from entry 0 on (as many entries as listed are asked for).
struct MatchCase {
    const char* pattern;
    std::string subject;
    int rc;
    Spans spans;
};

const MatchCase kMatchCases[] = {
    // unanchored search, anchors
    {"\\.out$", "run.out", 1, {{3, 7}}},
    {"\\.out$", "run.out.bak", 0, {}},
    {"\\.out$", "runxout", 0, {}},
    {"out", "output.txt", 1, {{0, 3}}},
    {"out", "about", 1, {{2, 5}}},
    {"^out", "output.txt", 1, {{0, 3}}},
    {"^out", "about", 0, {}},
    {"a^b", "ab", 0, {}},             // ^ in the middle after a character
    {"x*^a", "ab", 1, {{0, 1}}},      // ^ after something that matched empty
    {"(^a)", "ba", 0, {}},
    {"a$b", "ab", 0, {}},
    {"$", "abc", 1, {{3, 3}}},        // the empty end position is tried too
    // first alternative wins, not the longest
    {"a|ab", "ab", 1, {{0, 1}}},
    {"ab|a", "ab", 1, {{0, 2}}},
    {"x|y|z", "--z", 1, {{2, 3}}},
    // group spans: last repetition; unused group stays unset
    {"(a)*", "aaa", 1, {{0, 3}, {2, 3}}},
    {"(a)|b", "b", 1, {{0, 1}, {-1, -1}}},
    {"(a|b)+c", "xabac", 1, {{1, 5}, {3, 4}}},
    {"(a(b)?)+", "aba", 1, {{0, 3}, {2, 3}, {1, 2}}},
    {"(x)?y", "y", 1, {{0, 1}, {-1, -1}}},
    // bracket sets
    {"[]a]", "]", 1, {{0, 1}}},
    {"[]a]", "a", 1, {{0, 1}}},
    {"[]a]", "b", 0, {}},
    {"[a-]", "-", 1, {{0, 1}}},
    {"[-a]", "-", 1, {{0, 1}}},
    {"[^]a]", "]ax", 1, {{2, 3}}},
    {"[^-]", "-", 0, {}},
    {"[a-c-e]", "d", 1, {{0, 1}}},    // a range starts at the member before '-'
    {"[a-c]+", "xbcay", 1, {{1, 4}}},
    {"[^a-c]+", "abxyc", 1, {{2, 4}}},
    {"[a-a]", "a", 1, {{0, 1}}},
    {"[\\d]", "\\", 1, {{0, 1}}},     // no escapes inside brackets
    {"[\\d]", "5", 0, {}},
    {"[.]", "x", 0, {}},
    // classes
    {"\\d+", "x42", 1, {{1, 3}}},
    {"\\w+", "_a1-", 1, {{0, 3}}},
    {"\\b", "a b", 1, {{1, 2}}},
    {"\\b", "a\tb", 1, {{1, 2}}},
    {"\\b", "ab\n", 0, {}},
    {"\\s", "ab\n", 1, {{2, 3}}},
    {"\\a\\m\\l\\u", "1aB5cX", 1, {{2, 6}}},
    {"\\x+", "zzBeEfq", 1, {{2, 6}}},
    {"\\n", "ab,c", 1, {{2, 3}}},
    {"\\c", "a\x01", 1, {{1, 2}}},
    {"\\g+", " ab ", 1, {{1, 3}}},
    {"\\p+", "\x01" "a b\x02", 1, {{1, 4}}},
    {"\\w", "\xe9", 0, {}},           // bytes of 128 and above are in no class
    {"\\p", "\xe9", 0, {}},
    // upper-case letters: the complement, bytes of 128 and above included
    {"\\D+", "12ab3", 1, {{2, 4}}},
    {"\\D", "123", 0, {}},
    {"\\W", "\xe9", 1, {{0, 1}}},
    {"\\W*x", "..x", 1, {{0, 3}}},
    {"\\S+", "  ab ", 1, {{2, 4}}},
    {"\\Bx", "\tx ax", 1, {{3, 5}}},
    // escapes of other characters are literal
    {"\\.\\*\\(\\)\\[\\|\\?\\+\\$\\^\\\\", ".*()[|?+$^\\", 1, {{0, 11}}},
    {"\\z\\e", "ze", 1, {{0, 2}}},
    {"\\Q", "Q", 1, {{0, 1}}},
    // word anchors
    {"\\<ab", "ab", 1, {{0, 2}}},
    {"\\<ab", "x ab", 1, {{2, 4}}},
    {"\\<ab", "xab", 0, {}},
    {"ab\\>", "ab", 1, {{0, 2}}},
    {"ab\\>", "ab.c", 1, {{0, 2}}},
    {"ab\\>", "abc", 0, {}},
    {"\\<", "", 0, {}},
    {"\\<?a", "ba", 1, {{1, 2}}},     // ? on an anchor is allowed
    // braces are plain; literal runs give their last character to a closure
    {"a{2}", "aa", 0, {}},
    {"a{2}", "xa{2}", 1, {{1, 5}}},
    {"ab*", "a", 1, {{0, 1}}},
    {"ab*", "abbbc", 1, {{0, 4}}},
    {"ab+", "a", 0, {}},
    {"abc?", "abd", 1, {{0, 2}}},
    {"ab?c", "ac", 1, {{0, 2}}},
    // closures: greedy counting with back-off and the next-literal look-ahead
    {"a*ab", "aaab", 1, {{0, 4}}},
    {".*b", "abcbd", 1, {{0, 4}}},
    {"x+y", "xxxz xy", 1, {{5, 7}}},
    {"a*", "bbb", 1, {{0, 0}}},
    {"[0-9]*\\.", "12.5", 1, {{0, 3}}},
    {"(ab)+", "xababa", 1, {{1, 5}, {3, 5}}},
    {"(ab)*c", "ababc", 1, {{0, 5}, {2, 4}}},
    // the empty pattern: one empty alternative
    {"", "", 1, {{0, 0}}},
    {"", "xyz", 1, {{0, 0}}},
    {"a|", "b", 1, {{0, 0}}},
    {"(|a)b", "ab", 1, {{0, 2}, {0, 1}}},
    // UTF-8: a character beyond ASCII is one unit of two to four bytes to
    // '.', sets, ranges and closures; spans are byte offsets
    {"^[Ää]\\.txt$", "Ä.txt", 1, {{0, 6}}},
    {"^[Ää]\\.txt$", "ä.txt", 1, {{0, 6}}},
    {"^[Ää]\\.txt$", "A.txt", 0, {}},
    {"^é+\\.out$", "ééé.out", 1, {{0, 10}}},
    {"^é+\\.out$", "e.out", 0, {}},
    {"^.\\.emo$", "😀.emo", 1, {{0, 8}}},
    {"^......\\.out$", "résumé.out", 1, {{0, 12}}},
    {"^.....\\.out$", "résumé.out", 0, {}},
    {"^.$", "€", 1, {{0, 3}}},
    {"^..$", "€", 0, {}},
    {"[à-ÿ]+", "Añüÿ!", 1, {{1, 7}}},          // ranges by code point
    {"[à-ÿ]", "Āß", 0, {}},                     // U+0100 and U+00DF lie outside
    {"[^à-ÿ]+", "ñĀ結ü", 1, {{2, 7}}},
    {"[a-é]+", "zé\x7fê", 1, {{0, 4}}},         // from ASCII on beyond it
    {"[aé-ë]+", "aêëìa", 1, {{0, 5}}},
    {"[-é]+", "é-x", 1, {{0, 3}}},
    {"[é-]+", "-é", 1, {{0, 3}}},
    {"[😀-😂]", "x😁", 1, {{1, 5}}},
    {"[^a]", "éa", 1, {{0, 2}}},
    {"[^é]+", "éaèé", 1, {{2, 5}}},
    {"caé*t", "caéét", 1, {{0, 7}}},          // the closure takes the whole last character
    {"caé*t", "cat", 1, {{0, 3}}},
    {"aé?b", "aéb", 1, {{0, 4}}},
    {"aé?b", "a\xc3" "b", 0, {}},
    {"結+果", "x結結果", 1, {{1, 10}}},
    {"\\é+", "éé", 1, {{0, 4}}},            // an escaped character, all its bytes
    {"(é|è)+x", "aèéx", 1, {{1, 6}, {3, 5}}},
    {".*é", "aébéc", 1, {{0, 6}}},
    {".+é", "éé", 1, {{0, 4}}},
    {"[^x]+ü", "üüü", 1, {{0, 6}}},
    {"(.)+$", "a€😀", 1, {{0, 8}, {4, 8}}},
    {"é$", "ée", 0, {}},
    // the classes know ASCII only; their complements take a whole character
    {"\\w+", "aé", 1, {{0, 1}}},
    {"\\W+", "é€a", 1, {{0, 5}}},
    {"\\A", "😀", 1, {{0, 4}}},
    {"\\<é", "é", 0, {}},
    {"a\\>", "aé", 1, {{0, 1}}},
    // a subject that is not UTF-8: each byte that begins no well-formed
    // sequence is a unit that '.', [^...] and complements match
    {"^.$", "\xff", 1, {{0, 1}}},
    {"^.$", "\xc3", 1, {{0, 1}}},                 // cut short at the end
    {"^..$", "\xe2\x82", 1, {{0, 2}}},
    {"^..$", "\xc0\xaf", 1, {{0, 2}}},           // overlong
    {"^...$", "\xed\xa0\x80", 1, {{0, 3}}},     // a surrogate
    {"^....$", "\xf4\x90\x80\x80", 1, {{0, 4}}},  // above U+10FFFF
    {"^(.*)(.)$", "é\xa9", 1, {{0, 3}, {0, 2}, {2, 3}}},  // a stray continuation byte
    {"^(.*)(.)$", "\xa9é", 1, {{0, 3}, {0, 1}, {1, 3}}},
    {"^(.*)(.)$", "\xe9\x80\x80\x80", 1, {{0, 4}, {0, 3}, {3, 4}}},
    {"^(.+)(.)$", "\xf0\x9f\x98" "a", 1, {{0, 4}, {0, 3}, {3, 4}}},
    {"[à-ÿ]", "\xe0\xe9", 0, {}},               // a Latin-1 byte is no letter
    {"é", "\xc3\xa9", 1, {{0, 2}}},
    {"[^a]+", "\xff\xfeé", 1, {{0, 4}}},
    {"\\W+", "\xff\xfe", 1, {{0, 2}}},
    {"[^é]*$", "\xc3", 1, {{0, 1}}},
};

TEST(RegexpMatch, Table) {
    for (const MatchCase& c : kMatchCases) {
        Compiled comp = compile(c.pattern);
        ASSERT_EQ(0, comp.rc) << "pattern " << c.pattern << ": " << comp.err;
        int n = c.spans.empty() ? 1 : (int)c.spans.size();
        Searched s = search(comp.re, c.subject, n);
        EXPECT_EQ(c.rc, s.rc) << "pattern " << c.pattern << " subject " << c.subject;
        EXPECT_EQ("", s.err) << "pattern " << c.pattern;
        if (c.rc == 1) {
            EXPECT_EQ(show(c.spans), show(s.spans)) << "pattern " << c.pattern << " subject " << c.subject;
        } else {
            EXPECT_EQ(show(Spans(n, {-1, -1})), show(s.spans)) << "pattern " << c.pattern;
        }
        free(comp.re);
    }
}

struct ErrorCase {
    std::string pattern;
    int rc;
    const char* message;
};

TEST(RegexpCompile, ErrorsWithTheirMessages) {
    const ErrorCase cases[] = {
        {"[z-a]", -5, "invalid [] range"},
        {"[b-a]x", -5, "invalid [] range"},
        {"a**", -7, "nested *?+"},
        {"a+?", -7, "nested *?+"},
        {"(ab)*+", -7, "nested *?+"},
        {"()*", -7, "*+ operand could be empty"},
        {"(a|)+", -7, "*+ operand could be empty"},
        {"(a*)*b", -7, "*+ operand could be empty"},
        {"^*", -7, "*+ operand could be empty"},
        {"$+", -7, "*+ operand could be empty"},
        {"(b?)+", -7, "*+ operand could be empty"},
        {"\\<*", -7, "*+ operand could be empty"},   // word anchors under * or +
        {"a\\>+", -7, "*+ operand could be empty"},
        {"(\\<)*", -7, "*+ operand could be empty"},
        {"(x|\\<)+", -7, "*+ operand could be empty"},
        {"(ab", -4, "unterminated ()"},
        {"((a)", -4, "unterminated ()"},
        {"ab)", -4, "unmatched ()"},
        {")", -4, "unmatched ()"},
        {"a|b)", -4, "unmatched ()"},
        {"*a", -7, "?+* follows nothing"},
        {"a|+", -7, "?+* follows nothing"},
        {"(?)", -7, "?+* follows nothing"},
        {"ab\\", -8, "trailing \\"},
        {"\\", -8, "trailing \\"},
        {"[abc", -6, "unmatched []"},
        {"[", -6, "unmatched []"},
        {"[^", -6, "unmatched []"},
        {"[]", -6, "unmatched []"},
        {"[a-", -6, "unmatched []"},
        {"[ÿ-à]", -5, "invalid [] range"},
        {"[😂-😀]", -5, "invalid [] range"},
        {"[é", -6, "unmatched []"},
        // A pattern must be well-formed UTF-8, and that is checked first.
        {"r\xe9sum\xe9\\.out", -10, "pattern is not UTF-8"},  // ISO-8859-1
        {"\xff", -10, "pattern is not UTF-8"},
        {"a\xc3", -10, "pattern is not UTF-8"},                // cut short
        {"\xc3(", -10, "pattern is not UTF-8"},
        {"\xc0\xaf", -10, "pattern is not UTF-8"},             // overlong
        {"\xed\xa0\x80", -10, "pattern is not UTF-8"},         // a surrogate
        {"\xf4\x90\x80\x80", -10, "pattern is not UTF-8"},     // above U+10FFFF
        {"[\x80-\xff]", -10, "pattern is not UTF-8"},
        {"é\xa9", -10, "pattern is not UTF-8"},                // a stray continuation byte
        {"(\xff", -10, "pattern is not UTF-8"},
    };
    for (const ErrorCase& c : cases) {
        Compiled comp = compile(c.pattern);
        EXPECT_EQ(c.rc, comp.rc) << "pattern " << c.pattern;
        EXPECT_EQ(std::string("REGEXP ERROR: ") + c.message + "\n", comp.err) << "pattern " << c.pattern;
    }
}

TEST(RegexpCompile, NullArguments) {
    REGEXP* re = nullptr;
    {
        StderrCapture cap;
        EXPECT_EQ(-1, re_comp_w(nullptr, "a"));
        EXPECT_EQ("REGEXP ERROR: Invalid out regexp pointer\n", cap.text());
    }
    {
        StderrCapture cap;
        EXPECT_EQ(-1, re_comp_w(&re, nullptr));
        EXPECT_EQ("REGEXP ERROR: Invalid expression\n", cap.text());
        EXPECT_EQ(nullptr, re);
    }
}

TEST(RegexpCompile, OptimisationFields) {
    struct {
        const char* pattern;
        char first_char;
        bool anchored;
        const char* must_have;
        int nsubexp;
    } cases[] = {
        {"abc", 'a', false, nullptr, 1},
        {"^abc", '\0', true, nullptr, 1},
        {"x*abc", '\0', false, "abc", 1},
        {"x*ab(cdef)gh", '\0', false, "gh", 2},       // literals inside groups are no candidates
        {"x*ab.cd", '\0', false, "cd", 1},            // equal lengths: the later one
        {"a*bc|d", '\0', false, nullptr, 1},          // top-level | disables all three
        {"(a)(b)", '\0', false, nullptr, 3},
        {"ab?", 'a', false, nullptr, 1},
        {"", '\0', false, nullptr, 1},
    };
    for (auto& c : cases) {
        Compiled comp = compile(c.pattern);
        ASSERT_EQ(0, comp.rc) << c.pattern;
        EXPECT_EQ(c.first_char, comp.re->first_char) << c.pattern;
        EXPECT_EQ(c.anchored, comp.re->anchored) << c.pattern;
        EXPECT_EQ(c.nsubexp, comp.re->nsubexp) << c.pattern;
        if (c.must_have) {
            ASSERT_NE(nullptr, comp.re->must_have) << c.pattern;
            EXPECT_STREQ(c.must_have, comp.re->must_have) << c.pattern;
            EXPECT_EQ((int)strlen(c.must_have), comp.re->must_have_len) << c.pattern;
        } else {
            EXPECT_EQ(nullptr, comp.re->must_have) << c.pattern;
        }
        EXPECT_EQ(RE_MAGIC, comp.re->program[0]);
        free(comp.re);
    }
}

// A set of ASCII members is the list of its bytes, a range spelled out, as
// it always was; a set with members beyond ASCII keeps that list for its
// ASCII members and adds ranges of code points, merged where they touch.
TEST(RegexpCompile, SetLayout) {
    struct {
        const char* pattern;
        std::vector<int> node;  // the set node from its opcode, link bytes as -1
    } cases[] = {
        {"[a-c]", {4, -1, -1, 'a', 'b', 'c', 0}},
        {"[^]x]", {5, -1, -1, ']', 'x', 0}},
        {"[aà-ÿ]", {15, -1, -1, 'a', 0, 0, 1, 0, 0, 0xe0, 0, 0, 0xff}},
        {"[^é-ëa]", {16, -1, -1, 'a', 0, 0, 1, 0, 0, 0xe9, 0, 0, 0xeb}},
        {"[x-é]", {15, -1, -1, 'x', 'y', 'z', '{', '|', '}', '~', 0x7f, 0, 0, 1, 0, 0, 0x80, 0, 0, 0xe9}},
        {"[😀結]", {15, -1, -1, 0, 0, 2, 0x01, 0xf6, 0x00, 0x01, 0xf6, 0x00, 0, 0x7d, 0x50, 0, 0x7d, 0x50}},
        {"[éêè]", {15, -1, -1, 0, 0, 2, 0, 0, 0xe9, 0, 0, 0xea, 0, 0, 0xe8, 0, 0, 0xe8}},
    };
    for (auto& c : cases) {
        Compiled comp = compile(c.pattern);
        ASSERT_EQ(0, comp.rc) << c.pattern << ": " << comp.err;
        // [0] magic, [1..3] ALT, the set node from [4], then STOP.
        ASSERT_EQ((int)c.node.size() + 7, comp.re->program_size) << c.pattern;
        for (size_t i = 0; i < c.node.size(); i++) {
            if (c.node[i] < 0) continue;
            EXPECT_EQ(c.node[i], comp.re->program[4 + i]) << c.pattern << " byte " << i;
        }
        free(comp.re);
    }
}

TEST(RegexpSearch, MustHaveRejectsBeforeAnyTry) {
    Compiled comp = compile("x*abc");
    ASSERT_EQ(0, comp.rc);
    EXPECT_EQ(0, search(comp.re, "xxab-c", 1).rc);
    EXPECT_EQ(1, search(comp.re, "xxabc", 1).rc);
    // A damaged program is never reached when must_have rules the subject out.
    comp.re->program[1] = 99;
    Searched s = search(comp.re, "no match here", 1);
    EXPECT_EQ(0, s.rc);
    EXPECT_EQ("", s.err);
    free(comp.re);
}

TEST(RegexpLimits, TwelveGroupsRecordLikeTheFirstNine) {
    std::string pattern, subject;
    for (int i = 0; i < 12; i++) {
        pattern += "(";
        pattern += (char)('a' + i);
        pattern += ")";
        subject += (char)('a' + i);
    }
    Compiled comp = compile(pattern);
    ASSERT_EQ(0, comp.rc) << comp.err;
    EXPECT_EQ(13, comp.re->nsubexp);
    Searched s = search(comp.re, "--" + subject, 13);
    ASSERT_EQ(1, s.rc);
    for (int i = 0; i <= 12; i++) {
        int start = i == 0 ? 2 : 2 + i - 1;
        int end = i == 0 ? 14 : start + 1;
        EXPECT_EQ(start, s.spans[i].first) << "entry " << i;
        EXPECT_EQ(end, s.spans[i].second) << "entry " << i;
    }
    // Groups beyond nmatch are never written: the array holds 11 entries and
    // a guard after them.
    std::vector<MATCH_SPAN> m(12, MATCH_SPAN{77, 77});
    EXPECT_EQ(1, re_exec_w(comp.re, subject.c_str(), 11, m.data()));
    EXPECT_EQ(9, m[10].start);
    EXPECT_EQ(77, m[11].start);
    EXPECT_EQ(77, m[11].end);
    free(comp.re);
}

TEST(RegexpLimits, GroupsUpToTheOperandByte) {
    std::string ok, subject;
    for (int i = 0; i < RE_MAX_GROUPS; i++) ok += "(x)";
    subject.assign(RE_MAX_GROUPS, 'x');
    Compiled comp = compile(ok);
    ASSERT_EQ(0, comp.rc) << comp.err;
    EXPECT_EQ(RE_MAX_GROUPS + 1, comp.re->nsubexp);
    Searched s = search(comp.re, subject, RE_MAX_GROUPS + 1);
    ASSERT_EQ(1, s.rc);
    EXPECT_EQ(RE_MAX_GROUPS - 1, s.spans[RE_MAX_GROUPS].first);
    free(comp.re);

    Compiled too_many = compile(ok + "(x)");
    EXPECT_EQ(-99, too_many.rc);
    EXPECT_EQ("REGEXP ERROR: Too many ()\n", too_many.err);

    // Deep nesting is refused the same way, before the parser's recursion
    // could grow with the pattern.
    Compiled deep = compile(std::string(100000, '(') + "a" + std::string(100000, ')'));
    EXPECT_EQ(-99, deep.rc);
    EXPECT_EQ("REGEXP ERROR: Too many ()\n", deep.err);
}

TEST(RegexpLimits, ProgramSize) {
    // magic + ALT + LITERAL(n chars + NUL) + STOP = n + 11 bytes.
    Compiled fits = compile(std::string(RE_PROGRAM_LIMIT - 12, 'a'));
    EXPECT_EQ(0, fits.rc) << fits.err;
    free(fits.re);
    Compiled big = compile(std::string(RE_PROGRAM_LIMIT - 11, 'a'));
    EXPECT_EQ(-2, big.rc);
    EXPECT_EQ("REGEXP ERROR: regexp too big\n", big.err);
    // A syntax error is found in the sizing pass before the size is judged.
    Compiled both = compile(std::string(40000, 'a') + "(");
    EXPECT_EQ(-4, both.rc);
    EXPECT_EQ("REGEXP ERROR: unterminated ()\n", both.err);
    // ASCII ranges grow the program far faster than the pattern: their
    // members are spelled out.  A range beyond ASCII takes six bytes.
    std::string sets, wide;
    for (int i = 0; i < 260; i++) sets += "[\x01-\x7f]";
    Compiled ranges = compile(sets);
    EXPECT_EQ(-2, ranges.rc);
    for (int i = 0; i < 260; i++) wide += "[\u0080-\U0010FFFF]";
    Compiled wide_ranges = compile(wide);
    EXPECT_EQ(0, wide_ranges.rc) << wide_ranges.err;
    free(wide_ranges.re);
}

TEST(RegexpSearch, ArgumentsAndDamage) {
    Compiled comp = compile(".b");
    ASSERT_EQ(0, comp.rc);
    {
        StderrCapture cap;
        EXPECT_EQ(-1, re_exec_w(nullptr, "x", 0, nullptr));
        EXPECT_EQ(-1, re_exec_w(comp.re, nullptr, 0, nullptr));
        EXPECT_EQ("REGEXP ERROR: NULL argument to regexec\nREGEXP ERROR: NULL argument to regexec\n", cap.text());
    }
    // matches may be null whatever nmatch says.
    EXPECT_EQ(1, re_exec_w(comp.re, "ab", 5, nullptr));

    // program: [0] magic, [1..3] ALT, [4..6] ANY_CHAR, [7..] LITERAL b, STOP
    ASSERT_EQ(3, comp.re->program[4]);
    comp.re->program[5] = comp.re->program[6] = 0;  // the chain runs out after ANY_CHAR
    Searched s = search(comp.re, "xb", 1);
    EXPECT_EQ(-99, s.rc);
    EXPECT_EQ("REGEXP ERROR: corrupted pointers\n", s.err);

    comp.re->program[4] = 99;  // unknown opcode
    s = search(comp.re, "xb", 1);
    EXPECT_EQ(-99, s.rc);
    EXPECT_EQ("REGEXP ERROR: regexp corruption\n", s.err);

    comp.re->program[0] = 0;
    s = search(comp.re, "xb", 1);
    EXPECT_EQ(-1, s.rc);
    EXPECT_EQ("REGEXP ERROR: corrupted regexp\n", s.err);
    free(comp.re);

    // With first_char set a damaged try counts as a failed one: the search
    // goes on to the next occurrence and ends with 0.
    Compiled lit = compile("ab");
    ASSERT_EQ('a', lit.re->first_char);
    lit.re->program[10] = 99;  // STOP after LITERAL "ab" becomes an unknown opcode
    s = search(lit.re, "ab ab", 1);
    EXPECT_EQ(0, s.rc);
    EXPECT_EQ("REGEXP ERROR: regexp corruption\nREGEXP ERROR: regexp corruption\n", s.err);
    free(lit.re);

    // A count of ranges beyond the program is damage, never a read past it:
    // [é] is [0] magic, [1..3] ALT, [4..6] IN_RANGES, [7] the empty ASCII
    // list, [8..9] the count, [10..15] the range.
    Compiled wide = compile("[é]");
    ASSERT_EQ(0, wide.rc) << wide.err;
    ASSERT_EQ(15, wide.re->program[4]);
    ASSERT_EQ(1, wide.re->program[9]);
    EXPECT_EQ(1, search(wide.re, "é", 1).rc);
    wide.re->program[8] = 0x7f;
    s = search(wide.re, "é", 1);
    EXPECT_EQ(-99, s.rc);
    EXPECT_EQ("REGEXP ERROR: regexp corruption\n", s.err);
    free(wide.re);

    // A class number outside the table is damage, never an index.
    Compiled cls = compile("\\d");
    ASSERT_EQ(12, cls.re->program[4]);
    cls.re->program[7] = 0x7f;
    s = search(cls.re, "1", 1);
    EXPECT_EQ(-99, s.rc);
    EXPECT_EQ("REGEXP ERROR: regexp corruption\n", s.err);
    free(cls.re);
}

TEST(RegexpSearch, EntriesBeyondTheGroupsAreUnset) {
    Compiled comp = compile("(a)b");
    ASSERT_EQ(0, comp.rc);
    Searched s = search(comp.re, "ab", 4);
    EXPECT_EQ(1, s.rc);
    EXPECT_EQ("{0,2}{0,1}{-1,-1}{-1,-1}", show(s.spans));
    free(comp.re);
}

TEST(RegexpSearch, ExponentialBacktrackingIsAnsweredOrGivenUpAsAnError) {
    // With the memo of failed positions the search answers at once; on the
    // step budget alone it is given up, and says so instead of "no match".
    Compiled comp = compile("(a|aa)+c");
    ASSERT_EQ(0, comp.rc);
    Searched s = search(comp.re, std::string(60, 'a'), 2);
    EXPECT_EQ(0, s.rc);
    EXPECT_EQ("", s.err);
    s = search(comp.re, std::string(60, 'a'), 2, re_exec_w_budgeted);
    EXPECT_EQ(RE_ERR_LIMIT, s.rc);
    EXPECT_EQ("REGEXP ERROR: search step limit exceeded\n", s.err);
    EXPECT_EQ("{-1,-1}{-1,-1}", show(s.spans));
    // The same pattern on a short subject is searched normally either way.
    EXPECT_EQ(1, search(comp.re, "aaac", 1).rc);
    EXPECT_EQ(1, search(comp.re, "aaac", 1, re_exec_w_budgeted).rc);
    free(comp.re);
}

TEST(RegexpSearch, DeepRepetitionIsGivenUpAsAnErrorNotOverflowed) {
    // Every repetition of a non-simple closure nests the matcher further.
    Compiled comp = compile("(ab)*c");
    ASSERT_EQ(0, comp.rc);
    std::string subject;
    for (int i = 0; i < 20000; i++) subject += "ab";
    // Entries past nmatch stay as they were.
    std::vector<MATCH_SPAN> m(3, MATCH_SPAN{77, 77});
    {
        StderrCapture cap;
        EXPECT_EQ(RE_ERR_LIMIT, re_exec_w(comp.re, (subject + "c").c_str(), 2, m.data()));
        EXPECT_EQ("REGEXP ERROR: search nested too deeply\n", cap.text());
    }
    EXPECT_EQ(-1, m[0].start);
    EXPECT_EQ(-1, m[0].end);
    EXPECT_EQ(-1, m[1].start);
    EXPECT_EQ(-1, m[1].end);
    EXPECT_EQ(77, m[2].start);
    // Characters of several bytes nest once per character.
    Compiled wide = compile("(é結)*c");
    ASSERT_EQ(0, wide.rc);
    {
        StderrCapture cap;
        EXPECT_EQ(RE_ERR_LIMIT, re_exec_w(wide.re, (repeat("é結", 20000) + "c").c_str(), 2, m.data()));
        EXPECT_EQ("REGEXP ERROR: search nested too deeply\n", cap.text());
    }
    Searched w = search(wide.re, repeat("é結", 500) + "c", 2);
    EXPECT_EQ(1, w.rc);
    EXPECT_EQ("{0,2501}{2495,2500}", show(w.spans));
    free(wide.re);
    // Well below the limit the same search matches.
    std::string shorter;
    for (int i = 0; i < 500; i++) shorter += "ab";
    Searched s = search(comp.re, shorter + "c", 2);
    EXPECT_EQ(1, s.rc);
    EXPECT_EQ("{0,1001}{998,1000}", show(s.spans));
    free(comp.re);
}

// A try that blows up and fails must not end the search: a later start
// position matches.  On the step budget alone (one for all start positions)
// each of these is given up, which is what the search used to report as "no
// match".  File names run to 255 characters.
TEST(RegexpSearch, BlowUpInAnEarlyTryDoesNotHideALaterMatch) {
    const MatchCase cases[] = {
        {"(\\w+_?)+\\.dat", "simulation_output_final_run-42.dat", 1, {{28, 34}, {28, 30}}},
        {"(_|__)*\\.out$", std::string(30, '_') + "x.out", 1, {{31, 35}, {-1, -1}}},
        {"(a|aa)*b", std::string(30, 'a') + "xb", 1, {{31, 32}, {-1, -1}}},
        {"(\\w+_?)+\\.dat", std::string(246, 'a') + "-run.dat", 1, {{247, 254}, {247, 250}}},
        {"(_|__)*\\.out$", std::string(250, '_') + "x.out", 1, {{251, 255}, {-1, -1}}},
        {"(a|aa)*b", std::string(253, 'a') + "xb", 1, {{254, 255}, {-1, -1}}},
        // the same with letters of two bytes: the memo's columns are bytes
        {"(é|éé)*b", repeat("é", 126) + "xb", 1, {{253, 254}, {-1, -1}}},
        {"(\\W+_?)+\\.dat", repeat("é", 120) + "-run.dat", 0, {{-1, -1}, {-1, -1}}},
        {"([à-ÿ]+[à-ÿ]?)+c", repeat("ü", 120) + "xüc", 1, {{241, 244}, {241, 243}}},
        // and where nothing matches, a plain "no match"
        {"(\\w+_?)+\\.dat", std::string(250, 'a') + "-.da", 0, {{-1, -1}, {-1, -1}}},
        {"(a|aa)+b", std::string(255, 'a'), 0, {{-1, -1}, {-1, -1}}},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + std::to_string(c.subject.size()) + " bytes");
        Compiled comp = compile(c.pattern);
        ASSERT_EQ(0, comp.rc) << comp.err;
        Searched s = search(comp.re, c.subject, 2);
        EXPECT_EQ(c.rc, s.rc);
        EXPECT_EQ("", s.err);
        EXPECT_EQ(show(c.spans), show(s.spans));
        Searched b = search(comp.re, c.subject, 2, re_exec_w_budgeted);
        EXPECT_EQ(RE_ERR_LIMIT, b.rc);
        EXPECT_EQ("REGEXP ERROR: search step limit exceeded\n", b.err);
        EXPECT_EQ("{-1,-1}{-1,-1}", show(b.spans));
        free(comp.re);
    }
}

// The memo only saves work: every case of the match table gives the same
// answer, spans and messages without it.
TEST(RegexpSearch, MemoChangesNoAnswerOfTheMatchTable) {
    for (const MatchCase& c : kMatchCases) {
        Compiled comp = compile(c.pattern);
        ASSERT_EQ(0, comp.rc) << "pattern " << c.pattern;
        int n = comp.re->nsubexp + 2;
        Searched s = search(comp.re, c.subject, n);
        Searched b = search(comp.re, c.subject, n, re_exec_w_budgeted);
        EXPECT_EQ(b.rc, s.rc) << "pattern " << c.pattern << " subject " << c.subject;
        EXPECT_EQ(show(b.spans), show(s.spans)) << "pattern " << c.pattern << " subject " << c.subject;
        EXPECT_EQ(b.err, s.err) << "pattern " << c.pattern;
        free(comp.re);
    }
}

// Random small patterns from the whole syntax.  A fixed seed: a failure
// names its pattern and subject and comes back on every run.
struct PATTERN_MAKER {
    unsigned long long state;
    int next(int n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (int)((state >> 33) % (unsigned long long)n);
    }
    std::string atom(int depth) {
        static const char* const kAtoms[] = {"a", "b", "_", ".", "ab", "[ab]", "[^a]", "\\w", "\\W",
                                             "^", "$", "\\<", "\\>", "\\.", "x"};
        if (depth < 3 && next(4) == 0) return "(" + alternatives(depth + 1) + ")";
        return kAtoms[next(sizeof kAtoms / sizeof kAtoms[0])];
    }
    std::string piece(int depth) {
        static const char* const kOps[] = {"", "", "", "*", "+", "?"};
        return atom(depth) + kOps[next(6)];
    }
    std::string alternatives(int depth) {
        std::string out;
        int branches = 1 + (next(3) == 0) + (next(4) == 0);
        for (int b = 0; b < branches; b++) {
            if (b) out += "|";
            for (int n = 1 + next(4); n > 0; n--) out += piece(depth);
        }
        return out;
    }
    std::string subject() {
        static const char kChars[] = "aab_x.";
        std::string out;
        for (int n = next(17); n > 0; n--) out += kChars[next(6)];
        return out;
    }
};

TEST(RegexpSearch, MemoAndBudgetAgreeOnRandomPatterns) {
    PATTERN_MAKER maker{20240611};
    int compared = 0, matched = 0, given_up = 0, limit_lines = 0;
    std::string err;
    {
        StderrCapture cap;
        for (int i = 0; i < 20000; i++) {
            std::string pattern = maker.alternatives(0);
            REGEXP* re = nullptr;
            if (re_comp_w(&re, pattern.c_str()) != 0) continue;  // e.g. an empty operand under *
            int n = re->nsubexp + 1;
            for (int j = 0; j < 4; j++) {
                std::string subject = maker.subject();
                std::vector<MATCH_SPAN> m(n, MATCH_SPAN{77, 77}), b(n, MATCH_SPAN{77, 77});
                int found = re_exec_w(re, subject.c_str(), n, m.data());
                int budgeted = re_exec_w_budgeted(re, subject.c_str(), n, b.data());
                ASSERT_TRUE(found == 0 || found == 1) << pattern << " on " << subject << ": " << found;
                if (budgeted == RE_ERR_LIMIT) {
                    given_up++;
                    continue;
                }
                compared++;
                matched += found;
                ASSERT_EQ(budgeted, found) << pattern << " on " << subject;
                for (int k = 0; k < n; k++) {
                    ASSERT_EQ(b[k].start, m[k].start) << pattern << " on " << subject << ", entry " << k;
                    ASSERT_EQ(b[k].end, m[k].end) << pattern << " on " << subject << ", entry " << k;
                }
            }
            free(re);
        }
        err = cap.text();
    }
    // Enough of both answers to mean something, and a search given up only
    // where its message says so.
    EXPECT_GT(compared, 6000);
    EXPECT_GT(matched, compared / 5);
    EXPECT_LT(matched, compared * 4 / 5);
    size_t at = 0;
    while ((at = err.find("search step limit exceeded", at)) != std::string::npos) {
        limit_lines++;
        at++;
    }
    EXPECT_EQ(given_up, limit_lines);
    EXPECT_EQ(std::string::npos, err.find("nested too deeply"));
}

// The memo takes one bit per program byte and subject position: on the heap
// for long subjects, and none at all past RE_MEMO_LIMIT, where the search
// runs on the step budget and gives up as an error.
TEST(RegexpSearch, LongSubjectsUseAHeapMemoOrTheBudget) {
    Compiled comp = compile("a*a*a*a*a*a*a*a*c");
    ASSERT_EQ(0, comp.rc);
    ASSERT_LT((size_t)comp.re->program_size * 100003, (size_t)RE_MEMO_LIMIT * 8);
    Searched s = search(comp.re, std::string(100000, 'a') + "xc", 1);
    EXPECT_EQ(1, s.rc);
    EXPECT_EQ("", s.err);
    EXPECT_EQ("{100001,100002}", show(s.spans));

    std::string longer(RE_MEMO_LIMIT * 8 / comp.re->program_size + 1, 'a');
    s = search(comp.re, longer + "xc", 1);
    EXPECT_EQ(RE_ERR_LIMIT, s.rc);
    EXPECT_EQ("REGEXP ERROR: search step limit exceeded\n", s.err);
    EXPECT_EQ("{-1,-1}", show(s.spans));
    free(comp.re);
}

#ifndef _WIN32
// The engine against a reference: std::wregex with the ECMAScript grammar
// (backtracking, leftmost match, first alternative first, greedy closures,
// as here) on the subject decoded into code points, over random patterns
// and names full of letters beyond ASCII.  Only the syntax both read alike:
// no classes (wide classes follow the C library's locale, ours know ASCII
// only), no ']' or '-' first in a set, no empty operand under * + ? (the
// engine refuses * and + on one, and ECMAScript ends a repetition that
// matched nothing, which ? would show), and only the whole match compared
// (ECMAScript resets the groups inside a repetition on every round).  A
// byte of a subject that is no UTF-8 becomes a value above U+10FFFF for the
// reference, which only '.' and [^...] match there too.  Each search is
// also run without the memo, which must give the same groups.  Native only:
// mingw's wchar_t holds UTF-16, where an emoji would be two units.
struct REFERENCE_MAKER {
    unsigned long long state;
    int next(int n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (int)((state >> 33) % (unsigned long long)n);
    }
    // An atom and whether it always takes a character.
    std::string atom(int depth, bool* width) {
        static const char* const kAtoms[] = {"a", "b", "é", "ê", "Ä", "ü", "結", "😀", ".", "\\.", "[aé]",
                                             "[^é]", "[à-ÿ]", "[^a-z]", "[😀-😂]", "[a-é]", "[éêa-c]", "[^😀結]",
                                             "[Ää]", "[^.]"};
        if (depth < 3 && next(5) == 0) {
            bool all = true;
            std::string inner = alternatives(depth + 1, &all);
            *width = all;
            return "(" + inner + ")";
        }
        if (next(12) == 0) {
            *width = false;
            return next(2) ? "^" : "$";
        }
        *width = true;
        return kAtoms[next(sizeof kAtoms / sizeof kAtoms[0])];
    }
    std::string piece(int depth, bool* width) {
        static const char* const kOps[] = {"", "", "", "*", "+", "?"};
        std::string a = atom(depth, width);
        if (!*width) return a;
        const char* o = kOps[next(6)];
        if (*o == '*' || *o == '?') *width = false;
        return a + o;
    }
    // Alternatives; *all_width tells whether every one always takes a character.
    std::string alternatives(int depth, bool* all_width) {
        std::string out;
        *all_width = true;
        int branches = 1 + (next(3) == 0) + (next(4) == 0);
        for (int b = 0; b < branches; b++) {
            if (b) out += "|";
            bool branch_width = false;
            for (int n = next(8) == 0 ? 0 : 1 + next(4); n > 0; n--) {
                bool w;
                out += piece(depth, &w);
                branch_width = branch_width || w;
            }
            *all_width = *all_width && branch_width;
        }
        return out;
    }
    std::string subject() {
        static const char* const kChars[] = {"a", "b", "z", ".", "é", "ê", "è", "Ä", "ä", "ü",
                                             "ÿ", "Ā", "結", "😀", "😁", "é", "a", "\xff", "\xa9"};
        std::string out;
        for (int n = next(11); n > 0; n--) out += kChars[next(sizeof kChars / sizeof kChars[0])];
        return out;
    }
};

// Code points of UTF-8 text, each byte that is no part of a well-formed
// sequence as 0x110000 plus the byte; offsets[i] is where unit i begins,
// and offsets.back() the end.
std::wstring decode_units(const std::string& text, std::vector<int>* offsets) {
    std::wstring out;
    offsets->clear();
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = (unsigned char)text[i];
        size_t len = c < 0x80                 ? 1
                     : c >= 0xC2 && c <= 0xDF ? 2
                     : c >= 0xE0 && c <= 0xEF ? 3
                     : c >= 0xF0 && c <= 0xF4 ? 4
                                              : 0;
        unsigned long cp = 0;
        bool ok = len > 0 && i + len <= text.size();
        if (ok) {
            cp = len == 1 ? c : c & (0x7F >> len);
            for (size_t k = 1; k < len && ok; k++) {
                unsigned char d = (unsigned char)text[i + k];
                ok = (d & 0xC0) == 0x80;
                cp = cp << 6 | (d & 0x3F);
            }
            static const unsigned long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) {
            len = 1;
            cp = 0x110000 + c;
        }
        offsets->push_back((int)i);
        out += (wchar_t)cp;
        i += len;
    }
    offsets->push_back((int)text.size());
    return out;
}

TEST(RegexpReference, AgreesWithEcmaScriptOnNamesBeyondAscii) {
    static_assert(sizeof(wchar_t) == 4, "the reference needs a wchar_t of UTF-32");
    REFERENCE_MAKER maker{20250301};
    int compared = 0, matched = 0, wide_matches = 0, refused = 0;
    for (int i = 0; i < 4000; i++) {
        bool width;
        std::string pattern = maker.alternatives(0, &width);
        REGEXP* re = nullptr;
        const char* why = nullptr;
        int rc = re_comp_w_quiet(&re, pattern.c_str(), &why);
        ASSERT_EQ(0, rc) << pattern << ": " << (why ? why : "");
        std::vector<int> ignored;
        std::wregex reference;
        try {
            reference.assign(decode_units(pattern, &ignored), std::regex_constants::ECMAScript);
        } catch (const std::regex_error& e) {
            refused++;  // should not happen: counted and checked below
            free(re);
            continue;
        }
        for (int j = 0; j < 6; j++) {
            std::string subject = maker.subject();
            std::vector<int> offsets;
            std::wstring units = decode_units(subject, &offsets);
            std::wsmatch want;
            bool found = std::regex_search(units, want, reference);
            std::vector<MATCH_SPAN> m(re->nsubexp), b(re->nsubexp);
            int got = re_exec_w(re, subject.c_str(), re->nsubexp, m.data());
            ASSERT_EQ(found ? 1 : 0, got) << "pattern " << pattern << " on " << subject;
            // The memo saves work on characters of several bytes too: the
            // search without it gives the same groups (or gives up).
            int budgeted = re_exec_w_budgeted(re, subject.c_str(), re->nsubexp, b.data());
            if (budgeted != RE_ERR_LIMIT) {
                ASSERT_EQ(got, budgeted) << "pattern " << pattern << " on " << subject;
                for (int k = 0; k < re->nsubexp; k++) {
                    ASSERT_EQ(b[k].start, m[k].start) << pattern << " on " << subject << ", entry " << k;
                    ASSERT_EQ(b[k].end, m[k].end) << pattern << " on " << subject << ", entry " << k;
                }
            }
            compared++;
            if (!found) continue;
            matched++;
            int start = offsets[(size_t)want.position(0)];
            int end = offsets[(size_t)(want.position(0) + want.length(0))];
            ASSERT_EQ(start, m[0].start) << "pattern " << pattern << " on " << subject;
            ASSERT_EQ(end, m[0].end) << "pattern " << pattern << " on " << subject;
            if (end - start > want.length(0)) wide_matches++;
        }
        free(re);
    }
    EXPECT_EQ(0, refused);
    // Enough of both answers, and of matches that take characters of more
    // than one byte, to mean something.
    EXPECT_GT(matched, compared / 5);
    EXPECT_LT(matched, compared * 4 / 5);
    EXPECT_GT(wide_matches, compared / 10);
}
#endif

}  // namespace
