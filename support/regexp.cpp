// Regular-expression engine: a two-pass recursive-descent compiler into a
// node program and a backtracking matcher over it.
//
// Node layout: one opcode byte, a two-byte link (a 15-bit distance, high 7
// bits first, 0 for "no next node"; counted backward for LOOP, forward for
// everything else), then the operand.
//
// Choices where the syntax leaves room:
//  - \M \A \D ... (upper-case class letters) match the complement of the
//    lower-case class: IN_CLASS carries CLASS_NEGATED in its operand, and a
//    class number outside the table is reported as damage, never looked up.
//  - Group numbers live in one operand byte, so at most RE_MAX_GROUPS (127)
//    groups are accepted; the next '(' fails with "Too many ()".
//  - Word anchors match no character: * or + on them is refused like any
//    other empty operand ("*+ operand could be empty") instead of becoming a
//    closure the counting step cannot count or a loop that never advances.
//    ? on an anchor is fine.
//  - Searches keep a memo of failed (node, position) pairs, which keeps
//    them polynomial; without it (too large, or no memory) a step budget
//    applies, and a depth limit always does.  A search given up at a limit
//    returns RE_ERR_LIMIT, never "no match" (see regexp.h).
//  - Characters are UTF-8 code points (see "characters" below).  An ASCII
//    pattern compiles to the very program it always did, so ASCII patterns
//    match ASCII names byte for byte as before; sets with members beyond
//    ASCII get nodes of their own (IN_RANGES, NOT_IN_RANGES).
#include "support/regexp.h"
#include "support/log.h"
#include "support/utf8.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

enum {
    OP_STOP = 0,
    OP_AT_START = 1,
    OP_AT_END = 2,
    OP_ANY_CHAR = 3,
    OP_IN_SET = 4,
    OP_NOT_IN_SET = 5,
    OP_ALT = 6,
    OP_LOOP = 7,
    OP_LITERAL = 8,
    OP_EMPTY = 9,
    OP_REPEAT0 = 10,
    OP_REPEAT1 = 11,
    OP_IN_CLASS = 12,
    OP_WORD_START = 13,
    OP_WORD_END = 14,
    OP_IN_RANGES = 15,      // a set with members beyond ASCII (layout below)
    OP_NOT_IN_RANGES = 16,  // its complement
    OP_GROUP_OPEN = 20,   // 20: number in the operand byte; 21..29: groups 1..9
    OP_GROUP_CLOSE = 30,  // 30: number in the operand byte; 31..39: groups 1..9
};

// Class letters; the class number is the letter's index.  An upper-case
// letter selects the complement, marked by CLASS_NEGATED in the operand.
const char CLASS_LETTERS[] = "mabcdglpnsuxw";
enum { CLASS_COUNT = 13, CLASS_NEGATED = 0x80 };

// Parser flags of a sub-expression.
enum {
    F_WORST = 0,
    F_HASWIDTH = 1,  // cannot match the empty string
    F_SIMPLE = 2,    // a single-character atom: closures count it directly
    F_SPSTART = 4,   // its first piece is a * closure
};

const char META[] = "^$.[()|?+*\\";

inline bool is_mult(char c) { return c == '*' || c == '+' || c == '?'; }

void re_error(const char* message) { log_printf("REGEXP ERROR: %s\n", message); }

// Tests of the C library in its default locale, written out so that bytes
// of 128 and above belong to no class on every C runtime.
bool in_class(int number, unsigned char c) {
    if (c >= 128) return false;
    switch (number) {
    case 0: return isalnum(c) != 0;
    case 1: return isalpha(c) != 0;
    case 2: return c == ' ' || c == '\t';
    case 3: return iscntrl(c) != 0;
    case 4: return isdigit(c) != 0;
    case 5: return isgraph(c) != 0;
    case 6: return islower(c) != 0;
    case 7: return isprint(c) != 0;
    case 8: return ispunct(c) != 0;
    case 9: return isspace(c) != 0;
    case 10: return isupper(c) != 0;
    case 11: return isxdigit(c) != 0;
    case 12: return isalnum(c) != 0 || c == '_';
    }
    return false;
}

inline bool is_word_char(unsigned char c) { return c != 0 && in_class(12, c); }

// Operand byte of IN_CLASS: true when valid, with c's membership in *member.
// A class number outside the table is damage, never an index.
bool class_member(unsigned char operand, unsigned char c, bool* member) {
    int number = operand & ~CLASS_NEGATED;
    if (number >= CLASS_COUNT) return false;
    bool in = in_class(number, c);
    *member = (operand & CLASS_NEGATED) ? !in : in;
    return true;
}

// ------------------------------------------------------------- characters
//
// Patterns and subjects are UTF-8, and every character (code point) is one
// unit to the matcher: '.', a set, a class and a closure take a whole
// character, however many bytes it has.  Offsets (spans, memo columns)
// stay byte offsets, and the matcher only ever stands at the start of a
// unit.
//
// A subject that is not well-formed UTF-8 is still searched: each byte that
// does not begin a well-formed sequence (a stray continuation byte, an
// overlong form, a surrogate, a value above U+10FFFF, a sequence cut short)
// is a unit of its own, with the value BYTE_UNIT + the byte.  That value is
// no code point, so such a byte is matched by '.', by a complemented set or
// class and by nothing else.  Only a pattern must be well-formed: one that
// is not does not compile ("pattern is not UTF-8").

