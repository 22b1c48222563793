// The forgiving pull-style XML reader that every record parser drives, one
// token at a time, plus helpers that pick one value out of a text buffer.
// The values it hands out are UTF-8, decoded by the encoding the document
// declares (see XML_ENCODING).  Portable: standard C++ and stdio only; the
// system code page's table is support/utf8's system_text_to_utf8.
#pragma once
#include <stdio.h>

#include <string>
#include <vector>

// A character source over a stdio file opened by the caller (text mode).
// Holds only the file pointer; never closes it.  It counts where it is, so
// that a message can name the line and column of what it reports.
struct TEXT_STREAM {
    FILE* f;          // the input, not owned
    int line = 1;     // line of the next character, from 1
    int column = 0;   // characters read on that line so far (the next one is column + 1)

    explicit TEXT_STREAM(FILE* file) : f(file) {}
    // Next byte as 0..255, or EOF at end of file.  A zero byte also counts
    // as end of input.
    int get_char();
    // Pushes c back so that the next get_char returns it (one character),
    // and the position with it.
    void unget_char(int c);
    // stdio line read: at most len-1 bytes, up to and including a newline;
    // false at end of file.
    bool read_line(char* buf, int len);

private:
    int prev_line_ = 1;    // the position before the last get_char, for unget_char
    int prev_column_ = 0;
    void advance(const char* text, size_t n);
};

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

// How a document's bytes are read, from its declaration
// (<?xml version="1.0" encoding="..."?>, the name compared without regard to
// case) or a UTF-8 byte-order mark, which wins over the declaration.
enum XML_ENCODING {
    XML_ENCODING_SYSTEM = 0,  // nothing declared, or a name not known here: the system's code page
    XML_ENCODING_UTF8 = 1,    // "UTF-8", "UTF8", "US-ASCII", "ASCII", or the byte-order mark
    XML_ENCODING_LATIN1 = 2,  // "ISO-8859-1", "ISO8859-1", "ISO_8859-1", "Latin1", "Latin-1"
};

// The encoding that the text of an XML declaration after "<?xml" names
// (its encoding="..." or encoding='...' attribute).
XML_ENCODING xml_declared_encoding(const char* declaration);
// The UTF-8 form of raw text of a document in that encoding (UTF-8 is taken
// as it is, without a check).
std::string xml_text_to_utf8(int encoding, const char* raw);

enum {
    XML_TAG_BUFFER = 4096,  // size of tag_text
    XML_TAG_CUT = 246,      // next_tag cuts longer tokens to this many characters
    XML_SCRATCH = 256,      // end-tag, number and skipped-tag scratch buffers
    XML_STRING_MAX = 262144 // scratch of read_string_value (0x40000 bytes)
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
    char tag_text[XML_TAG_BUFFER];  // last token of next_tag: abc, /abc, abc/ or text (raw bytes)
    bool at_tag;                    // the last token read was a tag
    TEXT_STREAM* stream;            // input; not owned
    int encoding;                   // XML_ENCODING of the document; open_root sets it, SYSTEM before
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
    std::vector<XML_OPEN> open_elements;  // outermost first
    bool nesting_fault = false;           // unclosed holds the first fault
    XML_OPEN unclosed;                    // the element left open
    bool overflowed = false;              // a token did not fit tag_text, at tag_line:tag_column (next_tag stops there)
    // The first value that did not fit: longer in UTF-8 than read_text_value's
    // buffer, or a text longer than the readers take (XML_STRING_MAX - 1
    // bytes).  Such a value is never cut: its output is left as it was, and
    // the caller refuses the document, naming the element.
    XML_REFUSED_VALUE refused;

    explicit XML_READER(TEXT_STREAM* s);

    // Core scanner; attr_buf may be null.  Returns a TOKEN_ kind.
    int next_token(char* buf, int len, char* attr_buf, int attr_len);
    // True when no token could be read (end of input or overflow); false with
    // a token in tag_text and at_tag telling its kind.
    bool next_tag(char* attr_buf = nullptr, int attr_len = 0);
    // tag_text equals text exactly.
    bool match_tag(const char* text);
    // Reads the document's first start tag (after an optional UTF-8
    // byte-order mark and XML declaration, which set encoding) and tells
    // whether it is name.  tag_text is not written.
    bool open_root(const char* name);

    // Typed readers, called right after next_tag returned a start tag.  True
    // when the element was this one and was read whole; false when it is not
    // this element (nothing consumed) or is malformed (output unchanged).
    // Text values are converted from the document's encoding to UTF-8
    // before entities are decoded.  A value whose UTF-8 form does not fit
    // out (len bytes with the terminator) is consumed and refused (see
    // refused), out unchanged; the raw text may take XML_STRING_MAX - 1
    // bytes whatever len is, so that only the UTF-8 form decides.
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
// entity-decoded.
bool find_text_value(const char* buf, const char* start_tag, char* out, int len);
// The same into a string, cut to 1023 characters.
bool find_string_value(const char* buf, const char* start_tag, std::string& out);
// <name/>, <name /> or <name>N</name> somewhere in buf.
bool find_bool_value(const char* buf, const char* name, bool& out);
// The text between the two double quotes after attr_name; empty when absent.
void find_quoted_value(const char* buf, const char* attr_name, char* out, int len);

// Copies the raw lines of element name from the stream, which has just
// consumed its start tag, as "<name>\n" + lines + "</name>\n".  Returns 0 with
// *out a malloc'ed string that the caller frees, -112 when the end tag never
// comes, -101 when memory runs out (nothing stored on failure).
int copy_element_lines(TEXT_STREAM* stream, const char* name, char** out);
