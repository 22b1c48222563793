// The forgiving pull-style XML reader.  Input is the UTF-8 form of the
// document that its TEXT_STREAM hands out one byte at a time, with at most
// one pushed-back '<'; every buffer
// except read_string_value's scratch and copy_element_lines' result is
// fixed-size, and every store into one is checked against its capacity.
#include "support/xml.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "support/errors.h"
#include "support/log.h"
#include "support/strings.h"

// ---------------------------------------------------------------------------
// Tag bodies

// Consumes input up to and including the three-character terminator in
// constant space: the terminator is looked for in a small window, so a body
// of any length is consumed.  token when it was found, TOKEN_END at end of
// input.
static int skip_through(TEXT_STREAM* s, const char* terminator, int token) {
    char window[40];
    int n = 0;
    for (;;) {
        int c = s->get_char();
        if (c == EOF) return TOKEN_END;
        window[n++] = (char)c;
        window[n] = 0;
        if (n >= 3 && !memcmp(window + n - 3, terminator, 3)) return token;
        if (n > 32) {
            memmove(window, window + 16, (size_t)(n - 16));
            n -= 16;
        }
    }
}

// Consumes the rest of a comment (after "<!--") in constant space.
static int skip_comment_body(TEXT_STREAM* s) { return skip_through(s, "-->", TOKEN_COMMENT); }

// Reads the content of a CDATA section (after "<![CDATA[") into buf from its
// start.  At most len-9 characters are stored; the rest are dropped, so a
// section too long for buf never shows its "]]>" and runs to end of input.
static int read_cdata_body(TEXT_STREAM* s, char* buf, int len) {
    int room = len - 9;
    int n = 0;
    buf[0] = 0;
    for (;;) {
        int c = s->get_char();
        if (c == EOF) return TOKEN_END;
        if (n < room) buf[n++] = (char)c;
        if (c == '>') {
            buf[n] = 0;
            char* end = strstr(buf, "]]>");
            if (end) {
                *end = 0;
                return TOKEN_CDATA;
            }
        }
    }
}

// Used by skip_element, whose CDATA content is thrown away: the "]]>" is
// looked for in a small window, so a section of any length is consumed
// instead of running on to the end of the input.
static int skip_cdata_body(TEXT_STREAM* s) { return skip_through(s, "]]>", TOKEN_CDATA); }

// Reads a tag after its '<'.  The name goes to buf (len bytes), the text
// after the first whitespace to attr_buf when given (attr_len bytes, cut
// silently).  A '/' always goes to the name, wherever it stands, so that
// "abc/" and "abc /" both read as a self-closing abc.  Comments are skipped
// (TOKEN_COMMENT); CDATA content is read into buf, or only consumed when
// skip_cdata is set.  buf and attr_buf are terminated on every return.
static int read_tag_body(TEXT_STREAM* s, char* buf, int len, char* attr_buf, int attr_len,
                         bool skip_cdata) {
    bool whitespace_seen = false;
    int processed = 0;
    int n = 0;
    int an = 0;
    bool attrs = attr_buf && attr_len > 0;
    buf[0] = 0;
    if (attrs) attr_buf[0] = 0;
    for (;;) {
        int c = s->get_char();
        if (c == EOF) return TOKEN_END;
        if (c == '>') {
            buf[n] = 0;
            if (attrs) attr_buf[an] = 0;
            return TOKEN_TAG;
        }
        bool to_tag = false;
        bool to_attr = false;
        if (is_ascii_space(c)) {
            to_attr = whitespace_seen;
            whitespace_seen = true;
        } else if (c == '/' || !whitespace_seen) {
            to_tag = true;
        } else {
            to_attr = true;
        }
        if (to_tag) {
            if (n >= len - 1) {
                buf[n] = 0;
                if (attrs) attr_buf[an] = 0;
                return TOKEN_OVERFLOW;
            }
            buf[n++] = (char)c;
            buf[n] = 0;
        } else if (to_attr && attrs && an < attr_len - 1) {
            attr_buf[an++] = (char)c;
            attr_buf[an] = 0;
        }
        processed++;
        if (processed == 3 && !strncmp(buf, "!--", 3)) {
            buf[0] = 0;
            return skip_comment_body(s);
        }
        if (processed == 8 && !strncmp(buf, "![CDATA[", 8)) {
            if (skip_cdata) {
                buf[0] = 0;
                return skip_cdata_body(s);
            }
            return read_cdata_body(s, buf, len);
        }
    }
}

