// The forgiving pull-style XML reader that every record parser drives, one
// token at a time, plus helpers that pick one value out of a text buffer.
// It reads the UTF-8 form of the document that its TEXT_STREAM hands out
// (support/text_stream.h: the encoding the document says, its places and
// faults), so every tag, value and message is UTF-8.  Portable: standard
// C++ and stdio only.
#pragma once
#include <stdio.h>

#include <string>
#include <vector>

#include "support/strings.h"
#include "support/text_stream.h"

// A start tag whose element has not been closed yet, and where it stands.
struct XML_OPEN {
    std::string name;  // the tag's name, as written
    int line = 0;      // its '<', from 1
    int column = 0;
};

// Token kinds of XML_READER::next_token.
enum {
    TOKEN_COMMENT = 1,   // a comment was consumed (internal; never returned)
    TOKEN_END = 2,       // input ended before a complete token
    TOKEN_CDATA = 3,     // a CDATA section; the buffer holds its content
    TOKEN_TAG = 4,       // a tag; the buffer holds its text without attributes
    TOKEN_TEXT = 5,      // character data up to the next '<'
    TOKEN_OVERFLOW = 6,  // the token did not fit the buffer
};

enum {
    XML_TAG_BUFFER = 4096,  // size of tag_text
    XML_TAG_CUT = 246,      // next_tag cuts longer tokens to this many characters
    XML_SCRATCH = 256,      // end-tag, number and skipped-tag scratch buffers
    XML_STRING_MAX = 262144, // scratch of read_string_value (0x40000 bytes)
    XML_NESTING_MAX = 1000   // elements open at once that the nesting follows
};

// A value that a typed reader refused because it does not fit where it
// goes, and where its element stands.
struct XML_REFUSED_VALUE {
    std::string name;   // the element's name; empty: no value was refused
    int line = 0;       // its start tag, from 1
    int column = 0;
    size_t length = 0;  // the value's bytes in UTF-8; 0: its text is longer than the reader takes at all
    size_t room = 0;    // the bytes that the value may have (its buffer less the terminator)
    size_t count = 0;   // values refused so far, the first one described above
};

struct XML_READER {
    char tag_text[XML_TAG_BUFFER];  // last token of next_tag: abc, /abc, abc/ or text (UTF-8)
    bool at_tag;                    // the last token read was a tag
    TEXT_STREAM* stream;            // input; not owned
    // The last read_text_value or read_string_value refused its value: a
    // fault in it (a bad character reference, text that is not of the
    // document's encoding) is in stream->faults with this element's name,
    // and the output became empty.
    bool value_refused = false;
    int tag_line = 0;               // where tag_text's token began (line and column from 1)
    int tag_column = 0;
    int token_line = 0;             // where the last token of next_token began
    int token_column = 0;
    std::string root_name;          // open_root: the first tag it found (without '/'); empty: none

    // The nesting of the document as far as it has been read: every tag
    // that any reader of this object took (next_tag, the typed readers,
    // skip_element) opens or closes an element here.  An end tag that
    // closes an element further out while inner ones are still open, and
    // the end of input with elements open, are faults of the document; the
    // first one is kept (the innermost element left open), and reading goes
    // on as before, so a caller that does not ask is not affected.  An end
    // tag that closes no open element is no fault here (the callers report
    // it as an unexpected tag).
    std::vector<XML_OPEN> open_elements;  // outermost first; at most XML_NESTING_MAX
    bool nesting_fault = false;           // unclosed holds the first fault
    XML_OPEN unclosed;                    // the element left open
    // An element opened inside XML_NESTING_MAX open ones is not followed
    // (nor anything inside it): the list would grow with the file (52
    // million nested tags), and each end tag look through all of it.  The
    // first such element is kept, and a caller that asks refuses the
    // document: no record of this system nests more than a few levels.
    bool too_deep = false;
    XML_OPEN deepest;
    bool overflowed = false;              // a token did not fit tag_text, at tag_line:tag_column (next_tag stops there)
    // The first value that did not fit: longer in UTF-8 than read_text_value's
    // buffer, or a text longer than the readers take (XML_STRING_MAX - 1
    // bytes).  Such a value is never cut: its output is left as it was, and
    // the caller refuses the document, naming the element.
    XML_REFUSED_VALUE refused;
    // read_string_value's scratch (XML_STRING_MAX bytes once a value was read).
    std::vector<char> string_scratch;
    // With finite_numbers set, read_double_value takes finite numbers only:
    // a value that reads as NaN or an infinity ("nan", "inf", "1e999") is
    // consumed but not taken (true, the output unchanged), and its element
    // and place go to not_finite, for the caller's line.  Without it such
    // values are taken as they read ("1e999" does not parse either way
    // then), for callers that judge them themselves.
    bool finite_numbers = false;
    std::vector<XML_OPEN> not_finite;

