#include "support/format.h"

#include <stdint.h>
#include <string.h>

namespace {

// The text so far, handed on whenever the piece is full.
struct OUTPUT {
    FORMAT_WRITE write;
    void* context;
    size_t used;   // bytes in piece
    size_t total;  // bytes handed on or waiting
    char piece[FORMAT_PIECE];
};

void flush(OUTPUT& o) {
    if (o.used) o.write(o.context, o.piece, o.used);
    o.used = 0;
}

void put(OUTPUT& o, const char* s, size_t n) {
    o.total += n;
    while (n > 0) {
        size_t room = sizeof o.piece - o.used;
        size_t k = n < room ? n : room;
        memcpy(o.piece + o.used, s, k);
        o.used += k;
        s += k;
        n -= k;
        if (o.used == sizeof o.piece) flush(o);
    }
}

void put_repeated(OUTPUT& o, char c, size_t count) {
    char run[32];
    memset(run, c, sizeof run);
    while (count > 0) {
        size_t k = count < sizeof run ? count : sizeof run;
        put(o, run, k);
        count -= k;
    }
}

// One conversion's flags, width and precision.
struct CONVERSION {
    bool left;        // '-': pad on the right
    bool zero;        // '0': pad with zeros after the sign
    bool plus;        // '+': a sign also for positive numbers
    bool space;       // ' ': a blank where a '+' would go
    bool alternate;   // '#': 0x for x, a leading 0 for o, the point for f
    int width;        // minimum field width, 0 for none
    int precision;    // -1: none given
};

// Writes a field of body with its prefix (sign, 0x) and its leading zeros,
// padded to the width.
void put_field(OUTPUT& o, const CONVERSION& conv, const char* prefix, size_t prefix_len, size_t zeros, const char* body,
               size_t body_len) {
    size_t len = prefix_len + zeros + body_len;
    size_t pad = conv.width > 0 && (size_t)conv.width > len ? (size_t)conv.width - len : 0;
    if (!conv.left && !conv.zero) put_repeated(o, ' ', pad);
    put(o, prefix, prefix_len);
    if (!conv.left && conv.zero) put_repeated(o, '0', pad);
    put_repeated(o, '0', zeros);
    put(o, body, body_len);
    if (conv.left) put_repeated(o, ' ', pad);
}

// The sign a signed number's field begins with ('-', '+' for the + flag,
// ' ' for the space flag), written to out; how many characters (0 or 1).
size_t put_sign(const CONVERSION& conv, bool negative, char* out) {
    char c = negative ? '-' : conv.plus ? '+' : conv.space ? ' ' : 0;
    if (c) out[0] = c;
    return c ? 1 : 0;
}

void put_integer(OUTPUT& o, CONVERSION conv, uint64_t magnitude, bool negative, bool is_signed, unsigned base,
                 bool upper) {
    char digits[24];
    size_t n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* end = digits + sizeof digits;
    for (uint64_t v = magnitude; v != 0; v /= base) end[-(long)++n] = set[v % base];
    // A precision of 0 prints no digit for the value 0; any other prints
    // at least that many digits (and turns the '0' flag off).
    if (magnitude == 0 && conv.precision != 0) end[-(long)++n] = '0';
    size_t zeros = 0;
    if (conv.precision >= 0) {
        conv.zero = false;
        if ((size_t)conv.precision > n) zeros = (size_t)conv.precision - n;
    }
    char prefix[2];
    size_t prefix_len = is_signed ? put_sign(conv, negative, prefix) : 0;
    if (conv.alternate && base == 16 && magnitude != 0) {
        prefix[prefix_len++] = '0';
        prefix[prefix_len++] = upper ? 'X' : 'x';
    }
    if (conv.alternate && base == 8 && zeros == 0 && (n == 0 || end[-(long)n] != '0')) zeros = 1;
    put_field(o, conv, prefix, prefix_len, zeros, end - n, n);
}

// A number of up to 1088 bits in 32-bit limbs, least significant first:
// enough for any double's integer part (below 2^1024) and for its fraction
// with the largest denominator (2^1074) times 10.
enum { LIMBS = 34 };
struct BIG {
    uint32_t limb[LIMBS];
    int used;  // limbs in use; the ones above are 0
};

void big_set(BIG& b, uint64_t v) {
    memset(b.limb, 0, sizeof b.limb);
    b.limb[0] = (uint32_t)v;
    b.limb[1] = (uint32_t)(v >> 32);
    b.used = b.limb[1] ? 2 : b.limb[0] ? 1 : 0;
}

bool big_zero(const BIG& b) { return b.used == 0; }

void big_shift_left(BIG& b, int bits) {
    int words = bits / 32, rest = bits % 32;
    for (int i = LIMBS - 1; i >= 0; i--) {
        uint64_t v = 0;
        int from = i - words;
        if (from >= 0) v = (uint64_t)b.limb[from] << rest;
        if (rest && from - 1 >= 0) v |= (uint64_t)b.limb[from - 1] >> (32 - rest);
        b.limb[i] = (uint32_t)v;
    }
    b.used = 0;
    for (int i = LIMBS - 1; i >= 0; i--)
        if (b.limb[i]) {
            b.used = i + 1;
            break;
        }
}

// b /= divisor; returns the remainder.
uint32_t big_divide(BIG& b, uint32_t divisor) {
    uint64_t rest = 0;
    for (int i = b.used - 1; i >= 0; i--) {
        uint64_t cur = (rest << 32) | b.limb[i];
        b.limb[i] = (uint32_t)(cur / divisor);
        rest = cur % divisor;
    }
    while (b.used > 0 && b.limb[b.used - 1] == 0) b.used--;
    return (uint32_t)rest;
}

// b *= factor.
void big_multiply(BIG& b, uint32_t factor) {
    uint64_t carry = 0;
    for (int i = 0; i < b.used; i++) {
        uint64_t cur = (uint64_t)b.limb[i] * factor + carry;
        b.limb[i] = (uint32_t)cur;
        carry = cur >> 32;
    }
    if (carry && b.used < LIMBS) b.limb[b.used++] = (uint32_t)carry;
}

// The bits of b at positions >= bits, removed from b (b < 16 * 2^bits).
uint32_t big_take_above(BIG& b, int bits) {
    int word = bits / 32, rest = bits % 32;
    uint64_t above = 0;
    if (word < LIMBS) above = b.limb[word] >> rest;
    if (word + 1 < LIMBS) above |= (uint64_t)b.limb[word + 1] << (32 - rest);
    if (word < LIMBS) b.limb[word] &= rest ? (uint32_t)((1u << rest) - 1) : 0u;
    for (int i = word + 1; i < LIMBS; i++) b.limb[i] = 0;
    if (b.used > word + 1) b.used = word + 1;
    while (b.used > 0 && b.limb[b.used - 1] == 0) b.used--;
    return (uint32_t)above;
}

// -1, 0 or 1 as b is below, at or above half of 2^bits.
int big_compare_half(const BIG& b, int bits) {
    // Half of 2^bits is the single bit bits-1.
    int word = (bits - 1) / 32, bit = (bits - 1) % 32;
    for (int i = LIMBS - 1; i > word; i--)
        if (b.limb[i]) return 1;
    uint32_t half = 1u << bit;
    if (b.limb[word] > half) return 1;
    if (b.limb[word] < half) return -1;
    for (int i = word - 1; i >= 0; i--)
        if (b.limb[i]) return 1;
    return 0;
}

// The digits of a double in fixed notation, as printf's %f.  Kept apart so
// that its arrays take stack room only when a number is formatted so.
__attribute__((noinline)) void put_fixed(OUTPUT& o, CONVERSION conv, double value, bool upper) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    bool negative = (bits >> 63) != 0;
    int exponent_field = (int)((bits >> 52) & 0x7FF);
    uint64_t mantissa = bits & ((1ull << 52) - 1);
    char prefix[1];
    size_t prefix_len = put_sign(conv, negative, prefix);
    if (exponent_field == 0x7FF) {
        conv.zero = false;
        const char* text = mantissa ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        put_field(o, conv, prefix, prefix_len, 0, text, 3);
        return;
    }
    int precision = conv.precision < 0 ? 6 : conv.precision > FIXED_PRECISION_MAX ? FIXED_PRECISION_MAX : conv.precision;
    // value = m * 2^e exactly.
    int e;
    uint64_t m;
    if (exponent_field == 0) {
        m = mantissa;
        e = -1074;
    } else {
        m = mantissa | (1ull << 52);
        e = exponent_field - 1075;
    }