const unsigned long BYTE_UNIT = 0x110000;

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The unit at s, whose bytes end with a NUL somewhere: its length in bytes
// (1 to 4) and in *value its code point, or BYTE_UNIT + the byte for a byte
// that begins no well-formed sequence.  Never reads past the NUL: a
// continuation byte is never 0, so a sequence cut short by it is seen as
// such at the NUL.
inline int unit_at(const unsigned char* s, unsigned long* value) {
    size_t len = utf8_decode((const char*)s, 4, value);
    if (len == 0) {
        *value = BYTE_UNIT + s[0];
        return 1;
    }
    return (int)len;
}

// The length of the unit at s (see unit_at).
inline int unit_length(const char* s) {
    if ((unsigned char)*s < 0x80) return 1;
    unsigned long ignored;
    return unit_at((const unsigned char*)s, &ignored);
}

// The start of the unit that ends at q, where q and floor (floor < q) are
// starts of units of the same subject.  A byte below 0x80 or from 0xC0 on
// always starts a unit: no well-formed sequence holds one past its first
// byte, and an ill-formed byte is a unit of one.  So the unit ending at q
// is the sequence from the nearest such byte before q when that sequence
// is well-formed and ends exactly at q, and else the single byte q - 1.
inline const char* unit_before(const char* floor, const char* q) {
    const char* p = q - 1;
    if ((unsigned char)*p < 0x80) return p;
    while (p > floor && p > q - 4 && is_continuation((unsigned char)*p)) p--;
    if (!is_continuation((unsigned char)*p) && unit_length(p) == q - p) return p;
    return q - 1;
}

// The first byte of pattern that is no part of a well-formed UTF-8
// sequence, or null when the pattern is well-formed.
const char* first_ill_formed(const char* pattern) {
    for (const char* s = pattern; *s;) {
        unsigned long value;
        int len = unit_at((const unsigned char*)s, &value);
        if (value >= BYTE_UNIT) return s;
        s += len;
    }
    return nullptr;
}

inline int op(const unsigned char* p) { return p[0]; }
inline const unsigned char* operand(const unsigned char* p) { return p + 3; }

// Next node of p, or null when its link is 0.
const unsigned char* next_node(const unsigned char* p) {
    int offset = ((p[1] & 0x7f) << 8) | p[2];
    if (offset == 0) return nullptr;
    return op(p) == OP_LOOP ? p - offset : p + offset;
}

// ---------------------------------------------------------------- compiler

// Parse state.  In the sizing pass code is null and only size grows; in the
// emitting pass code points at the allocated program and size is its end.
struct COMPILER {
    const char* parse;    // next pattern character
    int npar;             // next group number
    unsigned char* code;  // the program, or null while sizing
    size_t size;          // bytes of program so far (magic byte included)
    int error;            // first error code, 0 while none
    const char* message;  // the first error's text (static), null while none
};

// Returns -1 as the "no node" marker of the parser (node positions are
// offsets into the program, so the sizing pass has positions too).
typedef long NODE;
const NODE NO_NODE = -1;

NODE fail(COMPILER* c, const char* message, int code) {
    if (c->error == 0) {
        c->message = message;
        c->error = code;
    }
    return NO_NODE;
}

void emit_byte(COMPILER* c, unsigned char b) {
    if (c->code) c->code[c->size] = b;
    c->size++;
}

NODE emit_node(COMPILER* c, int opcode) {
    NODE at = (NODE)c->size;
    emit_byte(c, (unsigned char)opcode);
    emit_byte(c, 0);
    emit_byte(c, 0);
    return at;
}

// Inserts a node with opcode before the node at opnd, moving the operand
// (everything emitted since opnd) three bytes on.
void insert_node(COMPILER* c, int opcode, NODE opnd) {
    if (c->code) {
        memmove(c->code + opnd + 3, c->code + opnd, c->size - (size_t)opnd);
        c->code[opnd] = (unsigned char)opcode;
        c->code[opnd + 1] = 0;
        c->code[opnd + 2] = 0;
    }
    c->size += 3;
}

// Links the last node of the chain starting at p to val.
void set_tail(COMPILER* c, NODE p, NODE val) {
    if (!c->code || p == NO_NODE || val == NO_NODE) return;
    unsigned char* scan = c->code + p;
    for (;;) {
        const unsigned char* temp = next_node(scan);
        if (!temp) break;
        scan = const_cast<unsigned char*>(temp);
    }
    unsigned char* target = c->code + val;
    long offset = op(scan) == OP_LOOP ? scan - target : target - scan;
    scan[1] = (unsigned char)((offset >> 8) & 0x7f);
    scan[2] = (unsigned char)(offset & 0xff);
}

// set_tail on the operand chain of p when p is an ALT node.
void set_operand_tail(COMPILER* c, NODE p, NODE val) {
    if (!c->code || p == NO_NODE || op(c->code + p) != OP_ALT) return;
    set_tail(c, p + 3, val);
}

// Bracket sets.  A set whose members are all ASCII is an IN_SET (or
// NOT_IN_SET) node with its members as a NUL-terminated list of bytes, a
// range spelled out member by member.  A set with a member beyond ASCII is
// an IN_RANGES (NOT_IN_RANGES) node: the ASCII members as that same list,
// then a two-byte count (high byte first) and that many ranges of code
// points beyond ASCII, each two three-byte values (first, last; high byte
// first), adjacent and overlapping ranges merged in pattern order.
//
// The members are walked three times over the same text (to count, to
// emit the ASCII list, to emit the ranges), each walk seeing the same items.
enum { WALK_COUNT, WALK_ASCII, WALK_RANGES };
enum { RANGE_BYTES = 6 };

struct SET_WALK {
    COMPILER* c;
    int what;               // WALK_ kind
    size_t ascii;           // ASCII member bytes so far (duplicates included)
    size_t ranges;          // ranges beyond ASCII so far (merged)
    unsigned long lo, hi;   // the range beyond ASCII not yet counted or emitted
    bool pending;           // lo..hi holds one
};

