// The portable half of the UTF-8 convention: how the system counts a text
// (UTF-16 units), and how two spellings of one name are shown apart.
// Native sanitizer tree and Wine.
#include <gtest/gtest.h>

#include <string>

#include "support/utf8.h"

// The one decoder: a well-formed sequence gives its length and code point,
// anything else 0 with the output untouched; the bound n and a NUL both end
// a sequence.
TEST(Utf8Decode, GivesLengthAndCodePointOrNothing) {
    struct {
        const char* name;
        std::string bytes;  // a NUL follows, as in every std::string
        size_t n;
        size_t len;
        unsigned long cp;
    } cases[] = {
        {"ascii", "a", 1, 1, 0x61},
        {"two bytes", "\xC3\xA9", 2, 2, 0xE9},
        {"three bytes", "\xE7\xB5\x90", 3, 3, 0x7D50},
        {"four bytes", "\xF0\x9F\x98\x80", 4, 4, 0x1F600},
        {"largest", "\xF4\x8F\xBF\xBF", 4, 4, 0x10FFFF},
        {"bound n cuts it short", "\xE7\xB5\x90", 2, 0, 0},
        {"NUL cuts it short", "\xE7\xB5", 4, 0, 0},
        {"stray continuation", "\x80", 4, 0, 0},
        {"overlong two bytes", "\xC0\xAF", 4, 0, 0},
        {"overlong three bytes", "\xE0\x80\xAF", 4, 0, 0},
        {"surrogate", "\xED\xA0\x80", 4, 0, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 4, 0, 0},
        {"lead byte F5", "\xF5\x80\x80\x80", 4, 0, 0},
    };
    for (const auto& c : cases) {
        unsigned long cp = 0xDEAD;
        EXPECT_EQ(c.len, utf8_decode(c.bytes.c_str(), c.n, &cp)) << c.name;
        EXPECT_EQ(c.len ? c.cp : 0xDEAD, cp) << c.name;
    }
}

// The system's limits are in UTF-16 units: one per character up to U+FFFF,
// two beyond, one for a byte that would become U+FFFD.
TEST(Utf16Length, CountsAsTheSystemDoes) {
    struct {
        const char* name;
        std::string text;
        size_t units;
        size_t bytes;
    } cases[] = {
        {"empty", "", 0, 0},
        {"ascii", "app.exe", 7, 7},
        {"latin", "café", 4, 5},
        {"cjk", "結果", 2, 6},
        {"hangul", "한국어", 3, 9},
        {"emoji is a surrogate pair", "😀", 2, 4},
        {"decomposed accent is two", "e\xCC\x81", 2, 3},
        {"stray byte", "caf\xE9", 4, 4},
        {"cut sequence", "\xE7\xB5", 2, 2},
        {"surrogate in UTF-8 form", "\xED\xA0\x80", 3, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.units, utf16_length(c.text)) << c.name;
        EXPECT_EQ(c.bytes, c.text.size()) << c.name;
        EXPECT_LE(c.text.size(), utf8_bytes_for_units(c.units)) << c.name;
    }
    // The longest command line the system takes, in CJK: 32 766 units,
    // 98 298 bytes, which a buffer of utf8_bytes_for_units + 1 holds.
    std::string line;
    for (int i = 0; i < 32766; i++) line += "字";
    EXPECT_EQ(32766u, utf16_length(line));
    EXPECT_EQ(utf8_bytes_for_units(32766), line.size());
}

TEST(Utf8CodePoints, ShowEveryCodePoint) {
    EXPECT_EQ("", utf8_code_points(""));
    EXPECT_EQ("U+0061", utf8_code_points("a"));
    EXPECT_EQ("U+0063 U+0061 U+0066 U+00E9", utf8_code_points("café"));
    EXPECT_EQ("U+0065 U+0301", utf8_code_points("e\xCC\x81"));
    EXPECT_EQ("U+1F600", utf8_code_points("😀"));
    EXPECT_EQ("U+0061 \\xE9", utf8_code_points("a\xE9"));
}

// Two names that look alike: the part where they differ, a combining mark
// with its base letter.
TEST(Utf8Difference, ShowsThePartThatDiffers) {
    struct {
        const char* name;
        std::string a, b;
        const char* in_a;
        const char* in_b;
    } cases[] = {
        {"equal", "café.exe", "café.exe", "", ""},
        {"composed against decomposed", "caf\xC3\xA9.exe", "cafe\xCC\x81.exe", "U+00E9", "U+0065 U+0301"},
        {"decomposed against composed", "cafe\xCC\x81.exe", "caf\xC3\xA9.exe", "U+0065 U+0301", "U+00E9"},
        {"mark missing", "e\xCC\x81x", "ex", "U+0065 U+0301", "U+0065"},
        {"marks in another order", "a\xCC\xA3\xCC\x81", "a\xCC\x81\xCC\xA3", "U+0061 U+0323 U+0301",
         "U+0061 U+0301 U+0323"},
        {"shared mark at the end", "xe\xCC\x81", "ye\xCC\x81", "U+0078", "U+0079"},
        {"hangul syllable against its jamo", "\xED\x95\x9C.txt", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB.txt",
         "U+D55C", "U+1112 U+1161 U+11AB"},
        {"kana voicing mark", "\xE3\x82\xAC", "\xE3\x82\xAB\xE3\x82\x99", "U+30AC", "U+30AB U+3099"},
        {"one is longer", "ab", "abc", "", "U+0063"},
        {"stray byte", "caf\xE9", "café", "\\xE9", "U+00E9"},
    };
    for (const auto& c : cases) {
        std::string in_a = "unset", in_b = "unset";
        utf8_difference(c.a, c.b, in_a, in_b);
        EXPECT_EQ(c.in_a, in_a) << c.name;
        EXPECT_EQ(c.in_b, in_b) << c.name;
    }
}