    // Integer part, and the fraction as frac / 2^frac_bits.
    BIG integer, frac;
    int frac_bits = 0;
    if (e >= 0) {
        big_set(integer, m);
        big_shift_left(integer, e);
        big_set(frac, 0);
    } else if (-e >= 64) {
        big_set(integer, 0);
        big_set(frac, m);
        frac_bits = -e;
    } else {
        big_set(integer, m >> -e);
        big_set(frac, m & ((1ull << -e) - 1));
        frac_bits = -e;
    }

    // Integer digits, least significant first, then turned round.
    char int_digits[320];
    size_t int_len = 0;
    if (big_zero(integer)) int_digits[int_len++] = '0';
    while (!big_zero(integer)) {
        uint32_t chunk = big_divide(integer, 1000000000u);
        for (int k = 0; k < 9; k++) {
            int_digits[int_len++] = (char)('0' + chunk % 10);
            chunk /= 10;
            if (big_zero(integer) && chunk == 0) break;
        }
    }
    for (size_t a = 0, b = int_len - 1; a < b; a++, b--) {
        char t = int_digits[a];
        int_digits[a] = int_digits[b];
        int_digits[b] = t;
    }

    // Fraction digits as far as the precision goes.
    char frac_digits[FIXED_PRECISION_MAX];
    int frac_len = precision;
    for (int i = 0; i < frac_len; i++) {
        if (frac_bits == 0) {
            frac_digits[i] = '0';
            continue;
        }
        big_multiply(frac, 10);
        frac_digits[i] = (char)('0' + big_take_above(frac, frac_bits));
    }
    // Rounding on the exact rest: above half rounds up, exactly half rounds
    // to the even digit.
    int half = frac_bits == 0 || big_zero(frac) ? -1 : big_compare_half(frac, frac_bits);
    char last = frac_len > 0 ? frac_digits[frac_len - 1] : int_digits[int_len - 1];
    bool round_up = half > 0 || (half == 0 && ((last - '0') % 2) == 1);
    bool carry_out = false;
    if (round_up) {
        int i = frac_len - 1;
        for (; i >= 0; i--) {
            if (frac_digits[i] == '9') {
                frac_digits[i] = '0';
            } else {
                frac_digits[i]++;
                break;
            }
        }
        if (i < 0) {
            long j = (long)int_len - 1;
            for (; j >= 0; j--) {
                if (int_digits[j] == '9') {
                    int_digits[j] = '0';
                } else {
                    int_digits[j]++;
                    break;
                }
            }
            carry_out = j < 0;
        }
    }