void emit_value(COMPILER* c, unsigned long v) {
    emit_byte(c, (unsigned char)((v >> 16) & 0xff));
    emit_byte(c, (unsigned char)((v >> 8) & 0xff));
    emit_byte(c, (unsigned char)(v & 0xff));
}

void flush_range(SET_WALK* w) {
    if (!w->pending) return;
    w->ranges++;
    if (w->what == WALK_RANGES) {
        emit_value(w->c, w->lo);
        emit_value(w->c, w->hi);
    }
    w->pending = false;
}

// One item of the set: the code points lo..hi (none when lo > hi).
void set_item(SET_WALK* w, unsigned long lo, unsigned long hi) {
    for (unsigned long ch = lo; ch <= hi && ch < 0x80; ch++) {
        w->ascii++;
        if (w->what == WALK_ASCII) emit_byte(w->c, (unsigned char)ch);
    }
    if (hi < 0x80 || lo > hi) return;
    if (lo < 0x80) lo = 0x80;
    if (w->pending && lo >= w->lo && lo <= w->hi + 1) {
        if (hi > w->hi) w->hi = hi;
        return;
    }
    flush_range(w);
    w->lo = lo;
    w->hi = hi;
    w->pending = true;
}

// Walks the members from p (just past '[' or "[^") to the closing ']'.
// Returns the position of that ']', or null after fail() ("invalid []
// range", "unmatched []").  A ']' or '-' first is a member, so is a '-'
// last; x-y is a range from the character before the '-' (already an item
// itself) to y, by code point.
const char* walk_set(SET_WALK* w, const char* p) {
    unsigned long prev = 0, cp;
    if (*p == ']' || *p == '-') {
        prev = (unsigned char)*p++;
        set_item(w, prev, prev);
    }
    while (*p != '\0' && *p != ']') {
        if (*p == '-' && p[1] != ']' && p[1] != '\0') {
            p++;
            p += unit_at((const unsigned char*)p, &cp);
            if (prev > cp) {
                fail(w->c, "invalid [] range", RE_ERR_RANGE);
                return nullptr;
            }
            set_item(w, prev + 1, cp);
        } else {
            p += unit_at((const unsigned char*)p, &cp);
            set_item(w, cp, cp);
        }
        prev = cp;
    }
    flush_range(w);
    if (*p != ']') {
        fail(w->c, "unmatched []", RE_ERR_BRACKET);
        return nullptr;
    }
    return p;
}

NODE parse_alternatives(COMPILER* c, bool paren, int* flagp);

NODE parse_atom(COMPILER* c, int* flagp) {
    NODE ret = NO_NODE;
    int flags = 0;
    *flagp = F_WORST;
    char ch = *c->parse++;
    switch (ch) {
    case '^':
        ret = emit_node(c, OP_AT_START);
        break;
    case '$':
        ret = emit_node(c, OP_AT_END);
        break;
    case '.':
        ret = emit_node(c, OP_ANY_CHAR);
        *flagp |= F_HASWIDTH | F_SIMPLE;
        break;
    case '[': {
        bool negated = *c->parse == '^';
        if (negated) c->parse++;
        // Counted first: the node's kind and layout depend on whether a
        // member lies beyond ASCII.
        SET_WALK count{c, WALK_COUNT, 0, 0, 0, 0, false};
        const char* end = walk_set(&count, c->parse);
        if (!end) return NO_NODE;
        if (count.ranges == 0) {
            ret = emit_node(c, negated ? OP_NOT_IN_SET : OP_IN_SET);
            SET_WALK ascii{c, WALK_ASCII, 0, 0, 0, 0, false};
            walk_set(&ascii, c->parse);
            emit_byte(c, 0);
        } else {
            ret = emit_node(c, negated ? OP_NOT_IN_RANGES : OP_IN_RANGES);
            SET_WALK ascii{c, WALK_ASCII, 0, 0, 0, 0, false};
            walk_set(&ascii, c->parse);
            emit_byte(c, 0);
            emit_byte(c, (unsigned char)((count.ranges >> 8) & 0xff));
            emit_byte(c, (unsigned char)(count.ranges & 0xff));
            SET_WALK ranges{c, WALK_RANGES, 0, 0, 0, 0, false};
            walk_set(&ranges, c->parse);
        }
        c->parse = end + 1;
        *flagp |= F_HASWIDTH | F_SIMPLE;
        break;
    }
    case '(':
        ret = parse_alternatives(c, true, &flags);
        if (ret == NO_NODE) return NO_NODE;
        *flagp |= flags & (F_HASWIDTH | F_SPSTART);
        break;
    case '\0':
    case '|':
    case ')':
        return fail(c, "internal error: \\0|) unexpected", RE_ERR_INTERNAL);
    case '?':
    case '+':
    case '*':
        return fail(c, "?+* follows nothing", RE_ERR_OPERATOR);
    case '\\': {
        char e = *c->parse;
        if (e == '\0') return fail(c, "trailing \\", RE_ERR_BACKSLASH);
        c->parse++;
        bool ascii_letter = (unsigned char)e < 0x80 && isalpha((unsigned char)e);
        const char* letter = ascii_letter ? strchr(CLASS_LETTERS, tolower((unsigned char)e)) : nullptr;
        if (letter) {
            ret = emit_node(c, OP_IN_CLASS);
            int number = (int)(letter - CLASS_LETTERS);
            if (isupper((unsigned char)e)) number |= CLASS_NEGATED;
            emit_byte(c, (unsigned char)number);
            *flagp |= F_HASWIDTH | F_SIMPLE;
        } else if (e == '<' || e == '>') {
            // A word anchor matches no character: it is not given has-width,
            // so that * and + on it are refused as "operand could be empty"
            // instead of compiling to a closure the matcher cannot count
            // (or to a loop without progress).
            ret = emit_node(c, e == '<' ? OP_WORD_START : OP_WORD_END);
        } else {
            // Any other character, all its bytes, stands for itself.
            ret = emit_node(c, OP_LITERAL);
            emit_byte(c, (unsigned char)e);
            for (int n = unit_length(c->parse - 1); n > 1; n--) emit_byte(c, (unsigned char)*c->parse++);
            emit_byte(c, 0);
            *flagp |= F_HASWIDTH | F_SIMPLE;
        }
        break;
    }
    default: {
        c->parse--;
        size_t len = strcspn(c->parse, META);
        if (len == 0) return fail(c, "internal error: strcspn 0", RE_ERR_INTERNAL);
        char ender = c->parse[len];
        // The operator takes the last character only, with all its bytes
        // (the pattern is well-formed, so they follow its first byte).
        size_t last = len - 1;
        while (last > 0 && is_continuation((unsigned char)c->parse[last])) last--;
        if (last > 0 && is_mult(ender)) len = last;
        *flagp |= F_HASWIDTH;
        if ((size_t)unit_length(c->parse) == len) *flagp |= F_SIMPLE;
        ret = emit_node(c, OP_LITERAL);
        for (; len > 0; len--) emit_byte(c, (unsigned char)*c->parse++);
        emit_byte(c, 0);
        break;
    }
    }
    return ret;
}

