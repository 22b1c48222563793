/*
 * Gives the program its C-string and command-line helpers, most of which work inside the caller's
 * buffer. The two copy functions return the length they would have needed, so a caller sees a cut
 * by comparing it with the size. The splitter writes zeros into the line and hands out pointers
 * into it, so its results live only as long as that line. The word counter runs the same splitter
 * on a private copy, and thus follows the same quoting rules. Quoting for a new process follows
 * other rules, those of the Windows C runtime, and its output is not meant for the splitter here.
 */
#include "support/strings.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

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

void decode_entities(char* s) {
    // out never overtakes in, and decoded output is not read again: "&amp;lt;" becomes "&lt;", not
    // "<".
    char* in = s;
    char* out = s;
    while (*in) {
        if (*in != '&') { *out++ = *in++; continue; }
        if (!strncmp(in, "&lt;", 4)) { *out++ = '<'; in += 4; }
        else if (!strncmp(in, "&gt;", 4)) { *out++ = '>'; in += 4; }
        else if (!strncmp(in, "&quot;", 6)) { *out++ = '"'; in += 6; }
        else if (!strncmp(in, "&apos;", 6)) { *out++ = '\''; in += 6; }
        else if (!strncmp(in, "&amp;", 5)) { *out++ = '&'; in += 5; }
        else if (in[1] == '#') {
            char* digits_end = nullptr;
            long v = strtol(in + 2, &digits_end, 10);
            char c = (char)(unsigned char)v;
            // Skip up to and including the next ';'; without one, only the digits.
            char* semi = strchr(in + 2, ';');
            char* next = semi ? semi + 1 : digits_end;
            if (c == 0) { *out = 0; return; }  // a zero byte ends the string
            *out++ = c;
            in = next;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}

void ascii_lowercase(char* s) {
    for (; *s; s++) {
        // The explicit range leaves the bytes of multi-byte UTF-8 characters alone, whatever the
        // locale.
        if (*s >= 'A' && *s <= 'Z') *s = (char)(*s - 'A' + 'a');
    }
}
