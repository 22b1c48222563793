// The character source of the XML reader: a stdio file read in the
// encoding the document itself says (a byte-order mark, the XML
// declaration's encoding, or UTF-8 when undeclared text is UTF-8 whole),
// handed out as UTF-8 one byte at a time, with the line and column of every
// character, and with what in the text is not what it should be kept as
// faults for the readers to report.  Portable: standard C++ and stdio only;
// the system's code pages come through support/utf8's code_page_open.
#pragma once
#include <stdio.h>

#include <string>
#include <vector>

#include "support/utf8.h"

// How a document's bytes are read.
enum TEXT_ENCODING {
    TEXT_UNREADABLE = 0,  // no encoding could be chosen: the input ends at once, a fault says why
    TEXT_UTF8 = 1,
    TEXT_LATIN1 = 2,      // ISO-8859-1: each byte is the character of that number
    TEXT_UTF16LE = 3,
    TEXT_UTF16BE = 4,
    TEXT_CODE_PAGE = 5,   // a code page of the system (TEXT_STREAM::code_page)
};

// What chose the encoding.
enum TEXT_ENCODING_SOURCE {
    TEXT_FROM_BOM = 1,          // a byte-order mark (EF BB BF, FF FE, FE FF); it wins over a declaration
    TEXT_FROM_DECLARATION = 2,  // <?xml ... encoding="NAME"?>
    TEXT_UNDECLARED_UTF8 = 3,   // no declaration, and the whole document is UTF-8
    TEXT_UNDECLARED_SYSTEM = 4, // no declaration and not UTF-8: the system's code page
};

// Kinds of XML_FAULT.
enum XML_FAULT_KIND {
    XML_FAULT_ENCODING = 1,   // the document's encoding cannot be read: nothing of it is
    XML_FAULT_TEXT = 2,       // bytes that are no text of the document's encoding (U+FFFD stands there)
    XML_FAULT_REFERENCE = 3,  // a character reference that is malformed or names no character
};

// Something in a document's text that is not what it should be, and where.
struct XML_FAULT {
    int kind = 0;          // XML_FAULT_KIND
    int line = 0;          // the place, from 1, as the document's editor shows it
    int column = 0;
    std::string message;   // what is wrong: "&#xD800; names no character", "text that is not UTF-8, as the file declares"
    std::string plain;     // the same without any text of the document, for files whose values are secret
    std::string element;   // the element whose value held it, when a typed reader refused that value; else empty
};

enum {
    TEXT_FAULTS_KEPT = 20,       // faults kept in a stream; later ones are only counted
    TEXT_DECLARATION_MAX = 512,  // bytes of an XML declaration looked at for its encoding
};

// A character source over a stdio file opened by the caller, for reading
// (binary mode: the stream folds CR LF into LF itself, and a UTF-16 text
// must reach it unchanged).  Holds only the file pointer; never closes it.
//
// The encoding is chosen at the first read, from the document's start:
//   - a byte-order mark: UTF-8, UTF-16LE or UTF-16BE, whatever a declaration says;
//   - the encoding of an XML declaration: UTF-8 (also "UTF8", "US-ASCII",
//     "ASCII"), ISO-8859-1 ("Latin1", ...), or a code page of the system
//     named by its usual name (windows-1252, ISO-8859-15, Shift_JIS, GBK,
//     Big5, EUC-KR, KOI8-R, cpNNN, ...); a name without one ends the input
//     with an XML_FAULT_ENCODING fault;
//   - without either: UTF-8 when the whole document (up to its end or a
//     zero byte, at most lookahead_limit bytes) is UTF-8, which the stream
//     reads ahead once to find out, else the system's code page.  Text in
//     ASCII reads the same either way.
// Text that is not of that encoding is handed out as U+FFFD, with an
// XML_FAULT_TEXT fault at its place (one per line).
struct TEXT_STREAM {
    FILE* f;                   // the input, not owned
    int line = 1;              // line of the next character, from 1
    int column = 0;            // characters read on that line so far (the next one is column + 1)
    long lookahead_limit = 0;  // bytes the undeclared-text check reads ahead at most; 0: to the end
    // Known after the first read:
    int encoding = TEXT_UNREADABLE;  // TEXT_ENCODING
    int encoding_source = 0;         // TEXT_ENCODING_SOURCE; 0 while unknown
    unsigned code_page = 0;          // with TEXT_CODE_PAGE: the system's number for it
    std::string encoding_name;       // as declared ("windows-1252"), or "UTF-8", "UTF-16LE", "code page 932", ...
    std::vector<XML_FAULT> faults;   // in the order met, at most TEXT_FAULTS_KEPT
    int faults_dropped = 0;          // faults met after those

    explicit TEXT_STREAM(FILE* file);
    // Next byte of the text's UTF-8 form as 0..255, or EOF at its end.  A
    // zero character ends the input for good.
    int get_char();
    // Pushes c back so that the next get_char returns it (one byte), and
    // the position with it.
    void unget_char(int c);
    // Reads at most len-1 bytes of the UTF-8 form, up to and including a
    // newline, and terminates buf; false at the end of the input.
    bool read_line(char* buf, int len);
    // Chooses the encoding now, from the document's start (the first read
    // does it otherwise); encoding, encoding_source and a fault of an
    // encoding that cannot be read are known after it.
    void choose_encoding() {
        if (!started_) start();
    }
    // Every fault met so far, kept or only counted.
    size_t fault_count() const { return faults.size() + (size_t)faults_dropped; }
    // Keeps a fault (or counts it once TEXT_FAULTS_KEPT are kept).
    void add_fault(int kind, int line, int column, const std::string& message, const std::string& plain);

private:
    bool started_ = false;
    bool ended_ = false;             // a zero character or an unreadable encoding: no more input
    std::string ahead_;              // raw bytes given back, read before the file's
    size_t ahead_pos_ = 0;
    unsigned char out_[4] = {};      // the UTF-8 form of the current character
    int out_len_ = 0;
    int out_pos_ = 0;
    long pending_ = -1;              // the character decoded after a CR that was no CR LF, or -1
    int pushed_ = -1;                // the byte unget_char gave back, or -1
    int prev_line_ = 1;              // the position before the last get_char, for unget_char
    int prev_column_ = 0;
    int text_fault_line_ = 0;        // the line of the last XML_FAULT_TEXT fault (one per line)
    CODE_PAGE page_;                 // with TEXT_CODE_PAGE

    void start();
    void choose_declared(const std::string& name);
    void choose_undeclared(long start);
    void unreadable(const std::string& message);
    int raw_get();
    void raw_unget(int b);
    long decode(int column_offset);
    long next_character();
    void text_fault(int column_offset, const char* what = nullptr);
    void advance(int c);
};

// "FILE:LINE:COLUMN: MESSAGE" of a fault, the way the readers' lines name
// them (file as the reader names its document).
std::string xml_fault_line(const char* file, const XML_FAULT& fault);