// ---------------------------------------------------------------------------
// XML_READER: nesting

void XML_READER::track_tag(const char* tag) {
    if (!tag || !tag[0] || tag[0] == '?' || tag[0] == '!') return;
    size_t n = strlen(tag);
    if (tag[0] != '/') {
        if (tag[n - 1] == '/') return;  // self-closing
        if (open_elements.size() >= XML_NESTING_MAX) {
            if (!too_deep) {
                too_deep = true;
                deepest.name = tag;
                deepest.line = token_line;
                deepest.column = token_column;
            }
            return;
        }
        XML_OPEN e;
        e.name = tag;
        e.line = token_line;
        e.column = token_column;
        open_elements.push_back(e);
        return;
    }
    const char* name = tag + 1;
    for (size_t k = open_elements.size(); k-- > 0;) {
        if (open_elements[k].name != name) continue;
        // It closes element k: whatever is open inside it was never closed.
        if (k + 1 < open_elements.size() && !nesting_fault) {
            nesting_fault = true;
            unclosed = open_elements.back();
        }
        open_elements.resize(k);
        return;
    }
}

// TOKEN_END, after noting that the input ended inside an element.
static int end_of_input(XML_READER* r) {
    if (!r->open_elements.empty() && !r->nesting_fault) {
        r->nesting_fault = true;
        r->unclosed = r->open_elements.back();
    }
    return TOKEN_END;
}

// ---------------------------------------------------------------------------
// XML_READER: tokens

XML_READER::XML_READER(TEXT_STREAM* s) : at_tag(false), stream(s) {
    tag_text[0] = 0;
}

int XML_READER::next_token(char* buf, int len, char* attr_buf, int attr_len) {
    if (!buf || len < 1) return TOKEN_OVERFLOW;
    buf[0] = 0;
    if (attr_buf && attr_len > 0) attr_buf[0] = 0;
    for (;;) {
        int c;
        do {
            c = stream->get_char();
        } while (c != EOF && is_ascii_space(c));
        if (c == EOF) return end_of_input(this);
        token_line = stream->line;
        token_column = stream->column;
        if (c == '<') {
            int kind = read_tag_body(stream, buf, len, attr_buf, attr_len, false);
            if (kind == TOKEN_COMMENT) continue;
            if (kind == TOKEN_END) return end_of_input(this);
            if (kind == TOKEN_OVERFLOW) return kind;
            trim_whitespace(buf);
            if (kind == TOKEN_TAG) track_tag(buf);
            return kind;
        }
        int n = 0;
        for (;;) {
            if (c == '<') {
                stream->unget_char(c);
                buf[n] = 0;
                trim_whitespace(buf);
                return TOKEN_TEXT;
            }
            if (n >= len - 1) {
                buf[n] = 0;
                return TOKEN_OVERFLOW;
            }
            buf[n++] = (char)c;
            c = stream->get_char();
            if (c == EOF) {
                // The partial text is dropped.
                buf[0] = 0;
                return end_of_input(this);
            }
        }
    }
}

bool XML_READER::next_tag(char* attr_buf, int attr_len) {
    int kind = next_token(tag_text, sizeof tag_text, attr_buf, attr_len);
    // tag_text never holds more than XML_TAG_CUT characters, not even the
    // remains of an over-long token.
    if (strlen(tag_text) > XML_TAG_CUT) tag_text[XML_TAG_CUT] = 0;
    tag_line = token_line;
    tag_column = token_column;
    if (kind == TOKEN_OVERFLOW) overflowed = true;
    if (kind == TOKEN_END || kind == TOKEN_OVERFLOW) return true;
    at_tag = kind == TOKEN_TAG;
    return false;
}

bool XML_READER::match_tag(const char* text) {
    return text && !strcmp(tag_text, text);
}

bool XML_READER::open_root(const char* name) {
    char buf[XML_SCRATCH];
    root_name.clear();
    if (next_token(buf, sizeof buf, nullptr, 0) != TOKEN_TAG) return false;
    if (strstr(buf, "?xml")) {
        if (next_token(buf, sizeof buf, nullptr, 0) != TOKEN_TAG) return false;
    }
    root_name = buf;
    if (!root_name.empty() && root_name.back() == '/') root_name.pop_back();
    return name && !strcmp(buf, name);
}

// ---------------------------------------------------------------------------
// Values