    bool point = precision > 0 || conv.alternate;
    size_t len = prefix_len + (carry_out ? 1 : 0) + int_len + (point ? 1 : 0) + (size_t)precision;
    size_t pad = conv.width > 0 && (size_t)conv.width > len ? (size_t)conv.width - len : 0;
    if (!conv.left && !conv.zero) put_repeated(o, ' ', pad);
    put(o, prefix, prefix_len);
    if (!conv.left && conv.zero) put_repeated(o, '0', pad);
    if (carry_out) put(o, "1", 1);
    put(o, int_digits, int_len);
    if (point) put(o, ".", 1);
    put(o, frac_digits, (size_t)frac_len);
    if (conv.left) put_repeated(o, ' ', pad);
}

enum LENGTH { LEN_INT, LEN_CHAR, LEN_SHORT, LEN_LONG, LEN_LONG_LONG, LEN_SIZE, LEN_MAX, LEN_PTRDIFF, LEN_64 };

// A signed argument of the given length, as a magnitude and a sign.
uint64_t signed_argument(va_list& args, LENGTH length, bool& negative) {
    long long v;
    switch (length) {
    case LEN_CHAR: v = (signed char)va_arg(args, int); break;
    case LEN_SHORT: v = (short)va_arg(args, int); break;
    case LEN_LONG: v = va_arg(args, long); break;
    case LEN_LONG_LONG: case LEN_64: v = va_arg(args, long long); break;
    case LEN_SIZE: v = (long long)va_arg(args, size_t); break;
    case LEN_MAX: v = (long long)va_arg(args, long long); break;
    case LEN_PTRDIFF: v = (long long)va_arg(args, ptrdiff_t); break;
    default: v = va_arg(args, int); break;
    }
    negative = v < 0;
    return negative ? 0 - (uint64_t)v : (uint64_t)v;
}

uint64_t unsigned_argument(va_list& args, LENGTH length) {
    switch (length) {
    case LEN_CHAR: return (unsigned char)va_arg(args, unsigned int);
    case LEN_SHORT: return (unsigned short)va_arg(args, unsigned int);
    case LEN_LONG: return va_arg(args, unsigned long);
    case LEN_LONG_LONG: case LEN_64: case LEN_MAX: return va_arg(args, unsigned long long);
    case LEN_SIZE: return va_arg(args, size_t);
    case LEN_PTRDIFF: return (uint64_t)va_arg(args, ptrdiff_t);
    default: return va_arg(args, unsigned int);
    }
}

}  // namespace

