#include "support/strings.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <vector>
#include "support/utf8.h"

size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t n = strlen(src);
    if (size == 0) return n;
    size_t k = n < size - 1 ? n : size - 1;
    // memmove allows src and dst to overlap, for instance when a string is shifted within its own
    // buffer.
    memmove(dst, src, k);
    dst[k] = 0;
    return n;
}

size_t strlcat(char* dst, const char* src, size_t size) {
    size_t d = strnlen(dst, size);
    size_t n = strlen(src);
    // No terminator lies within size bytes, so there is no end to append at and dst stays
    // untouched.
    if (d >= size) return d + n;
    // With size 8 and "abcde" in dst, room is 2: appending "xyz" gives "abcdexy" and returns 8,
    // which signals the cut.
    size_t room = size - d - 1;
    size_t k = n < room ? n : room;
    memmove(dst + d, src, k);
    dst[d + k] = 0;
    return d + n;
}

bool is_ascii_space(int c) {
    return c >= 0 && c < 128 && isspace(c);
}

int split_command_line(char* line, char** argv, int max_entries) {
    enum { BETWEEN, IN_SINGLE, IN_DOUBLE, IN_BARE } state = BETWEEN;
    int argc = 0;
    if (max_entries < 1) return 0;
    argv[0] = nullptr;
    for (char* p = line; *p; p++) {
        unsigned char c = (unsigned char)*p;
        switch (state) {
        case BETWEEN:
            if (is_ascii_space(c)) break;
            // The table is full: the words that remain are not stored.
            if (argc >= max_entries - 1) goto done;
            // The stored pointer skips the quote. Only a word's first character can open quoting,
            // so a"b c" splits into a"b and c".
            if (c == '\'') { argv[argc++] = p + 1; state = IN_SINGLE; }
            else if (c == '"') { argv[argc++] = p + 1; state = IN_DOUBLE; }
            else { argv[argc++] = p; state = IN_BARE; }
            break;
        case IN_SINGLE:
            if (c == '\'') { *p = 0; state = BETWEEN; }
            break;
        case IN_DOUBLE:
            if (c == '"') { *p = 0; state = BETWEEN; }
            break;
        case IN_BARE:
            if (is_ascii_space(c)) { *p = 0; state = BETWEEN; }
            break;
        }
    }
done:
    argv[argc] = nullptr;
    return argc;
}

int command_line_word_count(const char* line) {
    std::vector<char> copy(line, line + strlen(line) + 1);
    // Every word takes at least one character and one separator after it.
    std::vector<char*> argv(copy.size() / 2 + 2);
    return split_command_line(copy.data(), argv.data(), (int)argv.size());
}

void append_quoted_arg(std::string& cmd, const std::string& arg) {
    if (!cmd.empty()) cmd += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        cmd += arg;
        return;
    }
    cmd += '"';
    // Backslashes are held back until the next character shows whether they must double: a\"b has
    // one before the quote, so three are written, then the quote.
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            backslashes++;
            continue;
        }
        // 2n backslashes and a quote give n backslashes and end the quoting;
        // 2n+1 give n backslashes and a literal quote.
        if (c == '"') cmd.append(backslashes * 2 + 1, '\\');
        else cmd.append(backslashes, '\\');
        backslashes = 0;
        cmd += c;
    }
    // The closing quote follows: the backslashes before it double too.
    cmd.append(backslashes * 2, '\\');
    cmd += '"';
}

void trim_whitespace(char* s) {
    size_t start = 0;
    while (s[start] && is_ascii_space((unsigned char)s[start])) start++;
    // The added 1 moves the terminator along with the text.
    if (start) memmove(s, s + start, strlen(s + start) + 1);
    size_t n = strlen(s);
    while (n > 0 && is_ascii_space((unsigned char)s[n - 1])) s[--n] = 0;
}