// Where the byte at offset of a text token lies, the token having begun at
// line:column: its lines and characters counted from there.
static void place_in_token(const char* text, size_t offset, int line, int column, int* at_line, int* at_column) {
    int chars = 0;  // characters before offset on its line
    bool first_line = true;
    for (size_t i = 0; i < offset && text[i]; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\n') {
            line++;
            chars = 0;
            first_line = false;
        } else if ((c & 0xC0) != 0x80) {
            chars++;
        }
    }
    *at_line = line;
    *at_column = (first_line ? column : 1) + chars;
}

// Decodes the entities of a value in place (outside CDATA).  False after
// adding the fault of a bad reference, with its place in the document: the
// value began at line:column.
static bool decode_value(TEXT_STREAM* stream, char* value, bool cdata, int line, int column) {
    if (cdata || !value[0]) return true;
    ENTITY_FAULT fault;
    // The fault names the reference in the text as it was read.
    std::string before = value;
    if (decode_entities(value, &fault)) return true;
    int at_line = 0;
    int at_column = 0;
    place_in_token(before.c_str(), fault.offset, line, column, &at_line, &at_column);
    std::string message = entity_fault_text(before.c_str(), fault);
    std::string plain = fault.no_character ? "a character reference that names no character"
                                           : "a malformed character reference";
    stream->add_fault(XML_FAULT_REFERENCE, at_line, at_column, message, plain);
    return false;
}

// ---------------------------------------------------------------------------
// XML_READER: typed readers

// "/" + name into end; false when it does not fit (no tag read into a
// scratch buffer could equal it then).
static bool make_end_tag(const char* name, char* end, size_t size) {
    int n = snprintf(end, size, "/%s", name);
    return n > 0 && (size_t)n < size;
}

// tag_text is name followed by '/' (a self-closing element).
static bool is_self_closing(const char* tag, const char* name) {
    size_t n = strlen(name);
    return !strncmp(tag, name, n) && tag[n] == '/' && tag[n + 1] == 0;
}

// Notes the first value that did not fit where it goes.
static void refuse_value(XML_READER* r, const char* name, int line, int column, size_t length, size_t room) {
    r->refused.count++;
    if (!r->refused.name.empty()) return;
    r->refused.name = name;
    r->refused.line = line;
    r->refused.column = column;
    r->refused.length = length;
    r->refused.room = room;
}

// Reads the value and end tag of element name into value (capacity len):
// the shared part of the text and string readers, which decode it
// (take_value); *cdata tells whether it was a CDATA section, which is not
// entity-decoded, and *line:*column where the value began.  The caller's
// output is not touched here, so that a malformed element leaves it as it
// was.
static bool read_value_step(XML_READER* r, const char* name, char* value, int len, bool* cdata, int* line,
                            int* column) {
    *cdata = false;
    char end[XML_SCRATCH];
    if (!make_end_tag(name, end, sizeof end)) return false;
    int kind = r->next_token(value, len, nullptr, 0);
    if (kind == TOKEN_OVERFLOW) refuse_value(r, name, r->tag_line, r->tag_column, 0, (size_t)len - 1);
    if (kind == TOKEN_END || kind == TOKEN_OVERFLOW) return false;
    r->at_tag = kind == TOKEN_TAG;
    *line = r->token_line;
    *column = r->token_column;
    if (kind == TOKEN_TAG) {
        if (strcmp(value, end)) return false;
        value[0] = 0;
        return true;
    }
    char close[XML_SCRATCH];
    int close_kind = r->next_token(close, sizeof close, nullptr, 0);
    if (close_kind == TOKEN_END || close_kind == TOKEN_OVERFLOW) return false;
    r->at_tag = close_kind == TOKEN_TAG;
    if (close_kind != TOKEN_TAG || strcmp(close, end)) return false;
    *cdata = kind == TOKEN_CDATA;
    return true;
}

// The stream's faults at the start of a value: those kept and all.
struct FAULT_MARK {
    size_t kept;
    size_t all;
};

static FAULT_MARK fault_mark(const TEXT_STREAM* s) { return FAULT_MARK{s->faults.size(), s->fault_count()}; }

// Decodes the value of element name that read_value_step read, in place.
// False when a fault arose since mark (in the value's text, a reference in
// it, or its end tag): every such fault is marked with the element's name,
// and the value is refused.
static bool take_value(XML_READER* r, const char* name, char* value, bool cdata, int line, int column,
                       FAULT_MARK mark) {
    decode_value(r->stream, value, cdata, line, column);
    std::vector<XML_FAULT>& faults = r->stream->faults;
    for (size_t i = mark.kept; i < faults.size(); i++) faults[i].element = name;
    return r->stream->fault_count() == mark.all;
}

