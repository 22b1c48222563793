// Bounded string copies, command-line splitting and quoting, and the two
// in-place text routines that the XML reader and its callers share.
// Portable: standard C++ only, no Windows header.
#pragma once
#include <stddef.h>

#include <string>

// Copies at most size-1 bytes of src into dst and terminates it (nothing is
// written when size is 0).  Returns strlen(src): a result >= size means cut.
size_t strlcpy(char* dst, const char* src, size_t size);

// Appends src to the terminated string in dst, never letting dst grow past
// size-1 characters.  Returns strlen(initial dst) + strlen(src).
size_t strlcat(char* dst, const char* src, size_t size);

// Splits line in place into arguments (blanks separate; '...' and "..." quote,
// no escape character) and stores pointers to them in argv, followed by a
// null pointer.  argv has room for max_entries pointers (the terminating null
// included), so at most max_entries-1 arguments are stored; words beyond
// that are dropped and the rest of the line is left unsplit.  Returns the
// number of arguments stored.  max_entries < 1 stores nothing and returns 0.
int split_command_line(char* line, char** argv, int max_entries);

// The number of arguments split_command_line would find in line with a
// table large enough for all of them (line itself is not changed).
int command_line_word_count(const char* line);

// Appends arg to cmd as one more word of a Windows command line (after a
// blank when cmd is not empty), written so that the C runtime's parser of
// the started program gives it back unchanged.  A word without blanks, tabs,
// newlines, vertical tabs and double quotes goes as it is; any other word,
// and the empty word, goes between double quotes, with each quote in it
// escaped by a backslash and every run of backslashes before a quote (or
// before the closing quote) doubled.  Backslashes elsewhere stay single:
// the parser takes them literally there, so paths keep their form.
void append_quoted_arg(std::string& cmd, const std::string& arg);

// True for the ASCII whitespace characters of the C isspace test; bytes of
// 128 and above are never whitespace.
bool is_ascii_space(int c);

// Removes leading and trailing whitespace in place.
void trim_whitespace(char* s);

// A character reference that decode_entities could not take.
struct ENTITY_FAULT {
    size_t offset = 0;          // where it begins (its '&') in the text given
    size_t length = 0;          // its length: through its ';', or as far as it looked like one
    bool no_character = false;  // well formed, but its number names no character; else malformed
};

// Decodes &lt; &gt; &quot; &apos; &amp; and the character references
// &#NNN; (decimal) and &#xHHH; (hexadecimal, digits of either case) in one
// left-to-right pass, in place; a reference becomes the UTF-8 form of the
// character it names, and the result is never longer than the input.  Any
// other '&' stays as it is.  Returns true; false when a reference is
// malformed (&#;, &#xZZ;, &#65 without its ';', &#X41;) or names no
// character (&#0;, a surrogate, beyond U+10FFFF): s is then left exactly as
// it was, and *fault (when given) says where.  A reference never ends the
// text early or stands for a guess.
bool decode_entities(char* s, ENTITY_FAULT* fault = nullptr);

// What is wrong with the reference that fault describes in text (the text
// given to decode_entities), quoting it: "&#xD800; names no character",
// "&#xZZ; is not a character reference (&#NNN; or &#xHHH;)".
std::string entity_fault_text(const char* text, const ENTITY_FAULT& fault);

// In-place lower-casing of ASCII letters.
void ascii_lowercase(char* s);

// c with an ASCII capital made small; every other byte as it is.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// True when a and b are the same but for the case of ASCII letters, as
// Windows compares file names within ASCII; bytes beyond ASCII must be the
// same.  The same on every system and in every locale, unlike _stricmp and
// strcasecmp.
bool ascii_equal_ignoring_case(const char* a, const char* b);

// True when s begins with prefix, the case of ASCII letters ignored.
bool ascii_starts_with_ignoring_case(const char* s, const char* prefix);