    explicit XML_READER(TEXT_STREAM* s);

    // Core scanner; attr_buf may be null.  Returns a TOKEN_ kind.
    int next_token(char* buf, int len, char* attr_buf, int attr_len);
    // True when no token could be read (end of input or overflow); false with
    // a token in tag_text and at_tag telling its kind.
    bool next_tag(char* attr_buf = nullptr, int attr_len = 0);
    // tag_text equals text exactly.
    bool match_tag(const char* text);
    // Reads the document's first start tag (after an optional XML
    // declaration) and tells whether it is name.  tag_text is not written.
    bool open_root(const char* name);

    // Typed readers, called right after next_tag returned a start tag.  True
    // when the element was this one and was read whole; false when it is not
    // this element (nothing consumed) or is malformed (output unchanged).
    // Text values are decoded to UTF-8 by the stream before entities are
    // decoded.  A text value that holds a fault (a character reference that
    // is malformed or names no character, text that is not of the
    // document's encoding) is refused whole, never cut short at the fault:
    // true, the output empty, value_refused set and the fault in
    // stream->faults with its place and this element's name.  A value whose
    // UTF-8 form does not fit out (len bytes with the terminator) is
    // consumed and refused (see refused), out unchanged; the raw text may
    // take XML_STRING_MAX - 1 bytes whatever len is, so that only the UTF-8
    // form decides.
    bool read_text_value(const char* name, char* out, int len);
    bool read_string_value(const char* name, std::string& out);
    bool read_int_value(const char* name, int& out);
    bool read_double_value(const char* name, double& out);
    bool read_uint64_value(const char* name, unsigned long long& out);
    bool read_bool_value(const char* name, bool& out);

    // Consumes the rest of the element whose start tag was just read,
    // following nesting with an explicit list of pending end tags.
    void skip_element(const char* start_tag, bool verbose, const char* where);

    // Follows the nesting with one tag's text (abc, /abc, abc/), read at
    // token_line:token_column.  Called for every tag token.
    void track_tag(const char* tag);
};

// Value of the element whose complete start tag (e.g. "<soft_link>") occurs
// in buf: from the end of that tag to the next '<', cut to len-1, trimmed and
// entity-decoded.  False also when a character reference in it is malformed
// or names no character; *fault (when given) then says where, its offset
// counted in buf.
bool find_text_value(const char* buf, const char* start_tag, char* out, int len, ENTITY_FAULT* fault = nullptr);
// <name/>, <name /> or <name>N</name> somewhere in buf.
bool find_bool_value(const char* buf, const char* name, bool& out);
// The text between the two double quotes after attr_name; empty when absent.
void find_quoted_value(const char* buf, const char* attr_name, char* out, int len);

// Copies the raw lines of element name from the stream, which has just
// consumed its start tag: "<name>\n", the rest of the start tag's line, the
// lines that follow, and "</name>\n".  What stands before the end tag on its
// line is content (a one-line element holds all of its content there) and is
// kept as it is; only a line start of nothing but blanks is dropped.  What
// follows the end tag on its line is passed over.  Returns 0 with *out a
// malloc'ed string that the caller frees, -112 when the end tag never comes,
// -101 when memory runs out (nothing stored on failure).
int copy_element_lines(TEXT_STREAM* stream, const char* name, char** out);