NODE parse_piece(COMPILER* c, int* flagp) {
    int flags;
    NODE ret = parse_atom(c, &flags);
    if (ret == NO_NODE) return NO_NODE;
    char oper = *c->parse;
    if (!is_mult(oper)) {
        *flagp = flags;
        return ret;
    }
    if (!(flags & F_HASWIDTH) && oper != '?') return fail(c, "*+ operand could be empty", RE_ERR_OPERATOR);
    *flagp = oper == '+' ? (F_WORST | F_HASWIDTH) : oper == '*' ? (F_WORST | F_SPSTART) : F_WORST;

    if (oper == '*' && (flags & F_SIMPLE)) {
        insert_node(c, OP_REPEAT0, ret);
    } else if (oper == '*') {
        // ALT(x LOOP-to-ALT) ALT(EMPTY)
        insert_node(c, OP_ALT, ret);
        set_operand_tail(c, ret, emit_node(c, OP_LOOP));
        set_operand_tail(c, ret, ret);
        set_tail(c, ret, emit_node(c, OP_ALT));
        set_tail(c, ret, emit_node(c, OP_EMPTY));
    } else if (oper == '+' && (flags & F_SIMPLE)) {
        insert_node(c, OP_REPEAT1, ret);
    } else if (oper == '+') {
        // x ALT(LOOP-to-x) ALT(EMPTY)
        NODE next = emit_node(c, OP_ALT);
        set_tail(c, ret, next);
        set_tail(c, emit_node(c, OP_LOOP), ret);
        set_tail(c, next, emit_node(c, OP_ALT));
        set_tail(c, ret, emit_node(c, OP_EMPTY));
    } else {
        // ALT(x) ALT(EMPTY), both continuing after
        insert_node(c, OP_ALT, ret);
        set_tail(c, ret, emit_node(c, OP_ALT));
        NODE next = emit_node(c, OP_EMPTY);
        set_tail(c, ret, next);
        set_operand_tail(c, ret, next);
    }
    c->parse++;
    if (is_mult(*c->parse)) return fail(c, "nested *?+", RE_ERR_OPERATOR);
    return ret;
}

// One alternative: an ALT node and its chain of pieces (EMPTY when none).
NODE parse_branch(COMPILER* c, int* flagp) {
    *flagp = F_WORST;
    NODE ret = emit_node(c, OP_ALT);
    NODE chain = NO_NODE;
    while (*c->parse != '\0' && *c->parse != '|' && *c->parse != ')') {
        int flags;
        NODE latest = parse_piece(c, &flags);
        if (latest == NO_NODE) return NO_NODE;
        *flagp |= flags & F_HASWIDTH;
        if (chain == NO_NODE)
            *flagp |= flags & F_SPSTART;
        else
            set_tail(c, chain, latest);
        chain = latest;
    }
    if (chain == NO_NODE) emit_node(c, OP_EMPTY);
    return ret;
}

// Alternatives up to the end of the pattern or, for a group, its ')'.
NODE parse_alternatives(COMPILER* c, bool paren, int* flagp) {
    NODE ret = NO_NODE;
    int parno = 0;
    int flags;
    *flagp = F_HASWIDTH;
    if (paren) {
        // Group numbers live in one operand byte; refusing more groups at
        // the '(' also bounds the parser's recursion.
        if (c->npar > RE_MAX_GROUPS) return fail(c, "Too many ()", RE_ERR_INTERNAL);
        parno = c->npar++;
        if (parno <= 9) {
            ret = emit_node(c, OP_GROUP_OPEN + parno);
        } else {
            ret = emit_node(c, OP_GROUP_OPEN);
            emit_byte(c, (unsigned char)parno);
        }
    }
    NODE br = parse_branch(c, &flags);
    if (br == NO_NODE) return NO_NODE;
    if (ret != NO_NODE)
        set_tail(c, ret, br);
    else
        ret = br;
    if (!(flags & F_HASWIDTH)) *flagp &= ~F_HASWIDTH;
    *flagp |= flags & F_SPSTART;
    while (*c->parse == '|') {
        c->parse++;
        br = parse_branch(c, &flags);
        if (br == NO_NODE) return NO_NODE;
        set_tail(c, ret, br);
        if (!(flags & F_HASWIDTH)) *flagp &= ~F_HASWIDTH;
        *flagp |= flags & F_SPSTART;
    }

    NODE ender;
    if (!paren) {
        ender = emit_node(c, OP_STOP);
    } else if (parno <= 9) {
        ender = emit_node(c, OP_GROUP_CLOSE + parno);
    } else {
        ender = emit_node(c, OP_GROUP_CLOSE);
        emit_byte(c, (unsigned char)parno);
    }
    set_tail(c, ret, ender);
    if (c->code) {
        for (const unsigned char* b = c->code + ret; b; b = next_node(b))
            set_operand_tail(c, (NODE)(b - c->code), ender);
    }

    if (paren) {
        if (*c->parse != ')') return fail(c, "unterminated ()", RE_ERR_PAREN);
        c->parse++;
    } else if (*c->parse != '\0') {
        if (*c->parse == ')') return fail(c, "unmatched ()", RE_ERR_PAREN);
        return fail(c, "internal error: junk on end", RE_ERR_INTERNAL);
    }
    return ret;
}

