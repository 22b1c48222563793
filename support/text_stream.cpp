// TEXT_STREAM: a document's bytes in its own encoding, handed out as UTF-8
// with the place of every character.  The bytes are read one at a time
// through the stdio buffer; only a document without a declaration is read
// twice (once ahead, to tell UTF-8 from the system's code page).
#include "support/text_stream.h"

#include <string.h>

#include "support/strings.h"
#include "support/utf8.h"

namespace {

enum { UTF8_SYSTEM = 65001, LATIN1_SYSTEM = 28591 };

// What a declared encoding name stands for.
enum NAME_KIND { NAME_UNKNOWN, NAME_UTF8, NAME_LATIN1, NAME_UTF16, NAME_CODE_PAGE };

struct NAMED_CODE_PAGE {
    const char* name;  // lower case
    unsigned id;
};

// The usual names of the encodings that a system code page reads (lower
// case; cpNNN, windows-NNN, ibmNNN and iso-8859-N are read by pattern).
// Where a name stands for a subset of a code page (GB2312 of GBK, EUC-KR
// of the Unified Hangul Code), the code page reads every text of it the
// same way.
const NAMED_CODE_PAGE NAMED_CODE_PAGES[] = {
    {"shift_jis", 932},      {"shift-jis", 932},     {"sjis", 932},          {"x-sjis", 932},
    {"ms_kanji", 932},       {"csshiftjis", 932},    {"windows-31j", 932},   {"ms932", 932},
    {"euc-jp", 20932},       {"x-euc-jp", 20932},    {"gbk", 936},           {"gb2312", 936},
    {"gb_2312", 936},        {"gb_2312-80", 936},    {"euc-cn", 936},        {"x-gbk", 936},
    {"csgb2312", 936},       {"ms936", 936},         {"gb18030", 54936},     {"big5", 950},
    {"big-5", 950},          {"cn-big5", 950},       {"csbig5", 950},        {"x-x-big5", 950},
    {"euc-kr", 949},         {"cseuckr", 949},       {"ks_c_5601-1987", 949}, {"ks_c_5601", 949},
    {"ksc5601", 949},        {"uhc", 949},           {"ms949", 949},         {"koi8-r", 20866},
    {"cskoi8r", 20866},      {"koi8", 20866},        {"koi8-u", 21866},      {"tis-620", 874},
    {"tis620", 874},         {"macintosh", 10000},   {"mac", 10000},         {"x-mac-roman", 10000},
    {"csmacintosh", 10000},  {"latin2", 28592},      {"l2", 28592},          {"latin3", 28593},
    {"l3", 28593},           {"latin4", 28594},      {"l4", 28594},          {"latin5", 28599},
    {"l5", 28599},           {"latin7", 28603},      {"l7", 28603},          {"latin9", 28605},
    {"latin-9", 28605},      {"l9", 28605},          {"cyrillic", 28595},    {"arabic", 28596},
    {"greek", 28597},        {"greek8", 28597},      {"hebrew", 28598},
};

const char* const UTF8_NAMES[] = {"utf-8", "utf8", "us-ascii", "ascii"};
const char* const LATIN1_NAMES[] = {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "latin-1",
                                    "l1",         "cp819",     "ibm819",     "csisolatin1", "iso-ir-100"};
const char* const UTF16_NAMES[] = {"utf-16", "utf-16le", "utf-16be", "utf16", "ucs-2", "unicode"};

template <size_t N>
bool one_of(const std::string& name, const char* const (&names)[N]) {
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

// The number that follows prefix in name, when name is prefix and digits
// only (at most 5 of them).
bool number_after(const std::string& name, const char* prefix, unsigned* out) {
    size_t n = strlen(prefix);
    if (name.compare(0, n, prefix) != 0 || name.size() == n || name.size() > n + 5) return false;
    unsigned v = 0;
    for (size_t i = n; i < name.size(); i++) {
        if (name[i] < '0' || name[i] > '9') return false;
        v = v * 10 + (unsigned)(name[i] - '0');
    }
    *out = v;
    return true;
}

// What the declared name (lower case) stands for; *id is the code page
// with NAME_CODE_PAGE.
NAME_KIND name_kind(const std::string& name, unsigned* id) {
    if (one_of(name, UTF8_NAMES)) return NAME_UTF8;
    if (one_of(name, LATIN1_NAMES)) return NAME_LATIN1;
    if (one_of(name, UTF16_NAMES)) return NAME_UTF16;
    for (const NAMED_CODE_PAGE& p : NAMED_CODE_PAGES) {
        if (name == p.name) {
            *id = p.id;
            return NAME_CODE_PAGE;
        }
    }
    // ISO-8859-N (also with a year, iso_8859-2:1987): the system's 2859N.
    for (const char* prefix : {"iso-8859-", "iso8859-", "iso_8859-"}) {
        std::string part = name.substr(0, name.find(':'));
        unsigned n = 0;
        if (!number_after(part, prefix, &n)) continue;
        if (n == 1) return NAME_LATIN1;
        if (n == 11) {
            *id = 874;  // Thai: TIS-620, which code page 874 extends
            return NAME_CODE_PAGE;
        }
        // ISO-8859-10, -14 and -16 have no code page of the system.
        if ((n >= 2 && n <= 9) || n == 13 || n == 15) {
            *id = 28590 + n;
            return NAME_CODE_PAGE;
        }
        return NAME_UNKNOWN;
    }
    for (const char* prefix : {"windows-", "cp", "x-cp", "ibm", "ibm-", "cp-"}) {
        if (number_after(name, prefix, id)) {
            if (*id == UTF8_SYSTEM) return NAME_UTF8;
            if (*id == LATIN1_SYSTEM) return NAME_LATIN1;
            return NAME_CODE_PAGE;
        }
    }
    return NAME_UNKNOWN;
}

// The value of the encoding attribute in the text of an XML declaration,
// in double or single quotes.  False when there is none.
bool declared_name(const std::string& declaration, std::string& name) {
    size_t at = declaration.find("encoding");
    if (at == std::string::npos) return false;
    size_t p = at + strlen("encoding");
    while (p < declaration.size() && is_ascii_space((unsigned char)declaration[p])) p++;
    if (p >= declaration.size() || declaration[p] != '=') return false;
    p++;
    while (p < declaration.size() && is_ascii_space((unsigned char)declaration[p])) p++;
    if (p >= declaration.size()) return false;
    char quote = declaration[p];
    size_t end;
    if (quote == '"' || quote == '\'') {
        end = declaration.find(quote, p + 1);
        p++;
    } else {
        // Unquoted: up to a blank or the declaration's end, so that the
        // message can name what was meant.
        end = declaration.find_first_of(" \t\r\n?", p);
    }
    if (end == std::string::npos) end = declaration.size();
    name = declaration.substr(p, end - p);
    return true;
}

// A checker of UTF-8 fed one byte at a time.
struct UTF8_CHECK {
    unsigned char sequence[4];
    int have = 0;
    int need = 0;

    // False at the first byte that makes the text no UTF-8.
    bool feed(int b) {
        if (need == 0) {
            if (b < 0x80) return true;
            if (b >= 0xC2 && b <= 0xDF) need = 2;
            else if (b >= 0xE0 && b <= 0xEF) need = 3;
            else if (b >= 0xF0 && b <= 0xF4) need = 4;
            else return false;
            sequence[0] = (unsigned char)b;
            have = 1;
            return true;
        }
        if ((b & 0xC0) != 0x80) return false;
        sequence[have++] = (unsigned char)b;
        if (have < need) return true;
        need = 0;
        return utf8_valid((const char*)sequence, (size_t)have);
    }
};

}  // namespace

TEXT_STREAM::TEXT_STREAM(FILE* file) : f(file) {}

void TEXT_STREAM::add_fault(int kind, int at_line, int at_column, const std::string& message,
                            const std::string& plain) {
    if (faults.size() >= TEXT_FAULTS_KEPT) {
        faults_dropped++;
        return;
    }
    XML_FAULT fault;
    fault.kind = kind;
    fault.line = at_line;
    fault.column = at_column;
    fault.message = message;
    fault.plain = plain;
    faults.push_back(fault);
}

std::string xml_fault_line(const char* file, const XML_FAULT& fault) {
    return std::string(file ? file : "") + ":" + std::to_string(fault.line) + ":" + std::to_string(fault.column) +
           ": " + fault.message;
}

// ---------------------------------------------------------------------------
// Raw bytes

int TEXT_STREAM::raw_get() {
    if (ahead_pos_ < ahead_.size()) return (unsigned char)ahead_[ahead_pos_++];
    if (!f) return EOF;
    return fgetc(f);
}

void TEXT_STREAM::raw_unget(int b) {
    if (b == EOF) return;
    if (ahead_pos_ > 0) {
        ahead_[--ahead_pos_] = (char)b;
        return;
    }
    ahead_.insert(ahead_.begin(), (char)b);
}

// ---------------------------------------------------------------------------
// Choosing the encoding

void TEXT_STREAM::unreadable(const std::string& message) {
    encoding = TEXT_UNREADABLE;
    ended_ = true;
    add_fault(XML_FAULT_ENCODING, 1, 1, message, message);
}

void TEXT_STREAM::start() {
    started_ = true;
    // Taken before anything is read, where even a text-mode stream's
    // position is exact: the undeclared check comes back here.
    long start_pos = f ? ftell(f) : -1;
    int head[4];
    int n = 0;
    while (n < 4) {
        int b = raw_get();
        if (b == EOF) break;
        head[n++] = b;
    }
    // Gives back the bytes of head from k on.
    auto give_back = [&](int k) {
        for (int i = n - 1; i >= k; i--) raw_unget(head[i]);
    };
    if (n >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
        give_back(3);
        encoding = TEXT_UTF8;
        encoding_source = TEXT_FROM_BOM;
        encoding_name = "UTF-8";
        return;
    }
    if (n == 4 && ((head[0] == 0xFF && head[1] == 0xFE && head[2] == 0 && head[3] == 0) ||
                   (head[0] == 0 && head[1] == 0 && head[2] == 0xFE && head[3] == 0xFF))) {
        encoding_source = TEXT_FROM_BOM;
        encoding_name = "UTF-32";
        unreadable("text in UTF-32 (by its byte-order mark), which vorrin does not read; save it as UTF-8");
        return;
    }
    if (n >= 2 && ((head[0] == 0xFF && head[1] == 0xFE) || (head[0] == 0xFE && head[1] == 0xFF))) {
        give_back(2);
        encoding = head[0] == 0xFF ? TEXT_UTF16LE : TEXT_UTF16BE;
        encoding_source = TEXT_FROM_BOM;
        encoding_name = head[0] == 0xFF ? "UTF-16LE" : "UTF-16BE";
        return;
    }
    give_back(0);

    // The declaration is ASCII in every encoding read here but UTF-16: its
    // bytes are looked at as they are, then given back to be read as text.
    std::string declaration;
    static const char OPEN[] = "<?xml";
    bool declared = true;
    while (declaration.size() < TEXT_DECLARATION_MAX) {
        int b = raw_get();
        if (b == EOF) break;
        declaration += (char)b;
        size_t k = declaration.size();
        if (k <= sizeof OPEN - 1 && declaration[k - 1] != OPEN[k - 1]) {
            declared = false;
            break;
        }
        if (k == sizeof OPEN && !is_ascii_space((unsigned char)declaration[k - 1])) {
            declared = false;
            break;
        }
        if (k > 2 && declaration.compare(k - 2, 2, "?>") == 0) break;
    }
    if (declaration.size() < sizeof OPEN) declared = false;
    for (size_t i = declaration.size(); i-- > 0;) raw_unget((unsigned char)declaration[i]);
    std::string name;
    if (declared && declared_name(declaration, name)) {
        choose_declared(name);
        return;
    }
    choose_undeclared(start_pos);
}

void TEXT_STREAM::choose_declared(const std::string& name) {
    encoding_source = TEXT_FROM_DECLARATION;
    // As written, for the messages (never a byte that is no UTF-8 there).
    encoding_name = utf8_printable(name.substr(0, 40));
    std::string lower = name;
    ascii_lowercase(&lower[0]);
    unsigned id = 0;
    switch (name_kind(lower, &id)) {
    case NAME_UTF8:
        encoding = TEXT_UTF8;
        return;
    case NAME_LATIN1:
        encoding = TEXT_LATIN1;
        return;
    case NAME_UTF16:
        unreadable("encoding \"" + encoding_name +
                   "\" is declared, but the file does not begin with a UTF-16 byte-order mark");
        return;
    case NAME_CODE_PAGE:
        if (code_page_open(id, page_)) {
            encoding = TEXT_CODE_PAGE;
            code_page = id;
            return;
        }
        break;
    case NAME_UNKNOWN:
        break;
    }
    unreadable("encoding \"" + encoding_name + "\" is not one vorrin can read");
}

void TEXT_STREAM::choose_undeclared(long start_pos) {
    if (start_pos < 0) {
        unreadable("the file declares no encoding and cannot be read twice, which telling its encoding needs");
        return;
    }
    // The whole document is looked at before any of it is read: a decision
    // by value would read one value of a text in the system's code page as
    // UTF-8 (a "Ã©" that means two letters there is valid UTF-8) and the
    // next one, with an "é", in the code page.
    UTF8_CHECK check;
    bool utf8 = true;
    long seen = 0;
    for (;;) {
        if (lookahead_limit > 0 && seen >= lookahead_limit) {
            // A character that the limit cuts is no fault of the text.
            check.need = 0;
            break;
        }
        int b = raw_get();
        if (b == EOF || b == 0) break;
        seen++;
        if (!check.feed(b)) {
            utf8 = false;
            break;
        }
    }
    if (check.need != 0) utf8 = false;  // the text ends inside a character
    ahead_.clear();
    ahead_pos_ = 0;
    if (fseek(f, start_pos, SEEK_SET) != 0) {
        unreadable("the file declares no encoding and cannot be read twice, which telling its encoding needs");
        return;
    }
    clearerr(f);
    if (utf8) {
        encoding = TEXT_UTF8;
        encoding_source = TEXT_UNDECLARED_UTF8;
        encoding_name = "UTF-8";
        return;
    }
    encoding_source = TEXT_UNDECLARED_SYSTEM;
    unsigned id = system_code_page();
    encoding_name = "code page " + std::to_string(id);
    if (id == UTF8_SYSTEM) {
        encoding = TEXT_UTF8;
    } else if (id == LATIN1_SYSTEM) {
        encoding = TEXT_LATIN1;
    } else if (code_page_open(id, page_)) {
        encoding = TEXT_CODE_PAGE;
        code_page = id;
    } else {
        unreadable("the file declares no encoding and is not UTF-8, and the system's code page " +
                   std::to_string(id) + " is not one vorrin can read");
    }
}

// ---------------------------------------------------------------------------
// Decoding

void TEXT_STREAM::text_fault(int column_offset, const char* what) {
    if (line == text_fault_line_) return;  // one per line is enough to find them
    text_fault_line_ = line;
    std::string message;
    if (what) {
        message = what;
    } else if (encoding_source == TEXT_FROM_DECLARATION) {
        message = "text that is not " + encoding_name + ", as the file declares";
    } else if (encoding_source == TEXT_FROM_BOM) {
        message = "text that is not " + encoding_name + ", as its byte-order mark says";
    } else if (encoding_source == TEXT_UNDECLARED_SYSTEM && encoding == TEXT_UTF8) {
        message = "text that is not UTF-8, which the system's code page is (the file declares no encoding)";
    } else if (encoding_source == TEXT_UNDECLARED_SYSTEM) {
        message = "text that is neither UTF-8 nor of " + encoding_name +
                  ", the system's (the file declares no encoding)";
    } else {
        message = "text that is not UTF-8";
    }
    add_fault(XML_FAULT_TEXT, line, column + 1 + column_offset, message, message);
}

// The next character of the input as it is encoded (a CR as it stands),
// U+FFFD for bytes that are none, or -1 at the end.  column_offset is how
// many characters lie between the stream's position and this one, for the
// place of a fault.
long TEXT_STREAM::decode(int column_offset) {
    if (ended_) return -1;
    int b = raw_get();
    if (b == EOF) return -1;
    long cp = b;
    switch (encoding) {
    case TEXT_LATIN1:
        break;
    case TEXT_UTF8: {
        if (b < 0x80) break;
        int need = 0;
        unsigned long v = 0;
        unsigned long min = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 2;
            v = (unsigned long)b & 0x1F;
            min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 3;
            v = (unsigned long)b & 0x0F;
            min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 4;
            v = (unsigned long)b & 0x07;
            min = 0x10000;
        }
        bool ok = need > 0;
        for (int i = 1; ok && i < need; i++) {
            int c = raw_get();
            if (c == EOF || (c & 0xC0) != 0x80) {
                // Not part of this character: it starts the next one.
                raw_unget(c);
                ok = false;
                break;
            }
            v = (v << 6) | ((unsigned long)c & 0x3F);
        }
        if (ok && (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))) ok = false;
        if (ok) {
            cp = (long)v;
        } else {
            text_fault(column_offset);
            cp = 0xFFFD;
        }
        break;
    }
    case TEXT_UTF16LE:
    case TEXT_UTF16BE: {
        bool le = encoding == TEXT_UTF16LE;
        int b2 = raw_get();
        if (b2 == EOF) {
            text_fault(column_offset, "the file ends inside a UTF-16 character");
            return -1;
        }
        unsigned u = le ? (unsigned)(b | (b2 << 8)) : (unsigned)((b << 8) | b2);
        cp = u;
        if (u >= 0xD800 && u <= 0xDBFF) {
            int c1 = raw_get();
            int c2 = c1 == EOF ? EOF : raw_get();
            unsigned u2 = c2 == EOF ? 0 : le ? (unsigned)(c1 | (c2 << 8)) : (unsigned)((c1 << 8) | c2);
            if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
                cp = 0x10000 + (((long)u - 0xD800) << 10) + ((long)u2 - 0xDC00);
            } else {
                raw_unget(c2);
                raw_unget(c1);
                text_fault(column_offset);
                cp = 0xFFFD;
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            text_fault(column_offset);
            cp = 0xFFFD;
        }
        break;
    }
    case TEXT_CODE_PAGE: {
        if (b < 0x80) break;  // ASCII in every code page that opens
        if (page_.lead[b]) {
            int trail = raw_get();
            unsigned long v = 0;
            if (trail != EOF && code_page_pair(page_, (unsigned char)b, (unsigned char)trail, &v)) {
                cp = (long)v;
            } else {
                // The lead byte alone is the fault; what follows it is read
                // again (an ASCII '<' right after it stays a '<').
                raw_unget(trail);
                text_fault(column_offset);
                cp = 0xFFFD;
            }
        } else if (page_.single[b] != CODE_PAGE_NONE) {
            cp = (long)page_.single[b];
        } else {
            text_fault(column_offset);
            cp = 0xFFFD;
        }
        break;
    }
    default:
        return -1;
    }
    if (cp == 0) {
        // A zero character ends the input for good, in every encoding.
        ended_ = true;
        return -1;
    }
    return cp;
}