size_t format_stream(FORMAT_WRITE write, void* context, const char* format, va_list args_in) {
    OUTPUT o;
    o.write = write;
    o.context = context;
    o.used = 0;
    o.total = 0;
    va_list args;
    va_copy(args, args_in);
    const char* p = format;
    while (*p) {
        const char* start = p;
        while (*p && *p != '%') p++;
        if (p > start) put(o, start, (size_t)(p - start));
        if (!*p) break;
        const char* conversion_start = p++;
        CONVERSION conv = {false, false, false, false, false, 0, -1};
        for (;; p++) {
            if (*p == '-') conv.left = true;
            else if (*p == '0') conv.zero = true;
            else if (*p == '+') conv.plus = true;
            else if (*p == ' ') conv.space = true;
            else if (*p == '#') conv.alternate = true;
            else break;
        }
        if (*p == '*') {
            int w = va_arg(args, int);
            if (w < 0) {
                conv.left = true;
                w = -w;
            }
            conv.width = w;
            p++;
        } else {
            while (*p >= '0' && *p <= '9') conv.width = conv.width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            p++;
            conv.precision = 0;
            if (*p == '*') {
                int pr = va_arg(args, int);
                conv.precision = pr < 0 ? -1 : pr;
                p++;
            } else {
                while (*p >= '0' && *p <= '9') conv.precision = conv.precision * 10 + (*p++ - '0');
            }
        }
        if (conv.left) conv.zero = false;
        LENGTH length = LEN_INT;
        if (p[0] == 'h' && p[1] == 'h') { length = LEN_CHAR; p += 2; }
        else if (p[0] == 'h') { length = LEN_SHORT; p++; }
        else if (p[0] == 'l' && p[1] == 'l') { length = LEN_LONG_LONG; p += 2; }
        else if (p[0] == 'l') { length = LEN_LONG; p++; }
        else if (p[0] == 'z') { length = LEN_SIZE; p++; }
        else if (p[0] == 'j') { length = LEN_MAX; p++; }
        else if (p[0] == 't') { length = LEN_PTRDIFF; p++; }
        else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') { length = LEN_64; p += 3; }
        char c = *p;
        if (c) p++;
        switch (c) {
        case '%':
            put(o, "%", 1);
            break;
        case 'd': case 'i': {
            bool negative = false;
            uint64_t v = signed_argument(args, length, negative);
            put_integer(o, conv, v, negative, true, 10, false);
            break;
        }
        case 'u': put_integer(o, conv, unsigned_argument(args, length), false, false, 10, false); break;
        case 'x': put_integer(o, conv, unsigned_argument(args, length), false, false, 16, false); break;
        case 'X': put_integer(o, conv, unsigned_argument(args, length), false, false, 16, true); break;
        case 'o': put_integer(o, conv, unsigned_argument(args, length), false, false, 8, false); break;
        case 'p': {
            uint64_t v = (uint64_t)(uintptr_t)va_arg(args, void*);
            CONVERSION hex = conv;
            hex.precision = 16;
            hex.alternate = false;
            put_integer(o, hex, v, false, false, 16, true);
            break;
        }
        case 'c': {
            char ch = (char)va_arg(args, int);
            conv.zero = false;
            put_field(o, conv, "", 0, 0, &ch, 1);
            break;
        }
        case 's': {
            const char* s = va_arg(args, const char*);
            if (!s) s = "(null)";
            size_t n = 0;
            if (conv.precision >= 0) {
                while (n < (size_t)conv.precision && s[n]) n++;
            } else {
                n = strlen(s);
            }
            conv.zero = false;
            put_field(o, conv, "", 0, 0, s, n);
            break;
        }
        case 'f': case 'F':
            put_fixed(o, conv, va_arg(args, double), c == 'F');
            break;
        default:
            // Not one of the conversions above: written as it stands.
            put(o, conversion_start, (size_t)(p - conversion_start));
            break;
        }
    }
    va_end(args);
    flush(o);
    return o.total;
}

namespace {

struct BUFFER_SINK {
    char* out;
    size_t size;  // room with the terminator
    size_t used;  // bytes stored, without it
};

void buffer_write(void* context, const char* data, size_t len) {
    BUFFER_SINK* b = (BUFFER_SINK*)context;
    if (b->size == 0) return;
    size_t room = b->size - 1 - b->used;
    size_t k = len < room ? len : room;
    memcpy(b->out + b->used, data, k);
    b->used += k;
}

}  // namespace

size_t vformat_text(char* out, size_t size, const char* format, va_list args) {
    BUFFER_SINK b = {out, size, 0};
    size_t total = format_stream(buffer_write, &b, format, args);
    if (size > 0) out[b.used] = 0;
    return total;
}

size_t format_text(char* out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t n = vformat_text(out, size, format, args);
    va_end(args);
    return n;
}