// ----------------------------------------------------------------- matcher

enum { MATCH_DAMAGED = -99 };
enum { LIMIT_NONE = 0, LIMIT_STEPS = 1, LIMIT_DEPTH = 2 };

// Memos of up to this many bytes live on re_exec_w's stack: a program of 64
// bytes on a name of 255 characters needs 2 KB.
enum { MEMO_ON_STACK = 2048 };

struct MATCHER {
    const char* bol;                // the subject's first character
    MATCH_SPAN* matches;            // caller's array or null
    int nmatch;                     // entries in matches
    const char* stop_at;            // input position where STOP was reached
    bool budgeted;                  // no memo: steps_left bounds the search
    long steps_left;                // budget of the whole search when budgeted
    int depth;                      // current recursion depth
    int limit;                      // LIMIT_ kind once a limit was hit
    const unsigned char* program;   // the program, for node offsets
    size_t program_size;            // its bytes: rows of the memo
    size_t positions;               // subject length + 1: columns of the memo
    unsigned char* failed;          // memo bits of failed (node, position) pairs, or null
};

// Bit of (node, input) in the memo; false when there is no memo or the
// pair lies outside it (a damaged link can lead anywhere).
bool memo_bit(const MATCHER* m, const unsigned char* node, const char* input, size_t* bit) {
    if (!m->failed || node < m->program || input < m->bol) return false;
    size_t row = (size_t)(node - m->program), column = (size_t)(input - m->bol);
    if (row >= m->program_size || column >= m->positions) return false;
    *bit = row * m->positions + column;
    return true;
}

// Whether the rest of the program is known not to match from node at input.
bool known_failed(const MATCHER* m, const unsigned char* node, const char* input) {
    size_t bit;
    return memo_bit(m, node, input, &bit) && (m->failed[bit >> 3] >> (bit & 7) & 1);
}

// Records that the rest of the program does not match from node at input.
// Never after a limit was hit: a try cut short proves nothing.
void mark_failed(MATCHER* m, const unsigned char* node, const char* input) {
    size_t bit;
    if (m->limit == LIMIT_NONE && memo_bit(m, node, input, &bit))
        m->failed[bit >> 3] |= (unsigned char)(1u << (bit & 7));
}

// Whether the code point cp (beyond ASCII, or a BYTE_UNIT value) is in the
// ranges of an IN_RANGES or NOT_IN_RANGES node, which follow the NUL at
// list_end of its ASCII list: 1 or 0, -1 when they would run past the
// program (a damaged count).
int in_ranges(const MATCHER* m, const unsigned char* list_end, unsigned long cp) {
    const unsigned char* end = m->program + m->program_size;
    const unsigned char* r = list_end + 1;
    if ((size_t)(end - r) < 2) return -1;
    size_t n = (size_t)r[0] << 8 | r[1];
    r += 2;
    if (n > (size_t)(end - r) / RANGE_BYTES) return -1;
    for (; n > 0; n--, r += RANGE_BYTES) {
        unsigned long lo = (unsigned long)r[0] << 16 | (unsigned long)r[1] << 8 | r[2];
        unsigned long hi = (unsigned long)r[3] << 16 | (unsigned long)r[4] << 8 | r[5];
        if (lo <= cp && cp <= hi) return 1;
    }
    return 0;
}

// match_one for IN_RANGES and NOT_IN_RANGES, kept out of line so that the
// common nodes stay a small switch.
int match_ranges(const MATCHER* m, const unsigned char* p, const char* input) {
    // A damaged list without its NUL inside the program is damage, never a
    // read past it.
    const char* list = (const char*)operand(p);
    const char* program_end = (const char*)m->program + m->program_size;
    if (list >= program_end) return -1;
    const char* nul = (const char*)memchr(list, 0, (size_t)(program_end - list));
    if (!nul) return -1;
    size_t list_len = (size_t)(nul - list);
    unsigned long cp;
    int len = unit_at((const unsigned char*)input, &cp);
    int in;
    if (cp < 0x80) {
        in = memchr(list, (int)cp, list_len) != nullptr;
    } else {
        in = in_ranges(m, (const unsigned char*)list + list_len, cp);
        if (in < 0) return -1;
    }
    if (op(p) == OP_NOT_IN_RANGES) in = !in;
    return in ? len : 0;
}