bool XML_READER::read_text_value(const char* name, char* out, int len) {
    if (!name || !out || len < 1) return false;
    value_refused = false;
    if (is_self_closing(tag_text, name)) {
        out[0] = 0;
        return true;
    }
    if (strcmp(tag_text, name)) return false;
    int line = tag_line, column = tag_column;
    // The raw text is read whole first: its UTF-8 form may be longer than
    // the document's bytes (ISO-8859-1 and code-page letters take two or
    // three bytes) or shorter (entities), so the buffer's size can only be
    // judged on that form.  A cut value would be another name or command.
    std::string value;
    if (!read_string_value(name, value)) return false;
    // A fault in the value refuses it whole (value_refused, the output
    // empty), before its length is judged.
    if (value_refused) {
        out[0] = 0;
        return true;
    }
    if (value.size() >= (size_t)len) {
        refuse_value(this, name, line, column, value.size(), (size_t)len - 1);
        return true;
    }
    memcpy(out, value.c_str(), value.size() + 1);
    return true;
}

bool XML_READER::read_string_value(const char* name, std::string& out) {
    if (!name) return false;
    value_refused = false;
    if (is_self_closing(tag_text, name)) {
        out.clear();
        return true;
    }
    if (strcmp(tag_text, name)) return false;
    // 256 KB is too much for the stack of every thread that parses, and a
    // fresh allocation per value made a file of millions of values spend
    // most of its time mapping and unmapping memory: one buffer per reader,
    // taken at its first value.
    if (string_scratch.size() < XML_STRING_MAX) {
        try {
            string_scratch.resize(XML_STRING_MAX);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    char* value = string_scratch.data();
    bool cdata = false;
    int line = 0;
    int column = 0;
    FAULT_MARK mark = fault_mark(stream);
    bool ok = read_value_step(this, name, value, XML_STRING_MAX, &cdata, &line, &column);
    if (ok) {
        value_refused = !take_value(this, name, value, cdata, line, column, mark);
        out = value_refused ? "" : value;
    }
    return ok;
}

// Number readers share the token handling; convert parses the whole text
// into the value and tells whether it succeeded.  The output is written
// only on success.
template <typename T, typename Convert>
static bool read_number(XML_READER* r, const char* name, T& out, Convert convert) {
    if (!name || strcmp(r->tag_text, name)) return false;
    char end[XML_SCRATCH];
    if (!make_end_tag(name, end, sizeof end)) return false;
    char buf[XML_SCRATCH];
    int kind = r->next_token(buf, sizeof buf, nullptr, 0);
    if (kind == TOKEN_END || kind == TOKEN_OVERFLOW) return false;
    r->at_tag = kind == TOKEN_TAG;
    if (kind == TOKEN_TAG) {
        if (strcmp(buf, end)) return false;
        out = 0;
        return true;
    }
    T value = 0;
    if (!convert(buf, value)) return false;
    char close[XML_SCRATCH];
    int close_kind = r->next_token(close, sizeof close, nullptr, 0);
    if (close_kind == TOKEN_END || close_kind == TOKEN_OVERFLOW) return false;
    r->at_tag = close_kind == TOKEN_TAG;
    if (close_kind != TOKEN_TAG || strcmp(close, end)) return false;
    out = value;
    return true;
}

bool XML_READER::read_int_value(const char* name, int& out) {
    return read_number(this, name, out, [](const char* text, int& v) {
        char* end = nullptr;
        errno = 0;
        long n = strtol(text, &end, 0);
        // long is 64 bits on Linux and 32 on Windows: check the int range
        // explicitly so that both builds reject the same values.
        if (errno || *end || n < INT_MIN || n > INT_MAX) return false;
        v = (int)n;
        return true;
    });
}

bool XML_READER::read_double_value(const char* name, double& out) {
    if (!finite_numbers) {
        return read_number(this, name, out, [](const char* text, double& v) {
            char* end = nullptr;
            errno = 0;
            double d = strtod(text, &end);
            if (errno || *end) return false;
            v = d;
            return true;
        });
    }
    // The start tag's place, before the value moves it on.
    XML_OPEN place{name ? name : "", tag_line, tag_column};
    double value = out;
    bool finite = true;
    bool read = read_number(this, name, value, [&finite](const char* text, double& v) {
        char* end = nullptr;
        errno = 0;
        double d = strtod(text, &end);
        if (*end) return false;
        // Out of range upwards is an infinity to strtod (HUGE_VAL, ERANGE);
        // downwards it stays what does not parse.
        if (errno && !isinf(d)) return false;
        finite = isfinite(d);
        v = d;
        return true;
    });
    if (!read) return false;
    if (!finite) {
        not_finite.push_back(place);
        return true;
    }
    out = value;
    return true;
}

bool XML_READER::read_uint64_value(const char* name, unsigned long long& out) {
    return read_number(this, name, out, [](const char* text, unsigned long long& v) {
        char* end = nullptr;
        errno = 0;
        unsigned long long n = strtoull(text, &end, 0);
        if (errno || *end) return false;
        v = n;
        return true;
    });
}

bool XML_READER::read_bool_value(const char* name, bool& out) {
    if (!name) return false;
    if (is_self_closing(tag_text, name)) {
        out = true;
        return true;
    }
    if (strcmp(tag_text, name)) return false;
    char end[XML_SCRATCH];
    if (!make_end_tag(name, end, sizeof end)) return false;
    char buf[XML_SCRATCH];
    int kind = next_token(buf, sizeof buf, nullptr, 0);
    if (kind == TOKEN_END || kind == TOKEN_OVERFLOW) return false;
    at_tag = kind == TOKEN_TAG;
    // A start tag followed directly by its end tag is not a boolean.
    if (kind == TOKEN_TAG) return false;
    char* num_end = nullptr;
    long n = strtol(buf, &num_end, 0);
    if (*num_end) return false;
    char close[XML_SCRATCH];
    int close_kind = next_token(close, sizeof close, nullptr, 0);
    if (close_kind == TOKEN_END || close_kind == TOKEN_OVERFLOW) return false;
    at_tag = close_kind == TOKEN_TAG;
    if (close_kind != TOKEN_TAG || strcmp(close, end)) return false;
    out = n != 0;
    return true;
}

// ---------------------------------------------------------------------------
// XML_READER: skipping

void XML_READER::skip_element(const char* start_tag, bool verbose, const char* where) {
    if (!start_tag) return;
    if (verbose) {
        log_printf("Unrecognized XML tag '<%s>' in %s; skipping\n", start_tag,
                   where ? where : "");
    }
    if (strchr(start_tag, '/')) return;
    // The end tags still awaited, innermost last.  A list on the heap instead
    // of recursion keeps deeply nested input from exhausting the C stack.
    std::vector<std::string> pending;
    pending.push_back(std::string("/") + start_tag);
    // Below XML_NESTING_MAX pending names the levels are only counted, so
    // that a file of millions of nested tags costs no memory for them.
    size_t beyond = 0;
    char tag[XML_SCRATCH];
    for (;;) {
        int c = stream->get_char();
        if (c == EOF) return;
        if (c != '<') continue;
        int kind = read_tag_body(stream, tag, sizeof tag, nullptr, 0, true);
        if (kind == TOKEN_END) return;
        // Comments and CDATA are consumed; an over-long tag is abandoned and
        // its remaining characters are scanned like text.
        if (kind != TOKEN_TAG) continue;
        if (beyond > 0) {
            if (tag[0] == '/') beyond--;
            else if (!strchr(tag, '/')) beyond++;
            continue;
        }
        if (pending.back() == tag) {
            pending.pop_back();
            if (pending.empty()) {
                // The element is over: it no longer counts as open.
                if (!open_elements.empty() && open_elements.back().name == start_tag) open_elements.pop_back();
                return;
            }
        } else if (!strchr(tag, '/')) {
            if (pending.size() >= XML_NESTING_MAX) {
                beyond++;
            } else {
                pending.push_back(std::string("/") + tag);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Values in a text buffer

bool find_text_value(const char* buf, const char* start_tag, char* out, int len, ENTITY_FAULT* fault) {
    if (!buf || !start_tag || !out || len < 1) return false;
    const char* p = strstr(buf, start_tag);
    if (!p) return false;
    const char* gt = strchr(p, '>');
    if (!gt) return false;
    const char* begin = gt + 1;
    const char* lt = strchr(begin, '<');
    if (!lt) return false;
    size_t n = (size_t)(lt - begin);
    if (n > (size_t)len - 1) n = (size_t)len - 1;
    // The reference is looked for in a copy, so that a refused value leaves
    // out as it was.
    std::string value(begin, n);
    size_t lead = 0;
    while (lead < value.size() && is_ascii_space((unsigned char)value[lead])) lead++;
    trim_whitespace(&value[0]);
    ENTITY_FAULT bad;
    if (!decode_entities(&value[0], &bad)) {
        if (fault) {
            *fault = bad;
            fault->offset += (size_t)(begin - buf) + lead;
        }
        return false;
    }
    strlcpy(out, value.c_str(), (size_t)len);
    return true;
}

bool find_bool_value(const char* buf, const char* name, bool& out) {
    if (!buf || !name || !strstr(buf, name)) return false;
    // A name too long for these buffers cannot be one of the system's
    // element names; it is not looked for.
    char tag[XML_SCRATCH + 8];
    int n = snprintf(tag, sizeof tag, "<%s/>", name);
    if (n < 0 || (size_t)n >= sizeof tag) return false;
    if (strstr(buf, tag)) {
        out = true;
        return true;
    }
    snprintf(tag, sizeof tag, "<%s />", name);
    if (strstr(buf, tag)) {
        out = true;
        return true;
    }
    snprintf(tag, sizeof tag, "<%s>", name);
    const char* p = strstr(buf, tag);
    if (!p) return false;
    errno = 0;
    long v = strtol(p + strlen(tag), nullptr, 0);
    if (errno) return false;
    out = v != 0;
    return true;
}

void find_quoted_value(const char* buf, const char* attr_name, char* out, int len) {
    if (!out || len < 1) return;
    out[0] = 0;
    if (!buf || !attr_name) return;
    const char* p = strstr(buf, attr_name);
    if (!p) return;
    const char* q1 = strchr(p + strlen(attr_name), '"');
    if (!q1) return;
    const char* q2 = strchr(q1 + 1, '"');
    if (!q2) return;
    size_t n = (size_t)(q2 - q1 - 1);
    if (n > (size_t)len - 1) n = (size_t)len - 1;
    memcpy(out, q1 + 1, n);
    out[n] = 0;
}

// ---------------------------------------------------------------------------
// Element copy

namespace {
// A malloc'ed, always terminated text that grows by doubling.
struct GROW_TEXT {
    char* data = nullptr;
    size_t used = 0;
    size_t cap = 0;

    bool append(const char* s, size_t n) {
        if (used + n + 1 > cap) {
            size_t want = cap ? cap : 1024;
            while (want < used + n + 1) want *= 2;
            char* p = (char*)realloc(data, want);
            if (!p) return false;
            data = p;
            cap = want;
        }
        memcpy(data + used, s, n);
        used += n;
        data[used] = 0;
        return true;
    }
    bool append(const char* s) { return append(s, strlen(s)); }
};
}  // namespace

int copy_element_lines(TEXT_STREAM* stream, const char* name, char** out) {
    if (!stream || !name || !out) return ERR_NULL_ARGUMENT;
    GROW_TEXT text;
    GROW_TEXT end_tag;
    char piece[256];
    size_t line_start;
    int rc = ERR_NO_MEMORY;
    if (!text.append("<") || !text.append(name) || !text.append(">\n")) goto cleanup;
    if (!end_tag.append("</") || !end_tag.append(name) || !end_tag.append(">")) goto cleanup;
    line_start = text.used;
    for (;;) {
        if (!stream->read_line(piece, sizeof piece)) {
            rc = ERR_BAD_XML;
            goto cleanup;
        }
        size_t before = text.used;
        if (!text.append(piece)) goto cleanup;
        // A line longer than the piece buffer arrives in several pieces, and
        // the end tag may straddle two of them: look for it in the whole
        // line read so far, starting where the previous search left off.
        size_t from = before - line_start >= end_tag.used ? before - end_tag.used + 1 : line_start;
        const char* end = strstr(text.data + from, end_tag.data);
        if (end) {
            // What stands before the end tag on its line is content (a
            // one-line element holds all of it there); only a line start of
            // nothing but blanks is dropped.
            size_t cut = (size_t)(end - text.data);
            bool blank = true;
            for (size_t i = line_start; i < cut && blank; i++)
                blank = text.data[i] == ' ' || text.data[i] == '\t' || text.data[i] == '\r';
            text.used = blank ? line_start : cut;
            text.data[text.used] = 0;
            if (!text.append(end_tag.data) || !text.append("\n")) goto cleanup;
            *out = text.data;
            text.data = nullptr;
            rc = 0;
            goto cleanup;
        }
        if (text.used > line_start && text.data[text.used - 1] == '\n') line_start = text.used;
    }
cleanup:
    free(text.data);
    free(end_tag.data);
    return rc;
}