// The next character with CR LF folded into LF, as text-mode reading
// would give it; a CR alone stays.
long TEXT_STREAM::next_character() {
    long c;
    if (pending_ >= 0) {
        c = pending_;
        pending_ = -1;
    } else {
        c = decode(0);
    }
    if (c != '\r') return c;
    long next = decode(1);
    if (next == '\n') return '\n';
    pending_ = next;
    return c;
}

void TEXT_STREAM::advance(int c) {
    if (c == '\n') {
        line++;
        column = 0;
    } else if ((c & 0xC0) != 0x80) {
        // Columns count characters: a byte that continues one adds none.
        column++;
    }
}

int TEXT_STREAM::get_char() {
    if (!started_) start();
    int c;
    if (pushed_ >= 0) {
        c = pushed_;
        pushed_ = -1;
    } else {
        if (out_pos_ >= out_len_) {
            long cp = next_character();
            if (cp < 0) return EOF;
            std::string utf8;
            if (!utf8_append(utf8, (unsigned long)cp)) utf8_append(utf8, 0xFFFD);
            memcpy(out_, utf8.data(), utf8.size());
            out_len_ = (int)utf8.size();
            out_pos_ = 0;
        }
        c = out_[out_pos_++];
    }
    prev_line_ = line;
    prev_column_ = column;
    advance(c);
    return c;
}

void TEXT_STREAM::unget_char(int c) {
    if (c == EOF) return;
    pushed_ = c & 0xFF;
    line = prev_line_;
    column = prev_column_;
}

bool TEXT_STREAM::read_line(char* buf, int len) {
    // Room for nothing but the terminator would return without progress
    // for ever.
    if (!buf || len < 2) return false;
    int n = 0;
    while (n < len - 1) {
        int c = get_char();
        if (c == EOF) break;
        buf[n++] = (char)c;
        if (c == '\n') break;
    }
    buf[n] = 0;
    return n > 0;
}