// match_one for a unit that begins with a byte from 0x80 on: a character
// beyond ASCII, or an ill-formed byte.  Out of line, so that the ASCII
// path of match_one stays small enough to be inlined into the loops.
int match_wide(const MATCHER* m, const unsigned char* p, const char* input) {
    switch (op(p)) {
    case OP_ANY_CHAR:
    case OP_NOT_IN_SET:
        return unit_length(input);
    case OP_LITERAL: {
        const char* lit = (const char*)operand(p);
        size_t len = strlen(lit);
        return len > 0 && strncmp(lit, input, len) == 0 ? (int)len : 0;
    }
    case OP_IN_CLASS: {
        bool member;
        if (!class_member(*operand(p), (unsigned char)*input, &member)) return -1;
        return member ? unit_length(input) : 0;
    }
    case OP_IN_RANGES:
    case OP_NOT_IN_RANGES:
        return match_ranges(m, p, input);
    }
    return 0;  // IN_SET: ASCII members only
}

// Whether the single-character node p matches the unit at input (not the
// end of the subject): the unit's length in bytes when it does, 0 when it
// does not, -1 for a damaged operand.  Sets of ASCII members and classes
// hold no unit beyond ASCII; their complements hold every one.  A LITERAL
// here is one character (a closure's operand); the chain's LITERAL nodes
// are matched in match_from.
inline int match_one(const MATCHER* m, const unsigned char* p, const char* input) {
    unsigned char ch = (unsigned char)*input;
    if (ch >= 0x80) return match_wide(m, p, input);
    switch (op(p)) {
    case OP_ANY_CHAR:
        return 1;
    case OP_LITERAL:
        return *operand(p) == ch ? 1 : 0;
    case OP_IN_SET:
        return strchr((const char*)operand(p), ch) != nullptr ? 1 : 0;
    case OP_NOT_IN_SET:
        return strchr((const char*)operand(p), ch) == nullptr ? 1 : 0;
    case OP_IN_CLASS: {
        bool member;
        if (!class_member(*operand(p), ch, &member)) return -1;
        return member ? 1 : 0;
    }
    case OP_IN_RANGES:
    case OP_NOT_IN_RANGES:
        return match_ranges(m, p, input);
    }
    return 0;
}

// Counts the bytes of the longest run of units from input that the
// operand of the closure node matches one by one.  With a memo the count
// stops early, with *stopped set, at the first unit start past input where
// this closure is known to fail: all the run beyond it was tried from
// there.  -1 for a damaged operand.
long count_repeat(const MATCHER* m, const unsigned char* closure, const char* input, bool* stopped) {
    const unsigned char* p = operand(closure);
    *stopped = false;
    switch (op(p)) {
    case OP_ANY_CHAR:
    case OP_LITERAL:
    case OP_IN_SET:
    case OP_NOT_IN_SET:
    case OP_IN_CLASS:
    case OP_IN_RANGES:
    case OP_NOT_IN_RANGES:
        break;
    default:
        re_error("internal error: bad call of regrepeat");
        return 0;
    }
    const char* scan = input;
    while (*scan != '\0') {
        int n = match_one(m, p, scan);
        if (n < 0) return -1;
        if (n == 0) break;
        scan += n;
        if (known_failed(m, closure, scan)) {
            *stopped = true;
            break;
        }
    }
    return (long)(scan - input);
}

void record(MATCHER* m, int n, const char* input, bool start) {
    if (!m->matches || n >= m->nmatch) return;
    int off = (int)(input - m->bol);
    if (start) {
        if (m->matches[n].start == -1) m->matches[n].start = off;
    } else {
        if (m->matches[n].end == -1) m->matches[n].end = off;
    }
}

int match_from(MATCHER* m, const unsigned char* scan, const char* input);

// One level of recursion, counted against RE_MAX_DEPTH.
int match_nested(MATCHER* m, const unsigned char* scan, const char* input) {
    if (m->depth >= RE_MAX_DEPTH) {
        m->limit = LIMIT_DEPTH;
        return 0;
    }
    m->depth++;
    int r = match_from(m, scan, input);
    m->depth--;
    return r;
}

