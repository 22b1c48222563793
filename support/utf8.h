// The program's one string convention: file names, command lines and the
// texts read from the client's files are UTF-8 everywhere inside it.  These
// are the portable pieces of that convention (checks, bounded copies, the
// code pages' interface); the conversions to and from the system's own
// forms are utf8_win.h (Windows tree only) and system_text_to_utf8 below.
// Portable: standard C++ only, no Windows header.
#pragma once
#include <stddef.h>

#include <string>

// True when the n bytes at s are well-formed UTF-8: no stray continuation
// byte, no overlong form, no surrogate (U+D800..U+DFFF), nothing above
// U+10FFFF.  The empty text is well-formed.
bool utf8_valid(const char* s, size_t n);
inline bool utf8_valid(const std::string& s) { return utf8_valid(s.data(), s.size()); }

// The well-formed sequence at s, of at most n bytes: its length (1 to 4)
// with its code point in *cp, or 0 (*cp unchanged) when the bytes there
// begin none: a stray continuation byte, an overlong form, a surrogate, a
// value above U+10FFFF, a sequence cut short by the end or by a byte that
// is no continuation byte.  The one decoder of the program; inline, as the
// pattern engine calls it for every character of a subject.  Reads no byte
// past the first one that is no continuation byte, so a text that ends
// with a NUL may be passed with n = 4 wherever it ends.
inline size_t utf8_decode(const char* s, size_t n, unsigned long* cp) {
    const unsigned char* p = (const unsigned char*)s;
    unsigned c = p[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t len;
    unsigned long value;
    unsigned long min;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        value = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        value = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        value = c & 0x07;
        min = 0x10000;
    } else {
        return 0;  // a continuation byte, or a lead byte of an overlong or too large form
    }
    if (len > n) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *cp = value;
    return len;
}

// True when every one of the n bytes at s is below 0x80.
bool is_ascii(const char* s, size_t n);
inline bool is_ascii(const std::string& s) { return is_ascii(s.data(), s.size()); }

// Appends the UTF-8 form of the code point cp to out.  False, with out
// unchanged, for a surrogate or a value above U+10FFFF.
bool utf8_append(std::string& out, unsigned long cp);

// The UTF-8 form of a text in the system's code page: on Windows the ANSI
// code page, through the system's own table (utf8_win.cpp; a byte the code
// page does not define becomes U+FFFD there); elsewhere the bytes as they
// are, the system's texts being UTF-8 already (utf8_posix.cpp).
std::string system_text_to_utf8(const char* s, size_t n);

// A code page of the system, opened for reading text one character at a
// time (the job file and the client's files in the encoding they declare).
// Only code pages whose characters take one or two bytes and whose bytes
// below 0x80 are ASCII can be opened: every '<', '&' and line end of such
// a text is the ASCII byte, never a byte inside another character.
struct CODE_PAGE {
    unsigned id = 0;              // the system's number (1252, 932, 28605, ...)
    bool double_byte = false;     // some characters take two bytes
    bool lead[256] = {};          // bytes that begin a two-byte character
    unsigned long single[256] = {};  // the character of each one-byte code; CODE_PAGE_NONE where it has none
};
enum : unsigned long { CODE_PAGE_NONE = 0xFFFFFFFFul };

// Opens the code page id into out.  False when the system has no such code
// page or cannot convert from it, or when it is none that can be read as
// said above (a stateful one, one of more than two bytes a character, one
// where ASCII means something else).  On Windows through the system's own
// tables (MultiByteToWideChar with MB_ERR_INVALID_CHARS, GetCPInfo); the
// posix stand-in opens none.
bool code_page_open(unsigned id, CODE_PAGE& out);

// The character of the two-byte code lead, trail of a double-byte code page
// into *cp; false when the two bytes are no character there.
bool code_page_pair(const CODE_PAGE& page, unsigned char lead, unsigned char trail, unsigned long* cp);

// The system's code page, in which a text without a declaration that is
// not UTF-8 is read: the ANSI code page on Windows (1252 in Western
// Europe, 932 in Japan, 65001 where the volunteer chose UTF-8).  The posix
// stand-in answers 28591 (ISO-8859-1), which every byte is a character of.
unsigned system_code_page();

// The length of the longest start of the n bytes at s that is no longer
// than max and does not end inside a UTF-8 sequence: a cut there never
// leaves half a character behind.  Bytes that are no UTF-8 count as one
// character each.
size_t utf8_cut_length(const char* s, size_t n, size_t max);

// strlcpy that never cuts a character in two: copies the longest start of
// src that fits size-1 bytes and ends on a character boundary, and
// terminates dst (nothing written when size is 0).  Returns strlen(src): a
// result >= size means cut, as with strlcpy.
size_t utf8_strlcpy(char* dst, const char* src, size_t size);

// The text for a message: well-formed UTF-8 stays as it is, every byte that
// is not part of a well-formed sequence is written as \xNN.
std::string utf8_printable(const std::string& s);

// The length of the n bytes of UTF-8 at s as the system counts a text, in
// UTF-16 units: one for each character up to U+FFFF, two for one beyond
// (a surrogate pair).  A byte that is no part of a well-formed sequence
// counts as one unit, as the U+FFFD it would become.  The system's limits
// (a command line, a path, one name) are counted in these units, never in
// bytes: a CJK character is one unit and three bytes.
size_t utf16_length(const char* s, size_t n);
inline size_t utf16_length(const std::string& s) { return utf16_length(s.data(), s.size()); }

// The most UTF-8 bytes that a text of units UTF-16 units can take: three
// per unit (a surrogate pair, two units, is four bytes).  A buffer that
// must hold every text the system takes up to a limit needs this many
// bytes and one for its terminator.
inline size_t utf8_bytes_for_units(size_t units) { return 3 * units; }

// The code points of s as "U+0065 U+0301", for a message that must show
// how a name is spelt where two spellings look alike (a letter composed as
// one code point, or as a base letter followed by a combining mark).  A
// byte that is no part of a well-formed sequence is shown as \xNN.
std::string utf8_code_points(const std::string& s);

// Where a and b differ, as code points: the part of each between what they
// share at the start and at the end, taken whole with the base letter a
// combining mark belongs to, so that "caf\u00E9.exe" against
// "cafe\u0301.exe" gives "U+00E9" and "U+0065 U+0301".  Empty for both when
// a equals b.
void utf8_difference(const std::string& a, const std::string& b, std::string& in_a, std::string& in_b);

// The program's arguments in UTF-8, for a main(argc, argv) to call first.
// On Windows the C runtime's argv is in the ANSI code page and has lost
// every character outside it; there argc and argv are replaced by the
// system's UTF-16 command line split as the C runtime splits it
// (CommandLineToArgvW) and converted (an unpaired surrogate becomes
// U+FFFD).  Elsewhere they stay as they are.  The strings live until the
// program ends.
void utf8_arguments(int& argc, char**& argv);
