// The portable half of the UTF-8 convention: see utf8.h.
#include "support/utf8.h"

#include <stdio.h>
#include <string.h>

#include <vector>

// The length of the well-formed sequence at s (at most n bytes), or 0 when
// the bytes there are no well-formed sequence.
static size_t sequence_length(const unsigned char* s, size_t n) {
    unsigned long ignored;
    return utf8_decode((const char*)s, n, &ignored);
}

bool utf8_valid(const char* s, size_t n) {
    const unsigned char* p = (const unsigned char*)s;
    size_t i = 0;
    while (i < n) {
        size_t len = sequence_length(p + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

bool is_ascii(const char* s, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if ((unsigned char)s[i] >= 0x80) return false;
    }
    return true;
}

bool utf8_append(std::string& out, unsigned long cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
    return true;
}

size_t utf8_cut_length(const char* s, size_t n, size_t max) {
    if (n <= max) return n;
    const unsigned char* p = (const unsigned char*)s;
    size_t cut = 0;
    // Whole characters from the start: a well-formed sequence goes whole or
    // not at all, any other byte alone.
    while (cut < max) {
        // Measured against n, not max, so a character straddling the limit is recognised whole and
        // then left out. For the bytes 61 C3 A9 with max 2, the cut is 1.
        size_t len = sequence_length(p + cut, n - cut);
        if (len == 0) len = 1;
        if (cut + len > max) break;
        cut += len;
    }
    return cut;
}

size_t utf8_strlcpy(char* dst, const char* src, size_t size) {
    size_t n = strlen(src);
    if (size == 0) return n;
    size_t keep = utf8_cut_length(src, n, size - 1);
    // Unlike strlcpy, this uses memcpy, so src and dst must not overlap.
    memcpy(dst, src, keep);
    dst[keep] = 0;
    return n;
}

std::string utf8_printable(const std::string& s) {
    std::string out;
    const unsigned char* p = (const unsigned char*)s.data();
    size_t i = 0;
    while (i < s.size()) {
        size_t len = sequence_length(p + i, s.size() - i);
        if (len == 0) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", p[i]);
            out += hex;
            // Only the one bad byte is passed over, so a valid character right behind it survives:
            // C3 41 prints as \xC3A.
            i++;
            continue;
        }
        out.append(s, i, len);
        i += len;
    }
    return out;
}

size_t utf16_length(const char* s, size_t n) {
    const unsigned char* p = (const unsigned char*)s;
    size_t units = 0;
    size_t i = 0;
    while (i < n) {
        size_t len = sequence_length(p + i, n - i);
        if (len == 0) len = 1;  // becomes U+FFFD: one unit
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

namespace {

// A byte that is no part of a well-formed sequence, kept apart from every
// code point.
const unsigned long STRAY_BYTE = 0x80000000UL;

// The code points of s; stray bytes as STRAY_BYTE | byte.
std::vector<unsigned long> code_points_of(const std::string& s) {
    std::vector<unsigned long> out;
    const unsigned char* p = (const unsigned char*)s.data();
    size_t i = 0;
    while (i < s.size()) {
        unsigned long cp;
        size_t len = utf8_decode(s.data() + i, s.size() - i, &cp);
        if (len == 0) {
            out.push_back(STRAY_BYTE | p[i]);
            i++;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// A code point that attaches to the one before it: the combining marks
// (accents written as marks of their own in decomposed text), the kana
// voicing marks and the vowel and final jamo of a decomposed Hangul
// syllable.
bool attaches(unsigned long cp) {
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
           (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0x3099 && cp <= 0x309A) ||
           (cp >= 0x1160 && cp <= 0x11FF);
}

std::string describe(const std::vector<unsigned long>& cps, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; i++) {
        char one[24];
        if (cps[i] & STRAY_BYTE) {
            snprintf(one, sizeof one, "\\x%02lX", cps[i] & 0xFF);
        } else {
            snprintf(one, sizeof one, "U+%04lX", cps[i]);
        }
        if (!out.empty()) out += ' ';
        out += one;
    }
    return out;
}

}  // namespace

std::string utf8_code_points(const std::string& s) {
    std::vector<unsigned long> cps = code_points_of(s);
    return describe(cps, 0, cps.size());
}

void utf8_difference(const std::string& a, const std::string& b, std::string& in_a, std::string& in_b) {
    std::vector<unsigned long> x = code_points_of(a), y = code_points_of(b);
    size_t start = 0;
    while (start < x.size() && start < y.size() && x[start] == y[start]) start++;
    // A mark that differs belongs to the letter before it: show them whole.
    while (start > 0 && ((start < x.size() && attaches(x[start])) || (start < y.size() && attaches(y[start])))) start--;
    size_t tail = 0;
    while (tail < x.size() - start && tail < y.size() - start && x[x.size() - 1 - tail] == y[y.size() - 1 - tail])
        tail++;
    // Nor may the shared end begin with a mark of a letter that differs.
    while (tail > 0 && attaches(x[x.size() - tail])) tail--;
    in_a = describe(x, start, x.size() - tail);
    in_b = describe(y, start, y.size() - tail);
}
