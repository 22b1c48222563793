// A small backtracking regular-expression engine over UTF-8, NUL-terminated
// strings: re_comp_w compiles a pattern once into a compact node program,
// re_exec_w searches subjects with it.  Every error is returned as a
// negative code and also written as one line "REGEXP ERROR: <message>\n" to
// standard error.  Portable: standard C++ and stdio only.
//
// Syntax: alternatives separated by |; pieces are an atom optionally
// followed by * + or ?; atoms are (group), ., ^, $, [set], [^set], \<letter>
// for a character class (mabcdglpnsuxw; the upper-case letter for its
// complement), \< and \> word anchors, \c for a literal c, and runs of
// ordinary characters (braces included).
//
// Characters are code points: '.', a set (its ranges by code point), a
// class and the character that *, + or ? follows are whole UTF-8
// characters, of one to four bytes.  The classes and the word anchors
// know ASCII only: no character beyond it is a letter, a digit or a word
// character, so the complements (\A, \W, ...) hold them all.  A pattern
// must be well-formed UTF-8, or it does not compile.  A subject need not
// be: each byte of it that begins no well-formed sequence counts as one
// character of its own that only '.', [^...] and the complemented classes
// match.  On ASCII patterns and subjects this is the byte-by-byte engine
// it always was: the same programs, matches and spans.
#pragma once

// One span of the subject: byte offsets from its start, -1 when unset.  A
// span never begins or ends inside a UTF-8 character.
struct MATCH_SPAN {
    int start;  // offset of the first byte
    int end;    // offset just past the last byte
};

// A compiled pattern: one malloc'ed block, a header followed by the program
// and the pattern's own text.  Released by the caller with free().
// Read-only during searches, so several threads may search with one pattern
// at once.
struct REGEXP {
    int nsubexp;            // number of capture groups plus one
    char first_char;        // not 0: every match begins with this byte (a character's first)
    bool anchored;          // every match begins at the start of the subject
    const char* must_have;  // a literal inside program that every match contains, or null
    int must_have_len;      // strlen(must_have)
    int program_size;       // bytes of program, the magic byte included
    const char* source;     // the pattern it was compiled from (inside the block), for messages
    unsigned char program[1];  // RE_MAGIC, then the nodes (the block is larger)
};

enum {
    RE_MAGIC = 0x9C,           // first byte of every program
    RE_PROGRAM_LIMIT = 32767,  // programs of this many bytes or more are refused
    RE_MAX_GROUPS = 127,       // capture groups per pattern (one operand byte)
};

// Result and error codes of re_comp_w and re_exec_w.
enum {
    RE_OK = 0,
    RE_ERR_ARGUMENT = -1,   // null argument, bad magic byte
    RE_ERR_TOO_BIG = -2,    // "regexp too big"
    RE_ERR_NO_SPACE = -3,   // "out of space"
    RE_ERR_PAREN = -4,      // "unterminated ()", "unmatched ()"
    RE_ERR_RANGE = -5,      // "invalid [] range"
    RE_ERR_BRACKET = -6,    // "unmatched []"
    RE_ERR_OPERATOR = -7,   // "?+* follows nothing", "*+ operand could be empty", "nested *?+"
    RE_ERR_BACKSLASH = -8,  // "trailing \"
    RE_ERR_LIMIT = -9,      // a search was given up at a limit: neither a match nor "no match"
    RE_ERR_ENCODING = -10,  // "pattern is not UTF-8"
    RE_ERR_INTERNAL = -99,  // internal errors, too many groups, a damaged program
};

// Limits of one search (re_exec_w), so that no pattern and subject can make
// a search run away or exhaust the stack.
//
// A backtracking matcher can need time exponential in the subject's length:
// (a|aa)*b on a run of a's followed by x tries every way to split the run,
// at every start position.  The engine has no back-references, so whether
// the rest of the program matches from a given node at a given position
// never depends on how the matcher got there; each search therefore keeps a
// memo of the (node, position) pairs that have failed, and every branching
// node (alternatives, closures, group boundaries) is worked out at most once
// per position.  The memo serves every start position of the search: what
// fails from a node at a position fails whichever try got there.  That
// bounds a search by a polynomial in the program's size and the subject's
// length, and changes neither which match is found nor the spans reported.
// The memo takes one bit per program byte and subject byte (positions are
// byte offsets, and a character of several bytes leaves the columns of its
// inner bytes unused), at most RE_MEMO_LIMIT bytes (enough for the largest
// program on subjects of 500 bytes, and for a pattern of a few dozen bytes
// on subjects of hundreds of thousands); small memos live on the stack.
//
// A search whose memo would be larger, or cannot be allocated, runs without
// it on a budget of RE_STEP_BUDGET steps (a step is one node visited by the
// matcher, and each byte a closure counts).  The matcher recurses per
// alternative tried, per group boundary and per repetition of a closure
// that is not a single character; nesting deeper than RE_MAX_DEPTH (about
// 0.7 MB of stack with mingw, 1 MB with sanitizers) is never allowed, memo
// or not.  A search that hits either limit is given up with "REGEXP ERROR:
// search step limit exceeded" or "REGEXP ERROR: search nested too deeply"
// and returns RE_ERR_LIMIT: it cannot tell whether the subject matches, and
// never says that it does not.
enum {
    RE_STEP_BUDGET = 1000000,
    RE_MAX_DEPTH = 4000,
    RE_MEMO_LIMIT = 1 << 21,
};

// Compiles pattern.  On success stores the new program in *out (the caller
// frees it) and returns 0; on failure stores nothing, allocates nothing and
// returns a negative code after writing its message:
//   "Invalid out regexp pointer" (-1), "Invalid expression" (-1),
//   "pattern is not UTF-8" (-10, checked before anything else),
//   "Too many ()" (-99, more than RE_MAX_GROUPS groups), "unterminated ()"
//   (-4), "unmatched ()" (-4), "?+* follows nothing" (-7), "invalid []
//   range" (-5), "unmatched []" (-6), "trailing \" (-8), "*+ operand could
//   be empty" (-7, also for a word anchor under * or +), "nested *?+" (-7),
//   "regexp too big" (-2), "out of space" (-3).
int re_comp_w(REGEXP** out, const char* pattern);
// The same, writing nothing: on failure *message (when message is not null)
// is the message's text, a static string, or null when there is none.
int re_comp_w_quiet(REGEXP** out, const char* pattern, const char** message);

// Searches subject for the first (leftmost) match.  matches may be null;
// otherwise its nmatch entries are all set to -1 and then filled for the
// match found: entry 0 the whole match, entry n group n (its last
// repetition; -1 when the group took no part).  Entries at nmatch and
// beyond are never written.  Returns 1 for a match, 0 for none, and after
// writing its message -1 for a null re or subject ("NULL argument to
// regexec") or a bad magic byte ("corrupted regexp"), -99 for a damaged
// program ("regexp corruption", "corrupted pointers"), RE_ERR_LIMIT (-9)
// for a search given up at a limit (see above).  On every result but 1 the
// nmatch entries are all -1.
int re_exec_w(const REGEXP* re, const char* subject, int nmatch, MATCH_SPAN* matches);

// re_exec_w without the memo: every search runs on RE_STEP_BUDGET alone.
// The same results, except that more searches end with RE_ERR_LIMIT; for
// tests and the fuzz target, which check that the memo changes no answer.
int re_exec_w_budgeted(const REGEXP* re, const char* subject, int nmatch, MATCH_SPAN* matches);