// Walks the chain from scan with the input at input: 1 when STOP is
// reached (m->stop_at set), 0 when the chain does not match, MATCH_DAMAGED
// for a damaged program.  Once a limit is hit every call returns 0 and the
// callers unwind at once.
//
// Success anywhere ends the whole search, so a branching node that returns
// 0 (with no limit hit) has failed for good at that position: it goes into
// the memo, and a later visit returns at once.  Only the branching nodes
// are recorded; the straight runs of nodes between them are cheap to walk
// again.  Results never depend on the memo, only the work does.
int match_from(MATCHER* m, const unsigned char* scan, const char* input) {
    while (scan) {
        if (m->limit != LIMIT_NONE) return 0;
        if (m->budgeted && --m->steps_left < 0) {
            m->limit = LIMIT_STEPS;
            return 0;
        }
        const unsigned char* next = next_node(scan);
        int code = op(scan);
        unsigned char ch = (unsigned char)*input;
        switch (code) {
        case OP_STOP:
            m->stop_at = input;
            return 1;
        case OP_AT_START:
            if (input != m->bol) return 0;
            break;
        case OP_AT_END:
            if (ch != '\0') return 0;
            break;
        case OP_EMPTY:
        case OP_LOOP:
            break;
        case OP_ANY_CHAR:
        case OP_IN_SET:
        case OP_NOT_IN_SET:
        case OP_IN_CLASS:
        case OP_IN_RANGES:
        case OP_NOT_IN_RANGES: {
            if (ch == '\0') return 0;
            int n = match_one(m, scan, input);
            if (n < 0) {
                re_error("regexp corruption");
                return MATCH_DAMAGED;
            }
            if (n == 0) return 0;
            input += n;
            break;
        }
        case OP_LITERAL: {
            const char* lit = (const char*)operand(scan);
            if (*lit != (char)ch) return 0;  // quick test of the first character
            size_t len = strlen(lit);
            if (len > 1 && strncmp(lit, input, len) != 0) return 0;
            input += len;
            break;
        }
        case OP_WORD_START:
            if (!is_word_char(ch)) return 0;
            if (input != m->bol && is_word_char((unsigned char)input[-1])) return 0;
            break;
        case OP_WORD_END:
            if (is_word_char(ch)) return 0;
            break;
        case OP_ALT:
            if (!next || op(next) != OP_ALT) {
                next = operand(scan);  // a single alternative: no choice
            } else {
                if (known_failed(m, scan, input)) return 0;
                const unsigned char* first = scan;
                do {
                    int r = match_nested(m, operand(scan), input);
                    if (r != 0) return r;
                    if (m->limit != LIMIT_NONE) return 0;
                    scan = next_node(scan);
                } while (scan && op(scan) == OP_ALT);
                mark_failed(m, first, input);
                return 0;
            }
            break;
        case OP_REPEAT0:
        case OP_REPEAT1: {
            // Count the run, then back off one at a time; the next literal's
            // first character rules out hopeless counts before recursing.
            if (known_failed(m, scan, input)) return 0;
            char nextch = (next && op(next) == OP_LITERAL) ? (char)*operand(next) : '\0';
            long min = code == OP_REPEAT0 ? 0 : 1;
            bool stopped;
            long no = count_repeat(m, scan, input, &stopped);
            if (no < 0) {
                re_error("regexp corruption");
                return MATCH_DAMAGED;
            }
            if (m->budgeted) m->steps_left -= no;
            // Back off one unit at a time, from the end of the run to its
            // first unit (REPEAT1) or its start (REPEAT0).  Stopped at the
            // run's end, where this closure failed before: it tried every
            // continuation from min units past there to the end of the
            // run, which leaves the positions before that.
            const char* run_end = input + no;
            if (no > 0 || min == 0) {
                const char* lowest = min == 0 ? input : input + unit_length(input);
                const char* at = stopped && min == 0 ? unit_before(input, run_end) : run_end;
                for (;;) {
                    if (nextch == '\0' || *at == nextch) {
                        int r = match_nested(m, next, at);
                        if (r != 0) return r;
                        if (m->limit != LIMIT_NONE) return 0;
                    }
                    if (at <= lowest) break;
                    at = unit_before(input, at);
                }
            }
            // Every continuation from here to the end of the run has failed,
            // so the closure fails at each unit start of the run up to there
            // (short of the end it stopped at): later visits inside the run
            // return at once.
            for (const char* at = input; at < run_end; at += unit_length(at)) mark_failed(m, scan, at);
            if (!stopped) mark_failed(m, scan, run_end);
            return 0;
        }
        default:
            if ((code > OP_GROUP_OPEN && code <= OP_GROUP_OPEN + 9) || code == OP_GROUP_OPEN ||
                (code > OP_GROUP_CLOSE && code <= OP_GROUP_CLOSE + 9) || code == OP_GROUP_CLOSE) {
                if (known_failed(m, scan, input)) return 0;
                bool open = code < OP_GROUP_CLOSE;
                int base = open ? OP_GROUP_OPEN : OP_GROUP_CLOSE;
                int n = code == base ? *operand(scan) : code - base;
                int r = match_nested(m, next, input);
                if (r == 1) record(m, n, input, open);
                if (r == 0) mark_failed(m, scan, input);
                return r;
            }
            re_error("regexp corruption");
            return MATCH_DAMAGED;
        }
        scan = next;
    }
    // Only STOP ends a chain; a link of 0 anywhere else is damage.
    re_error("corrupted pointers");
    return MATCH_DAMAGED;
}

// One try at position at: 1, 0 or MATCH_DAMAGED.
int try_at(MATCHER* m, const REGEXP* re, const char* at, int nreset) {
    for (int i = 0; i < nreset; i++) m->matches[i].start = m->matches[i].end = -1;
    m->depth = 0;
    int r = match_from(m, re->program + 1, at);
    if (r == 1 && m->matches && m->nmatch >= 1) {
        m->matches[0].start = (int)(at - m->bol);
        m->matches[0].end = (int)(m->stop_at - m->bol);
    }
    return r;
}