namespace {

// The longest reference text a fault quotes; a longer one is cut with
// "..." after it.
const size_t REFERENCE_QUOTE_MAX = 32;

// Reads the character reference at s (its "&#") into *cp.  Returns the
// length through its ';'; 0 when it is malformed, with *length as far as
// it looked like one, or with *no_character set when it is well formed but
// names no character.
size_t read_reference(const char* s, unsigned long* cp, size_t* length, bool* no_character) {
    *no_character = false;
    bool hex = s[2] == 'x';
    size_t i = hex ? 3 : 2;
    size_t first = i;
    unsigned long v = 0;
    bool too_large = false;
    for (;; i++) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        // Past U+10FFFF the number only grows: stop counting it, not reading it.
        if (!too_large) v = v * (hex ? 16 : 10) + (unsigned long)d;
        if (v > 0x10FFFF) too_large = true;
    }
    *length = i;
    if (i == first || s[i] != ';') {
        // Shown up to its ';' when one follows soon (&#xZZ;), else as far
        // as it went (&#65 followed by a blank).
        for (size_t k = i; k < REFERENCE_QUOTE_MAX && s[k] && !strchr("& \t\r\n<", s[k]); k++) {
            if (s[k] == ';') {
                *length = k + 1;
                break;
            }
        }
        return 0;
    }
    *length = i + 1;
    if (too_large || v == 0 || (v >= 0xD800 && v <= 0xDFFF)) {
        *no_character = true;
        return 0;
    }
    *cp = v;
    return i + 1;
}

// The length of the named entity at s, with its character in *c; 0 for
// none of the five.
size_t named_entity(const char* s, char* c) {
    static const struct {
        const char* text;
        char c;
    } NAMES[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    for (const auto& n : NAMES) {
        size_t len = strlen(n.text);
        if (!strncmp(s, n.text, len)) {
            *c = n.c;
            return len;
        }
    }
    return 0;
}

}  // namespace

bool decode_entities(char* s, ENTITY_FAULT* fault) {
    // A first pass finds a bad reference before anything is written, so
    // that a refused text stays exactly as it was.
    for (const char* p = s; (p = strchr(p, '&')) != nullptr;) {
        if (p[1] != '#') {
            p++;
            continue;
        }
        unsigned long cp = 0;
        size_t length = 0;
        bool no_character = false;
        size_t n = read_reference(p, &cp, &length, &no_character);
        if (n == 0) {
            if (fault) {
                fault->offset = (size_t)(p - s);
                fault->length = length;
                fault->no_character = no_character;
            }
            return false;
        }
        p += n;
    }
    char* in = s;
    char* out = s;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        char c;
        size_t n = named_entity(in, &c);
        if (n) {
            *out++ = c;
            in += n;
            continue;
        }
        if (in[1] != '#') {
            *out++ = *in++;
            continue;
        }
        unsigned long cp = 0;
        size_t length = 0;
        bool no_character = false;
        n = read_reference(in, &cp, &length, &no_character);
        // "&#9;" is 4 bytes for 1, "&#128;" 6 for 2, "&#x800;" 7 for 3 and
        // "&#x10000;" 9 for 4: a reference is always longer than its
        // character, so out never passes in.
        std::string utf8;
        utf8_append(utf8, cp);
        memcpy(out, utf8.data(), utf8.size());
        out += utf8.size();
        in += n;
    }
    *out = 0;
    return true;
}

std::string entity_fault_text(const char* text, const ENTITY_FAULT& fault) {
    size_t n = strnlen(text + fault.offset, fault.length);
    std::string ref(text + fault.offset, n < REFERENCE_QUOTE_MAX ? n : REFERENCE_QUOTE_MAX);
    if (n > REFERENCE_QUOTE_MAX) ref += "...";
    if (fault.no_character) return ref + " names no character";
    return ref + " is not a character reference (&#NNN; or &#xHHH;)";
}

void ascii_lowercase(char* s) {
    for (; *s; s++) *s = ascii_lower(*s);
}

bool ascii_equal_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; a++, b++) {
        if (ascii_lower(*a) != ascii_lower(*b)) return false;
    }
    return *a == *b;
}

bool ascii_starts_with_ignoring_case(const char* s, const char* prefix) {
    for (; *prefix; s++, prefix++) {
        if (!*s || ascii_lower(*s) != ascii_lower(*prefix)) return false;
    }
    return true;
}
