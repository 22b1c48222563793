// The formatting of the crash path (support/format): every conversion the
// reports use, against the C library's own printf where both must agree
// (the exact digits of %f among them, for many doubles), the pointer form
// mingw-w64 gives, the pieces of a long text, and the cut of a short buffer.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>

#include "support/format.h"

namespace {

std::string ours(const char* format, ...) FORMAT_CHECK(1, 2);
std::string ours(const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    size_t n = vformat_text(buf, sizeof buf, format, ap);
    va_end(ap);
    EXPECT_LT(n, sizeof buf) << format;
    EXPECT_EQ(strlen(buf), n) << format;
    return buf;
}

// The same without the compile-time check, for formats it would refuse.
std::string unchecked(const char* format, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, format);
    vformat_text(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

std::string theirs(const char* format, ...) FORMAT_CHECK(1, 2);
std::string theirs(const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// Both formatters, the same format and arguments: the same text.
#define EXPECT_LIKE_PRINTF(...) EXPECT_EQ(theirs(__VA_ARGS__), ours(__VA_ARGS__)) << #__VA_ARGS__

TEST(Format, IntegersStringsAndCharactersAsPrintf) {
    EXPECT_LIKE_PRINTF("%d %i %u", -5, 42, 4000000000u);
    EXPECT_LIKE_PRINTF("[%5d] [%-5d] [%05d] [%+d] [% d] [%.3d] [%8.3d] [%-8.3d|]", 42, 42, 42, 3, 3, 7, -7, 7);
    EXPECT_LIKE_PRINTF("[%.0d] [%.0x] [%5.0d]", 0, 0u, 0);
    EXPECT_LIKE_PRINTF("%x %X %o %#x %#X %#o %#o", 255u, 255u, 8u, 255u, 255u, 8u, 0u);
    EXPECT_LIKE_PRINTF("%8.8X %.16llx %.8x %.4x %04x", 0x1234u, 0x140001537ull, 0xdeadbeefu, 0x33u, 0x2bu);
    EXPECT_LIKE_PRINTF("%lu %ld %lld %llu %zu %hhd %hd %hu", 4000000000ul, -7l, -9000000000000ll,
                       18446744073709551615ull, (size_t)123, 300, 70000, 70000);
    EXPECT_LIKE_PRINTF("%d %d %lld", INT32_MIN, INT32_MAX, (long long)INT64_MIN);
    EXPECT_LIKE_PRINTF("[%s] [%5s] [%-5s|] [%.3s] [%.*s] [%*s] [%-*s|]", "text", "ab", "ab", "abcdef", 2, "xyz", 4, "a",
                       4, "b");
    EXPECT_LIKE_PRINTF("[%c] [%3c] [%-3c|] %% 100%%", 'x', 'y', 'z');
    EXPECT_LIKE_PRINTF("%s", "");
    EXPECT_LIKE_PRINTF("no conversion at all");
}

TEST(Format, WhatDiffersFromTheLibraries) {
    // Pointers as mingw-w64's printf writes them, whatever the library.
    EXPECT_EQ("0000000140001537", ours("%p", (void*)0x140001537));
    EXPECT_EQ("0000000000000000", ours("%p", (void*)nullptr));
    EXPECT_EQ("at address 0x00007FF612340000 x", ours("at address 0x%p x", (void*)0x7FF612340000));
    const char* volatile none = nullptr;
    EXPECT_EQ("(null)", ours("%s", none));
    // What it does not know stays in the text, with its argument unread.
    EXPECT_EQ("a %e b %g 7", unchecked("a %e b %g %d", 7));
    EXPECT_EQ("%", unchecked("%"));
}

TEST(Format, FixedPointIsExact) {
    EXPECT_LIKE_PRINTF("%f %f %f %f", 0.0, 156250.0, 1234567.890625, -0.0);
    EXPECT_LIKE_PRINTF("%.1f %.2f %.0f %.0f %.0f %.0f", 0.05, 1.005, 2.5, 3.5, 0.5, 1.5);
    EXPECT_LIKE_PRINTF("%f %f %f", 1e20, -0.0000004, 3.0e15 + 0.5);
    EXPECT_LIKE_PRINTF("[%10.2f] [%-10.2f|] [%010.2f] [%+.1f] [% .1f] [%#.0f]", 3.14159, 3.14159, -3.14159, 2.0,
                       2.0, 7.0);
    EXPECT_LIKE_PRINTF("%.3f %.3f %.20f", 999.9995, 9.9999, 0.1);
    EXPECT_LIKE_PRINTF("%f %.60f", 4.9406564584124654e-324, 1.0 / 3.0);
    EXPECT_LIKE_PRINTF("%f", 1.7976931348623157e308);
    EXPECT_LIKE_PRINTF("%f %f %F", 1.0 / 0.0, -1.0 / 0.0, 1.0 / 0.0);
    // The thread block's times: floats of counts in 100-ns units.
    EXPECT_LIKE_PRINTF("Kernel Time: %f, User Time: %f, Wait Time: %f", (double)(float)156250,
                       (double)(float)123456789, (double)(float)0);
}

TEST(Format, FixedPointAgreesOnManyDoubles) {
    std::mt19937_64 random(27);
    for (int i = 0; i < 20000; i++) {
        uint64_t bits = random();
        double v;
        memcpy(&v, &bits, sizeof v);
        if (v != v) continue;  // the forms of NaN differ between libraries
        // Values of every size, and many near what reports hold.
        if (i % 2) v = (double)(int64_t)(bits >> 20) / (double)(1u << (bits % 24));
        int precision = (int)(random() % 21);
        std::string want = theirs("%.*f", precision, v);
        std::string got = ours("%.*f", precision, v);
        ASSERT_EQ(want, got) << "value bits 0x" << std::hex << bits << std::dec << ", precision " << precision;
    }
}

struct PIECES {
    std::string text;
    size_t largest = 0;
    int count = 0;
};

void collect(void* context, const char* data, size_t len) {
    PIECES* p = (PIECES*)context;
    p->text.append(data, len);
    if (len > p->largest) p->largest = len;
    p->count++;
}

size_t stream(PIECES& p, const char* format, ...) FORMAT_CHECK(2, 3);
size_t stream(PIECES& p, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    size_t n = format_stream(collect, &p, format, ap);
    va_end(ap);
    return n;
}

TEST(Format, LongTextComesWholeInPieces) {
    std::string path(5000, 'p');
    PIECES p;
    size_t n = stream(p, "ModLoad: %.16llx %s (%s Symbols Loaded)%*d", 0x140000000ull, path.c_str(), "DWARF", 3000, 7);
    std::string want = "ModLoad: 0000000140000000 " + path + " (DWARF Symbols Loaded)" + std::string(2999, ' ') + "7";
    EXPECT_EQ(want, p.text);
    EXPECT_EQ(want.size(), n);
    EXPECT_LE(p.largest, (size_t)FORMAT_PIECE);
    EXPECT_GT(p.count, 1);
}

TEST(Format, ShortBufferIsCutAndSaysHowLong) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(11u, format_text(buf, sizeof buf, "%s-%d", "abcdef", 1234));
    EXPECT_STREQ("abcdef-", buf);
    char none[1] = {'y'};
    EXPECT_EQ(3u, format_text(none, 0, "%d", 123));
    EXPECT_EQ('y', none[0]);
    EXPECT_EQ(3u, format_text(none, 1, "%d", 123));
    EXPECT_EQ(0, none[0]);
}

}  // namespace