// The search of re_exec_w; use_memo false runs it on the step budget alone.
int search(const REGEXP* re, const char* subject, int nmatch, MATCH_SPAN* matches, bool use_memo) {
    if (!re || !subject) {
        re_error("NULL argument to regexec");
        return RE_ERR_ARGUMENT;
    }
    if (re->program[0] != RE_MAGIC) {
        re_error("corrupted regexp");
        return RE_ERR_ARGUMENT;
    }
    if (nmatch < 0 || !matches) nmatch = 0;
    for (int i = 0; i < nmatch; i++) matches[i].start = matches[i].end = -1;
    // Entries at nsubexp and beyond are never touched by a try.
    int nreset = nmatch < re->nsubexp ? nmatch : re->nsubexp;

    if (re->must_have && strstr(subject, re->must_have) == nullptr) return 0;

    MATCHER m;
    memset(&m, 0, sizeof m);
    m.bol = subject;
    m.matches = nmatch > 0 ? matches : nullptr;
    m.nmatch = nmatch;
    m.program = re->program;
    m.program_size = re->program_size > 0 ? (size_t)re->program_size : 0;
    m.positions = strlen(subject) + 1;

    // One memo per search, cleared: what failed depends on the subject.  A
    // memo too large for RE_MEMO_LIMIT, or one that cannot be allocated,
    // leaves the search on the step budget.
    unsigned char on_stack[MEMO_ON_STACK];
    unsigned char* heap = nullptr;
    const size_t max_bits = (size_t)RE_MEMO_LIMIT * 8;
    if (use_memo && m.program_size > 0 && m.positions <= max_bits / m.program_size) {
        size_t bytes = (m.program_size * m.positions + 7) / 8;
        if (bytes <= sizeof on_stack) {
            memset(on_stack, 0, bytes);
            m.failed = on_stack;
        } else {
            heap = (unsigned char*)calloc(bytes, 1);
            m.failed = heap;
        }
    }
    m.budgeted = m.failed == nullptr;
    m.steps_left = RE_STEP_BUDGET;
    m.limit = LIMIT_NONE;

    int result = 0;
    if (re->anchored) {
        result = try_at(&m, re, subject, nreset);
    } else if (re->first_char != '\0') {
        // Offset 0 first, then every later occurrence of first_char.  A
        // damaged try counts as a failed one here.
        const char* s = subject;
        for (;;) {
            int r = try_at(&m, re, s, nreset);
            if (r == 1) {
                result = 1;
                break;
            }
            if (m.limit != LIMIT_NONE || *s == '\0') break;
            s = strchr(s + 1, re->first_char);
            if (!s) break;
        }
    } else {
        const char* s = subject;
        for (;;) {
            int r = try_at(&m, re, s, nreset);
            if (r != 0) {
                result = r;
                break;
            }
            if (m.limit != LIMIT_NONE || *s == '\0') break;
            s += unit_length(s);
        }
    }
    free(heap);
    // A try cut short at a limit may have been the one that matched: the
    // search cannot answer, and must not say "no match".
    if (result != 1 && m.limit != LIMIT_NONE) {
        re_error(m.limit == LIMIT_DEPTH ? "search nested too deeply" : "search step limit exceeded");
        for (int i = 0; i < nreset; i++) matches[i].start = matches[i].end = -1;
        result = RE_ERR_LIMIT;
    }
    return result;
}

}  // namespace

int re_comp_w_quiet(REGEXP** out, const char* pattern, const char** message) {
    const char* ignored;
    if (!message) message = &ignored;
    *message = nullptr;
    if (!out) {
        *message = "Invalid out regexp pointer";
        return RE_ERR_ARGUMENT;
    }
    if (!pattern) {
        *message = "Invalid expression";
        return RE_ERR_ARGUMENT;
    }

    // A pattern is UTF-8 like the names it is searched on; one that is not
    // (a job file in another encoding than it declares) would look for
    // bytes no name holds.
    if (first_ill_formed(pattern)) {
        *message = "pattern is not UTF-8";
        return RE_ERR_ENCODING;
    }

    // Pass 1: check the syntax and count the program's bytes.
    COMPILER c = {pattern, 1, nullptr, 0, 0, nullptr};
    int flags;
    emit_byte(&c, RE_MAGIC);
    if (parse_alternatives(&c, false, &flags) == NO_NODE) {
        *message = c.message;
        return c.error ? c.error : RE_ERR_INTERNAL;
    }
    if (c.size >= RE_PROGRAM_LIMIT) {
        *message = "regexp too big";
        return RE_ERR_TOO_BIG;
    }

    size_t program_size = c.size;
    size_t source_size = strlen(pattern) + 1;
    REGEXP* re = (REGEXP*)malloc(sizeof(REGEXP) + program_size + source_size);
    if (!re) {
        *message = "out of space";
        return RE_ERR_NO_SPACE;
    }

    // Pass 2: emit.  It parses exactly what pass 1 accepted, so it cannot fail.
    c = COMPILER{pattern, 1, re->program, 0, 0, nullptr};
    emit_byte(&c, RE_MAGIC);
    if (parse_alternatives(&c, false, &flags) == NO_NODE || c.size != program_size) {
        free(re);
        *message = c.message;
        return c.error ? c.error : RE_ERR_INTERNAL;
    }

    re->nsubexp = c.npar;
    re->program_size = (int)program_size;
    char* source = (char*)re->program + program_size;
    memcpy(source, pattern, source_size);
    re->source = source;
    re->first_char = '\0';
    re->anchored = false;
    re->must_have = nullptr;
    re->must_have_len = 0;

    const unsigned char* scan = re->program + 1;  // the first ALT
    if (op(next_node(scan)) == OP_STOP) {         // a single top-level alternative
        scan = operand(scan);
        if (op(scan) == OP_LITERAL)
            re->first_char = (char)*operand(scan);
        else if (op(scan) == OP_AT_START)
            re->anchored = true;

        // A pattern starting with x* would make every try scan on; a literal
        // of the top-level chain that every match needs rules subjects out
        // at once.  The longest wins, the later one on equal lengths.
        if (flags & F_SPSTART) {
            const char* longest = nullptr;
            size_t len = 0;
            for (; scan; scan = next_node(scan)) {
                if (op(scan) == OP_LITERAL && strlen((const char*)operand(scan)) >= len) {
                    longest = (const char*)operand(scan);
                    len = strlen(longest);
                }
            }
            re->must_have = longest;
            re->must_have_len = (int)len;
        }
    }
    *out = re;
    return RE_OK;
}

int re_comp_w(REGEXP** out, const char* pattern) {
    const char* message = nullptr;
    int rc = re_comp_w_quiet(out, pattern, &message);
    if (rc != 0 && message) re_error(message);
    return rc;
}

int re_exec_w(const REGEXP* re, const char* subject, int nmatch, MATCH_SPAN* matches) {
    return search(re, subject, nmatch, matches, true);
}

int re_exec_w_budgeted(const REGEXP* re, const char* subject, int nmatch, MATCH_SPAN* matches) {
    return search(re, subject, nmatch, matches, false);
}
