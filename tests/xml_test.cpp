// The XML reader: tokens, limits, typed readers, skipping, the buffer value
// finders and the element copy.  Input goes through real stdio files, so the
// same tests run in the native sanitizer tree and under Wine.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/xml.h"
#include "tests/test_util.h"

namespace {

// A reader over a scratch file holding exactly the given bytes (NULs
// included; see file_with).
struct Doc {
    // Declared first because members are initialised in declaration order: stream is built from f,
    // and reader from the address of stream. It may be null, so tokens and start test it before
    // they use the reader, and the destructor closes it only when it is set.
    FILE* f;
    TEXT_STREAM stream;
    XML_READER reader;

    explicit Doc(const std::string& text) : f(file_with(text)), stream(f), reader(&stream) {}
    ~Doc() {
        if (f) fclose(f);
    }
    // Every token next_tag gives until it returns true, tags marked with <>.
    std::vector<std::string> tokens() {
        // A null f gives an empty list. The text is copied out at once because the next call of
        // next_tag reuses tag_text. A self-closing tag keeps its slash there, so it shows up as
        // "<b/>".
        std::vector<std::string> out;
        while (f && !reader.next_tag()) {
            out.push_back(reader.at_tag ? "<" + std::string(reader.tag_text) + ">"
                                        : std::string(reader.tag_text));
        }
        return out;
    }
    // Reads the first token, which the test means to be the start tag.
    bool start() {
        // This consumes a token: afterwards the reader stands on the start tag, where the value
        // readers and skip_element expect it. It is false for a null file, for empty input and
        // when the first token is text.
        return f && !reader.next_tag() && reader.at_tag;
    }
};

// The short name lets an expected list be written in place, as Tokens{"<a>", "1"}.
typedef std::vector<std::string> Tokens;

}  // namespace

// The expected lists show what a token is. Text loses its outer blanks, a comment inside text
// splits it into two tokens ("x" and "y"), and attributes are dropped from the tag. Entities stay
// as written at this level, as the "&amp;" in the CDATA case shows.
TEST(XmlTokens, CommentsAndCdataAnywhere) {
    struct Case {
        std::string text;
        Tokens want;
    } cases[] = {
        {"<a><!-- note --><b>1</b></a>", {"<a>", "<b>", "1", "</b>", "</a>"}},
        {"<!--first--><a>x<!-- in <b> text -->y</a><!---->",
         {"<a>", "x", "y", "</a>"}},
        // "-->" must be found even where the constant-space window drops its
        // first half; a lone "--" or "->" does not end a comment.
        {"<!--" + std::string(40, '-') + " -- -> " + std::string(31, 'z') + "--><a/>",
         {"<a/>"}},
        {"<t><![CDATA[a<b &amp; <!-- c -->]]></t>", {"<t>", "a<b &amp; <!-- c -->", "</t>"}},
        {"  <a \n b='1' >  spaced text \t </a>", {"<a>", "spaced text", "</a>"}},
        {"<abc/><abc /><abc x=\"1\"/></abc>", {"<abc/>", "<abc/>", "<abc/>", "</abc>"}},
        // Text without a following '<' is dropped at end of input.
        {"<a>tail", {"<a>"}},
        {"<a><!-- never closed", {"<a>"}},
        {"<a><b", {"<a>"}},
    };
    for (const Case& c : cases) {
        Doc d(c.text);
        EXPECT_EQ(c.want, d.tokens()) << c.text;
    }
}

TEST(XmlTokens, CdataIsNotATag) {
    Doc d("<![CDATA[<x>]]>");
    // Set to the wrong value first, so that the false below can only come from next_tag clearing
    // it.
    d.reader.at_tag = true;
    ASSERT_FALSE(d.reader.next_tag());
    EXPECT_FALSE(d.reader.at_tag);
    EXPECT_STREQ("<x>", d.reader.tag_text);
}

TEST(XmlTokens, AttributesKeptAsRawText) {
    Doc d("<file name=\"in.zip\"  size='12'>\n<next>");
    char attr[64];
    ASSERT_FALSE(d.reader.next_tag(attr, sizeof attr));
    EXPECT_STREQ("file", d.reader.tag_text);
    // The raw text runs from the first attribute to just before the '>'. Quotes of both kinds and
    // the double blank between the attributes are kept.
    EXPECT_STREQ("name=\"in.zip\"  size='12'", attr);
    // The attribute buffer is reset for every tag.
    ASSERT_FALSE(d.reader.next_tag(attr, sizeof attr));
    EXPECT_STREQ("next", d.reader.tag_text);
    EXPECT_STREQ("", attr);

    // Over-long attribute text is cut silently; the tag is still read.
    Doc cut("<file name=\"abcdefgh\"><b>");
    // Six bytes hold five characters and the terminator, so the attribute text is cut to "name=".
    // The 'Z' fill makes a missing terminator show up in the comparison.
    char small[6];
    memset(small, 'Z', sizeof small);
    ASSERT_FALSE(cut.reader.next_tag(small, sizeof small));
    EXPECT_STREQ("file", cut.reader.tag_text);
    EXPECT_STREQ("name=", small);
    // Getting "b" here shows that the part of the attribute that did not fit was still read past,
    // not left behind to turn up as text.
    ASSERT_FALSE(cut.reader.next_tag(small, sizeof small));
    EXPECT_STREQ("b", cut.reader.tag_text);
}

TEST(XmlTokens, NulByteEndsTheInput) {
    // The length is given because a string built from a bare literal would stop at the NUL: 8
    // bytes before it, the NUL itself and 8 after it make 17.
    Doc d(std::string("<a>1</a>\0<b>2</b>", 17));
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ((Tokens{"<a>", "1", "</a>"}), d.tokens());
    EXPECT_TRUE(d.reader.next_tag());  // and stays ended

    Doc in_text(std::string("<a>12\0</a>", 10));
    // The "12" is lost as well: the input ends at the NUL before a '<' has closed the text token.
    EXPECT_EQ((Tokens{"<a>"}), in_text.tokens());
}

// Where each token began, and the nesting that every reader of the object
// follows: an end tag that closes an outer element while inner ones are
// open, or the end of input inside an element, keeps the innermost element
// left open as the document's first fault.
TEST(XmlNesting, PositionsAndTheElementLeftOpen) {
    struct Case {
        std::string text;
        std::string positions;  // "line:column" of each token from next_tag
        std::string unclosed;   // "name line:column", or "" for none
    } cases[] = {
        {"<a>\n  <b>x</b>\n</a>\n", "1:1 2:3 2:6 2:7 3:1", ""},
        {"<a>\n  <b>\n</a>", "1:1 2:3 3:1", "b 2:3"},
        {"<a><b/><!-- c\nd --><c>", "1:1 1:4 2:6", "c 2:6"},
        {"<?xml version=\"1.0\"?><a></b></a>", "1:1 1:22 1:25 1:29", ""},  // a stray end tag is no fault here
        {"<a>\xc3\xa9<b></a>", "1:1 1:4 1:5 1:8", "b 1:5"},                // columns count characters
        {"<a><b><c></a></b>", "1:1 1:4 1:7 1:10 1:14", "c 1:7"},            // the first fault is kept
    };
    for (const Case& c : cases) {
        Doc d(c.text);
        std::string positions;
        while (!d.reader.next_tag())
            positions += (positions.empty() ? "" : " ") + std::to_string(d.reader.tag_line) + ":" +
                         std::to_string(d.reader.tag_column);
        EXPECT_EQ(c.positions, positions) << c.text;
        std::string unclosed;
        if (d.reader.nesting_fault)
            unclosed = d.reader.unclosed.name + " " + std::to_string(d.reader.unclosed.line) + ":" +
                       std::to_string(d.reader.unclosed.column);
        EXPECT_EQ(c.unclosed, unclosed) << c.text;
    }
}

// The typed readers and skip_element take part in the nesting: a document
// read with them whole has no fault.
TEST(XmlNesting, TypedReadersAndSkippingCloseWhatTheyRead) {
    Doc d("<r>\n<s>v</s><n>4</n><f/><skip><in>1</in></skip>\n</r>\n");
    ASSERT_TRUE(d.reader.open_root("r"));
    std::string text;
    int n = 0;
    bool flag = false;
    while (!d.reader.next_tag()) {
        if (d.reader.read_string_value("s", text)) continue;
        if (d.reader.read_int_value("n", n)) continue;
        if (d.reader.read_bool_value("f", flag)) continue;
        if (d.reader.match_tag("skip")) d.reader.skip_element("skip", false, "");
    }
    EXPECT_EQ("v", text);
    EXPECT_EQ(4, n);
    EXPECT_TRUE(flag);
    EXPECT_FALSE(d.reader.nesting_fault) << d.reader.unclosed.name;
    EXPECT_TRUE(d.reader.open_elements.empty());
}

// Nesting deeper than XML_NESTING_MAX is not followed: the first element
// past it is kept for the caller, the list of open elements stays bounded,
// and skipping an element of that depth still finds its end.
TEST(XmlNesting, DeeperThanTheLimitIsCountedNotListed) {
    std::string deep;
    for (int i = 0; i < 3 * XML_NESTING_MAX; i++) deep += "<d>";
    for (int i = 0; i < 3 * XML_NESTING_MAX; i++) deep += "</d>";
    Doc d("<r>\n<skip>" + deep + "</skip><n>4</n>" + deep + "\n</r>\n");
    ASSERT_TRUE(d.reader.open_root("r"));
    int n = 0;
    size_t most = 0;
    while (!d.reader.next_tag()) {
        most = std::max(most, d.reader.open_elements.size());
        if (d.reader.match_tag("skip")) {
            d.reader.skip_element("skip", false, "");
            EXPECT_FALSE(d.reader.too_deep) << "skipping follows no list";
            continue;
        }
        if (d.reader.read_int_value("n", n)) continue;
    }
    EXPECT_EQ(4, n) << "the element after the skipped one was not read";
    EXPECT_LE(most, (size_t)XML_NESTING_MAX);
    EXPECT_TRUE(d.reader.too_deep);
    EXPECT_EQ("d", d.reader.deepest.name);
    EXPECT_EQ(2, d.reader.deepest.line);
}

// Two limits meet here: a token may have up to 4095 characters, but tag_text keeps the first 246
// of them. The 'y' at the far end must not appear in the result, and reading "/a" next shows that
// the whole token was consumed.
TEST(XmlLimits, TextTokenOf4095IsReadAndCut) {
    std::string text(4095, 'x');
    text[4094] = 'y';
    Doc d("<a>" + text + "</a>");
    ASSERT_TRUE(d.start());
    ASSERT_FALSE(d.reader.next_tag());
    EXPECT_FALSE(d.reader.at_tag);
    EXPECT_EQ(std::string(246, 'x'), d.reader.tag_text);
    ASSERT_FALSE(d.reader.next_tag());
    EXPECT_STREQ("/a", d.reader.tag_text);
}

TEST(XmlLimits, TextTokenOf4096Overflows) {
    Doc d("<a>" + std::string(4096, 'x') + "</a>");
    ASSERT_TRUE(d.start());
    // One character more and next_tag returns true, the same result as at the end of the input, so
    // a caller's token loop simply stops.
    EXPECT_TRUE(d.reader.next_tag());
    EXPECT_TRUE(d.reader.at_tag);  // unchanged by the failed read
    // What tag_text holds after the failure is left open; it must just still be a terminated
    // string within its limit.
    EXPECT_LE(strlen(d.reader.tag_text), 246u);
}

// Tag names have the same two limits as text: 4095 characters are accepted and cut to 246, 4096
// fail.
TEST(XmlLimits, TagNameLimits) {
    Doc fits("<" + std::string(4095, 't') + ">");
    ASSERT_FALSE(fits.reader.next_tag());
    EXPECT_EQ(std::string(246, 't'), fits.reader.tag_text);
    Doc over("<" + std::string(4096, 't') + ">");
    EXPECT_TRUE(over.reader.next_tag());
}

TEST(XmlLimits, CdataTooLongForTheBufferRunsToTheEnd) {
    // 4096 - 9 content characters are stored; the "]]>" of a longer section
    // is never seen.
    Doc fits("<![CDATA[" + std::string(4084, 'c') + "]]><a>");
    ASSERT_FALSE(fits.reader.next_tag());
    EXPECT_EQ(std::string(246, 'c'), fits.reader.tag_text);
    ASSERT_FALSE(fits.reader.next_tag());
    EXPECT_STREQ("a", fits.reader.tag_text);
    // The closing "]]>" needs room too: 4084 + 3 = 4087 = 4096 - 9 just fits above. With 4085 the
    // last '>' falls outside, so the section swallows the rest of the input and <a> is not seen.
    Doc over("<![CDATA[" + std::string(4085, 'c') + "]]><a>");
    EXPECT_TRUE(over.reader.next_tag());
}

TEST(XmlRoot, OpenRoot) {
    struct Case {
        const char* text;
        bool want;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<job_desc>", true},
        {"<job_desc>", true},
        {"<!-- made by hand -->\n<job_desc a=\"1\">", true},
        {"<?xml version=\"1.0\"?><!-- c --><job_desc>", true},
        {"<other>", false},
        {"<job_desc/>", false},
        {"job_desc", false},
        {"<?xml version=\"1.0\"?>text<job_desc>", false},
        {"<?xml version=\"1.0\"?>", false},
        {"", false},
    };
    for (const Case& c : cases) {
        Doc d(c.text);
        // A marker in tag_text shows that open_root leaves the caller's view of the current token
        // alone, whether it succeeds or fails.
        strcpy(d.reader.tag_text, "untouched");
        EXPECT_EQ(c.want, d.reader.open_root("job_desc")) << c.text;
        EXPECT_STREQ("untouched", d.reader.tag_text) << c.text;
    }
}

TEST(XmlText, ReadTextAndStringValue) {
    struct Case {
        const char* text;  // the element, start tag first
        bool ok;
        const char* want;
    } cases[] = {
        {"<x>  hello world \n</x>", true, "hello world"},
        {"<x/>", true, ""},
        {"<x />", true, ""},
        {"<x></x>", true, ""},
        {"<x>a &lt; b &amp;&amp; c &#65;</x>", true, "a < b && c A"},
        {"<x>&amp;lt;</x>", true, "&lt;"},
        {"<x><![CDATA[a<b&amp;]]></x>", true, "a<b&amp;"},
        {"<x><!-- c -->v<!-- d --></x>", true, "v"},
        {"<x>v</y>", false, nullptr},
        {"<x><y>v</y></x>", false, nullptr},
        {"<x>v<![CDATA[w]]></x>", false, nullptr},
        {"<x>v", false, nullptr},
        {"<x>v</x", false, nullptr},
        {"<y>v</y>", false, nullptr},
        {"<xy/>", false, nullptr},
    };
    for (const Case& c : cases) {
        Doc d(c.text);
        ASSERT_TRUE(d.start()) << c.text;
        char out[64] = "unchanged";
        EXPECT_EQ(c.ok, d.reader.read_text_value("x", out, sizeof out)) << c.text;
        EXPECT_STREQ(c.ok ? c.want : "unchanged", out) << c.text;

        Doc s(c.text);
        ASSERT_TRUE(s.start()) << c.text;
        std::string str = "unchanged";
        EXPECT_EQ(c.ok, s.reader.read_string_value("x", str)) << c.text;
        EXPECT_EQ(c.ok ? c.want : "unchanged", str) << c.text;
    }
}

#ifdef _WIN32
const bool CODE_PAGES = true;  // the system's tables (MultiByteToWideChar) read code pages
#else
const bool CODE_PAGES = false;  // the posix stand-in opens none
#endif

// The UTF-8 a stream hands out for the bytes text (its get_char to the
// end), and its faults, one "line:column: message" line each.
struct Decoded {
    std::string text;
    std::string faults;
    std::string encoding;
};

static std::string fault_lines(const TEXT_STREAM& s) {
    std::string out;
    for (const XML_FAULT& f : s.faults)
        out += std::to_string(f.line) + ":" + std::to_string(f.column) + ": " + f.message + "\n";
    return out;
}

static Decoded decode_all(const std::string& bytes) {
    Decoded d;
    FILE* f = file_with(bytes);
    if (!f) return d;
    TEXT_STREAM s(f);
    for (int c; (c = s.get_char()) != EOF;) d.text += (char)c;
    d.faults = fault_lines(s);
    d.encoding = s.encoding_name;
    fclose(f);
    return d;
}

// UTF-16 of ASCII and BMP text given as UTF-8, with a byte-order mark.
static std::string utf16(const std::string& utf8, bool le) {
    std::string out = le ? "\xFF\xFE" : "\xFE\xFF";
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = (unsigned char)utf8[i];
        unsigned long cp;
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < n; k++) cp = (cp << 6) | ((unsigned char)utf8[i + k] & 0x3F);
        i += (size_t)n;
        std::vector<unsigned> units;
        if (cp >= 0x10000) {
            units.push_back(0xD800 + ((cp - 0x10000) >> 10));
            units.push_back(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            units.push_back((unsigned)cp);
        }
        for (unsigned u : units) {
            char hi = (char)(u >> 8), lo = (char)(u & 0xFF);
            out += le ? std::string{lo, hi} : std::string{hi, lo};
        }
    }
    return out;
}

const char DECLARE[] = "<?xml version=\"1.0\" encoding=\"";
const char DECLARED[] = "\"?>\n";

// How the bytes of a document become its UTF-8 text: a byte-order mark, the
// declared encoding (a code page of the system where one answers the name),
// UTF-8 for undeclared text that is UTF-8 whole and the system's code page
// (1252 under Wine, ISO-8859-1 standing in natively) for any other.  Text
// that is not of the encoding is a fault at its place, U+FFFD in its stead.
TEST(TextStream, EncodingsGiveUtf8) {
    std::string d8 = std::string(DECLARE) + "UTF-8" + DECLARED;
    auto declared = [](const char* name, const std::string& rest) { return DECLARE + std::string(name) + DECLARED + rest; };
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;      // what get_char gives, from after the byte-order mark
        std::string faults;    // "line:column: message" lines
        std::string encoding;  // encoding_name
    } cases[] = {
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF<r>\xE7\xB5\x90</r>", "<r>結</r>", "", "UTF-8"},
        {"the mark wins over a declaration", "\xEF\xBB\xBF" + declared("ISO-8859-1", "\xC3\xA9"), declared("ISO-8859-1", "é"), "", "UTF-8"},
        {"UTF-16LE", utf16("<r>é 結 😀\r\n</r>", true), "<r>é 結 😀\n</r>", "", "UTF-16LE"},
        {"UTF-16BE", utf16("<r>é 結 😀</r>", false), "<r>é 結 😀</r>", "", "UTF-16BE"},
        {"UTF-16 ignores its declaration", utf16(declared("windows-1252", "é"), true), declared("windows-1252", "é"), "", "UTF-16LE"},
        {"UTF-16 unpaired surrogate", std::string("\xFF\xFE<\0a\0\x00\xD8" "b\0\n\0\x00\xDC", 14), "<a\xEF\xBF\xBD" "b\n\xEF\xBF\xBD",
         "1:3: text that is not UTF-16LE, as its byte-order mark says\n"
         "2:1: text that is not UTF-16LE, as its byte-order mark says\n", "UTF-16LE"},
        {"UTF-16 ends inside a character", std::string("\xFE\xFF\0<\0a\0", 7), "<a", "1:3: the file ends inside a UTF-16 character\n", "UTF-16BE"},
        {"UTF-32 is not read", std::string("\xFF\xFE\0\0<\0\0\0", 8), "",
         "1:1: text in UTF-32 (by its byte-order mark), which vorrin does not read; save it as UTF-8\n", "UTF-32"},
        {"declared UTF-8", d8 + "<r>donn\xC3\xA9" "es</r>", d8 + "<r>données</r>", "", "UTF-8"},
        {"declared UTF-8, Latin-1 bytes: one fault per line", d8 + "<a>r\xE9sum\xE9</a>\n<b>\xE9</b>",
         d8 + "<a>r\xEF\xBF\xBDsum\xEF\xBF\xBD</a>\n<b>\xEF\xBF\xBD</b>",
         "2:5: text that is not UTF-8, as the file declares\n3:4: text that is not UTF-8, as the file declares\n", "UTF-8"},
        {"declared UTF-8, a sequence cut by a '<'", d8 + "<a>\xE7\xB5</a>", d8 + "<a>\xEF\xBF\xBD</a>",
         "2:4: text that is not UTF-8, as the file declares\n", "UTF-8"},
        {"declared UTF-8, a surrogate's form", d8 + "\xED\xA0\x80", d8 + "\xEF\xBF\xBD", "2:1: text that is not UTF-8, as the file declares\n", "UTF-8"},
        {"declared ISO-8859-1", declared("Latin1", "\xE9\x80"), declared("Latin1", "é\xC2\x80"), "", "Latin1"},
        {"ISO-8859-1 by a year", declared("iso_8859-1:1987", "\xE9"), declared("iso_8859-1:1987", "é"), "", "iso_8859-1:1987"},
        {"declared windows-1252", declared("windows-1252", "\x80\xE9"),
         CODE_PAGES ? declared("windows-1252", "€é") : "",
         CODE_PAGES ? "" : "1:1: encoding \"windows-1252\" is not one vorrin can read\n", "windows-1252"},
        {"declared ISO-8859-15", declared("ISO-8859-15", "\xA4"), CODE_PAGES ? declared("ISO-8859-15", "€") : "",
         CODE_PAGES ? "" : "1:1: encoding \"ISO-8859-15\" is not one vorrin can read\n", "ISO-8859-15"},
        {"declared Shift_JIS", declared("Shift_JIS", "\x8C\x8B\x89\xCA \xB1"), CODE_PAGES ? declared("Shift_JIS", "結果 ｱ") : "",
         CODE_PAGES ? "" : "1:1: encoding \"Shift_JIS\" is not one vorrin can read\n", "Shift_JIS"},
        // A lead byte before a '<' is no character; the '<' stays one.
        {"Shift_JIS lead byte alone", declared("Shift_JIS", "\x8C<a>"), CODE_PAGES ? declared("Shift_JIS", "\xEF\xBF\xBD<a>") : "",
         CODE_PAGES ? "2:1: text that is not Shift_JIS, as the file declares\n" : "1:1: encoding \"Shift_JIS\" is not one vorrin can read\n",
         "Shift_JIS"},
        {"declared GBK", declared("GBK", "\xBD\xE1\xB9\xFB"), CODE_PAGES ? declared("GBK", "结果") : "",
         CODE_PAGES ? "" : "1:1: encoding \"GBK\" is not one vorrin can read\n", "GBK"},
        {"declared Big5", declared("big5", "\xB5\xB2\xAA\x47"), CODE_PAGES ? declared("big5", "結果") : "",
         CODE_PAGES ? "" : "1:1: encoding \"big5\" is not one vorrin can read\n", "big5"},
        {"declared EUC-KR", declared("EUC-KR", "\xB0\xE1\xB0\xFA"), CODE_PAGES ? declared("EUC-KR", "결과") : "",
         CODE_PAGES ? "" : "1:1: encoding \"EUC-KR\" is not one vorrin can read\n", "EUC-KR"},
        {"declared KOI8-R", declared("KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4"), CODE_PAGES ? declared("KOI8-R", "Привет") : "",
         CODE_PAGES ? "" : "1:1: encoding \"KOI8-R\" is not one vorrin can read\n", "KOI8-R"},
        {"declared cp1250", declared("cp1250", "\xB3"), CODE_PAGES ? declared("cp1250", "ł") : "",
         CODE_PAGES ? "" : "1:1: encoding \"cp1250\" is not one vorrin can read\n", "cp1250"},
        {"a name no code page answers", declared("x-klingon", "a"), "", "1:1: encoding \"x-klingon\" is not one vorrin can read\n", "x-klingon"},
        {"ISO-8859-16 has no code page", declared("ISO-8859-16", "a"), "", "1:1: encoding \"ISO-8859-16\" is not one vorrin can read\n",
         "ISO-8859-16"},
        {"EBCDIC is not read", declared("IBM037", "a"), "", "1:1: encoding \"IBM037\" is not one vorrin can read\n", "IBM037"},
        {"UTF-16 declared without its mark", declared("UTF-16", "a"), "",
         "1:1: encoding \"UTF-16\" is declared, but the file does not begin with a UTF-16 byte-order mark\n", "UTF-16"},
        {"single quotes, blanks", "<?xml version='1.0' encoding = 'utf8' ?><r>\xF0\x9F\x98\x80</r>",
         "<?xml version='1.0' encoding = 'utf8' ?><r>😀</r>", "", "utf8"},
        {"undeclared UTF-8", "<r>donn\xC3\xA9" "es \xE7\xB5\x90</r>", "<r>données 結</r>", "", "UTF-8"},
        {"undeclared ASCII", "<?xml version=\"1.0\"?>\n<r>a</r>", "<?xml version=\"1.0\"?>\n<r>a</r>", "", "UTF-8"},
        // Not UTF-8 as a whole: every value is read in the system's code
        // page, also the one that alone would pass for UTF-8.
        {"undeclared, not UTF-8", "<a>\xC3\xA9</a>\n<b>\xE9</b>", "<a>Ã©</a>\n<b>é</b>", "",
         CODE_PAGES ? "code page 1252" : "code page 28591"},
        {"CR LF becomes LF, a lone CR stays", "<a>\r\nx\ry\r\r\n</a>", "<a>\nx\ry\r\n</a>", "", "UTF-8"},
        {"a zero byte ends the input", std::string("<a>\0<b>", 7), "<a>", "", "UTF-8"},
        {"a zero character ends UTF-16 too", std::string("\xFF\xFE<\0\0\0<\0", 8), "<", "", "UTF-16LE"},
    };
    for (const Case& c : cases) {
        Decoded d = decode_all(c.bytes);
        EXPECT_EQ(c.text, d.text) << c.what;
        EXPECT_EQ(c.faults, d.faults) << c.what;
        EXPECT_EQ(c.encoding, d.encoding) << c.what;
    }
}

// Columns count characters in every encoding, so that a place in a
// message is where an editor shows it.
TEST(TextStream, PlacesCountCharactersInEveryEncoding) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"UTF-8", std::string(DECLARE) + "UTF-8" + DECLARED + "<a>é結😀<b>"},
        {"ISO-8859-1", std::string(DECLARE) + "ISO-8859-1" + DECLARED + "<a>\xE9\xE9\xE9<b>"},
        {"UTF-16LE", utf16(std::string(DECLARE) + "UTF-16" + DECLARED + "<a>é結😀<b>", true)},
    };
    for (const Case& c : cases) {
        Doc d(c.bytes);
        ASSERT_TRUE(d.reader.open_root("a")) << c.what;
        ASSERT_FALSE(d.reader.next_tag()) << c.what;
        ASSERT_FALSE(d.reader.next_tag()) << c.what;
        EXPECT_STREQ("b", d.reader.tag_text) << c.what;
        EXPECT_EQ(2, d.reader.tag_line) << c.what;
        EXPECT_EQ(7, d.reader.tag_column) << c.what;
    }
}

// Values come out in UTF-8 in whatever encoding the document is, and a
// character reference names a character whatever the encoding.
TEST(XmlText, ValuesComeOutInUtf8ByTheDeclaredEncoding) {
    struct Case {
        std::string text;
        const char* want;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r><x>donn\xC3\xA9" "es \xE7\xB5\x90</x></r>", "données 結"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><x>donn\xE9" "es \xA9</x></r>", "données ©"},
        {"<r><x>donn\xE9" "es</x></r>", "données"},  // undeclared, not UTF-8: 1252 or its stand-in
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><x>caf\xE9 &#233; &#xE9;</x></r>", "café é é"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><x><![CDATA[\xE9&#233;]]></x></r>", "é&#233;"},
        {utf16("<r><x>r&#xE9;sultat 結</x></r>", true), "résultat 結"},
        {"<r><x>r&#xE9;sultat.txt fran&#xE7;ais donn&#xE9;es</x></r>", "résultat.txt français données"},
    };
    for (const Case& c : cases) {
        Doc d(c.text);
        ASSERT_TRUE(d.reader.open_root("r")) << c.text;
        ASSERT_FALSE(d.reader.next_tag()) << c.text;
        std::string str;
        EXPECT_TRUE(d.reader.read_string_value("x", str)) << c.text;
        EXPECT_EQ(str, c.want) << c.text;
        EXPECT_FALSE(d.reader.value_refused) << c.text;

        Doc t(c.text);
        ASSERT_TRUE(t.reader.open_root("r")) << c.text;
        ASSERT_FALSE(t.reader.next_tag()) << c.text;
        char out[64] = "";
        EXPECT_TRUE(t.reader.read_text_value("x", out, sizeof out)) << c.text;
        EXPECT_STREQ(out, c.want) << c.text;
    }
}

// A value with a fault is refused whole, never cut short at it: the typed
// reader consumes the element, gives the empty value and keeps the fault
// with its place and the element's name; the reading goes on.
TEST(XmlText, ValueWithAFaultIsRefusedWithItsPlace) {
    struct Case {
        std::string text;  // the document; its second element is v
        std::string fault;  // "line:column: message"
    } cases[] = {
        {"<r>\n  <x>r&#xE9;sultat &#xD800;.txt</x><v>1</v></r>", "2:20: &#xD800; names no character"},
        {"<r><x>&#0;</x><v>1</v></r>", "1:7: &#0; names no character"},
        {"<r><x>\n  a\n  &#x110000;</x><v>1</v></r>", "3:3: &#x110000; names no character"},
        {"<r><x>&#;</x><v>1</v></r>", "1:7: &#; is not a character reference (&#NNN; or &#xHHH;)"},
        {"<r><x>é&#xZZ;</x><v>1</v></r>", "1:8: &#xZZ; is not a character reference (&#NNN; or &#xHHH;)"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>\n<x>r\xE9sultats.zip</x><v>1</v></r>",
         "3:5: text that is not UTF-8, as the file declares"},
    };
    for (const Case& c : cases) {
        for (bool as_string : {false, true}) {
            Doc d(c.text);
            ASSERT_TRUE(d.reader.open_root("r")) << c.text;
            ASSERT_FALSE(d.reader.next_tag()) << c.text;
            std::string str = "before";
            char out[64] = "before";
            bool ok = as_string ? d.reader.read_string_value("x", str) : d.reader.read_text_value("x", out, sizeof out);
            EXPECT_TRUE(ok) << c.text;
            EXPECT_TRUE(d.reader.value_refused) << c.text;
            EXPECT_EQ("", as_string ? str : std::string(out)) << c.text;
            ASSERT_EQ(1u, d.stream.faults.size()) << c.text;
            const XML_FAULT& f = d.stream.faults[0];
            EXPECT_EQ(c.fault, std::to_string(f.line) + ":" + std::to_string(f.column) + ": " + f.message) << c.text;
            EXPECT_EQ("x", f.element) << c.text;
            EXPECT_EQ(std::string::npos, f.plain.find('&')) << f.plain;  // nothing of the value in the plain words
            // The element was consumed whole: the next one reads as before.
            ASSERT_FALSE(d.reader.next_tag()) << c.text;
            int v = 0;
            EXPECT_TRUE(d.reader.read_int_value("v", v)) << c.text;
            EXPECT_EQ(1, v);
            EXPECT_FALSE(d.reader.nesting_fault) << c.text;
        }
    }
}

// A value that does not fit its buffer is consumed and refused, never cut:
// the output stays as it was, and the reader keeps the first such value
// (element, place, its UTF-8 length and the room) for the caller to refuse
// the document.  Only the UTF-8 form counts: ten Latin-1 letters are ten
// bytes of the document and twenty of UTF-8, twenty bytes of entities one
// each.
TEST(XmlText, ValueLongerThanItsBufferIsRefusedWhole) {
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
    struct {
        const char* name;
        std::string doc;  // <r> holding <x> at line 2 (or 1), column 4
        size_t room;      // the buffer less its terminator
        const char* want;  // null: refused
        size_t length;
        int line;
    } cases[] = {
        {"fits", "<r><x>1234567</x><next/></r>", 7, "1234567", 0, 0},
        {"one byte over", "<r><x>12345678</x><next/></r>", 7, nullptr, 8, 1},
        {"letters two bytes each", latin1 + "<r><x>\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9</x><next/></r>", 11, nullptr,
         20, 2},
        {"letters that fit", latin1 + "<r><x>\xE9\xE9\xE9\xE9\xE9</x><next/></r>", 10, "ééééé", 0, 0},
        {"entities fit though the text does not", "<r><x>&amp;&amp;&amp;&amp;</x><next/></r>", 4, "&&&&", 0, 0},
    };
    for (const auto& c : cases) {
        Doc d(c.doc);
        ASSERT_TRUE(d.reader.open_root("r")) << c.name;
        ASSERT_FALSE(d.reader.next_tag()) << c.name;
        std::vector<char> out(c.room + 1, 'k');
        out[c.room] = 0;
        std::string before(out.data());
        EXPECT_TRUE(d.reader.read_text_value("x", out.data(), (int)out.size())) << c.name;
        EXPECT_EQ(c.want ? c.want : before, std::string(out.data())) << c.name;
        const XML_REFUSED_VALUE& r = d.reader.refused;
        EXPECT_EQ(c.want ? "" : "x", r.name) << c.name;
        if (!c.want) {
            EXPECT_EQ(c.length, r.length) << c.name;
            EXPECT_EQ(c.room, r.room) << c.name;
            EXPECT_EQ(c.line, r.line) << c.name;
            EXPECT_EQ(4, r.column) << c.name;
        }
        // The element was consumed whole: the reader goes on behind it.
        ASSERT_FALSE(d.reader.next_tag()) << c.name;
        EXPECT_STREQ("next/", d.reader.tag_text) << c.name;
    }
}

// The first refusal is kept; a later one leaves it.
TEST(XmlText, FirstRefusedValueIsKept) {
    Doc d("<r><a>123</a><b>4567</b></r>");
    ASSERT_TRUE(d.reader.open_root("r"));
    char out[3];
    ASSERT_FALSE(d.reader.next_tag());
    EXPECT_TRUE(d.reader.read_text_value("a", out, sizeof out));
    ASSERT_FALSE(d.reader.next_tag());
    EXPECT_TRUE(d.reader.read_text_value("b", out, sizeof out));
    EXPECT_EQ("a", d.reader.refused.name);
    EXPECT_EQ(3u, d.reader.refused.length);
}

// A text longer than the readers take at all (262 143 bytes) is refused by
// either reader, its length unknown (0).
TEST(XmlText, StringValueOf262143IsReadAndLongerIsRefused) {
    std::string value(262143, 'v');
    value[0] = 'a';
    value[262142] = 'z';
    Doc fits("<x>" + value + "</x><next/>");
    ASSERT_TRUE(fits.start());
    std::string got;
    EXPECT_TRUE(fits.reader.read_string_value("x", got));
    EXPECT_EQ(value, got);
    EXPECT_EQ("", fits.reader.refused.name);
    ASSERT_FALSE(fits.reader.next_tag());
    EXPECT_STREQ("next/", fits.reader.tag_text);

    for (bool text : {false, true}) {
        Doc over("<x>" + value + "v</x>");
        ASSERT_TRUE(over.start());
        got = "unchanged";
        char out[8] = "keep";
        EXPECT_FALSE(text ? over.reader.read_text_value("x", out, sizeof out) : over.reader.read_string_value("x", got));
        EXPECT_EQ("unchanged", got);
        EXPECT_STREQ("keep", out);
        EXPECT_EQ("x", over.reader.refused.name);
        EXPECT_EQ(0u, over.reader.refused.length);
        EXPECT_EQ(262143u, over.reader.refused.room);
    }
}

// The three readers differ on the same text. "010" is octal 8 as an integer but 10 as a double,
// and "0x10" is 16 for all three. The unsigned reader wraps negative numbers, so -5 gives 2^64 -
// 5. Out-of-range values fail: 2147483648 for int, 2^64 for the unsigned reader and 1e999 for
// double. An empty element reads as 0, but <n/> fails.
TEST(XmlNumbers, IntDoubleUint64) {
    struct Case {
        const char* text;
        bool int_ok;
        int int_want;
        bool dbl_ok;
        double dbl_want;
        bool u64_ok;
        unsigned long long u64_want;
    } cases[] = {
        {"<n>12</n>", true, 12, true, 12, true, 12},
        {"<n> 12 \n</n>", true, 12, true, 12, true, 12},
        {"<n></n>", true, 0, true, 0, true, 0},
        {"<n>0x10</n>", true, 16, true, 16, true, 16},
        {"<n>010</n>", true, 8, true, 10, true, 8},
        {"<n>-5</n>", true, -5, true, -5, true, 0xfffffffffffffffbULL},
        {"<n>2.5</n>", false, 0, true, 2.5, false, 0},
        {"<n>12abc</n>", false, 0, false, 0, false, 0},
        {"<n>2147483647</n>", true, 2147483647, true, 2147483647.0, true, 2147483647},
        {"<n>2147483648</n>", false, 0, true, 2147483648.0, true, 2147483648ULL},
        {"<n>-2147483649</n>", false, 0, true, -2147483649.0, true, 18446744071562067967ULL},
        {"<n>18446744073709551616</n>", false, 0, true, 18446744073709551616.0, false, 0},
        {"<n>1e999</n>", false, 0, false, 0, false, 0},
        {"<n/>", false, 0, false, 0, false, 0},
        {"<n>12</m>", false, 0, false, 0, false, 0},
        {"<n>12", false, 0, false, 0, false, 0},
        {"<n><m/></n>", false, 0, false, 0, false, 0},
        {"<m>1</m>", false, 0, false, 0, false, 0},
    };
    for (const Case& c : cases) {
        {
            Doc d(c.text);
            ASSERT_TRUE(d.start()) << c.text;
            // 77 is not an expected value in the table, so it shows both a success that stored
            // nothing and a failure that stored something.
            int v = 77;
            EXPECT_EQ(c.int_ok, d.reader.read_int_value("n", v)) << c.text;
            EXPECT_EQ(c.int_ok ? c.int_want : 77, v) << c.text;
        }
        {
            Doc d(c.text);
            ASSERT_TRUE(d.start()) << c.text;
            double v = 77;
            EXPECT_EQ(c.dbl_ok, d.reader.read_double_value("n", v)) << c.text;
            EXPECT_EQ(c.dbl_ok ? c.dbl_want : 77, v) << c.text;
        }
        {
            Doc d(c.text);
            ASSERT_TRUE(d.start()) << c.text;
            unsigned long long v = 77;
            EXPECT_EQ(c.u64_ok, d.reader.read_uint64_value("n", v)) << c.text;
            EXPECT_EQ(c.u64_ok ? c.u64_want : 77, v) << c.text;
        }
    }
}

// The bare tag <f/> means true, and so does a number other than zero, "0x10" included. Unlike the
// number readers, which take an empty element as 0, this one fails on <f></f>.
TEST(XmlBool, ReadBoolValue) {
    struct Case {
        const char* text;
        bool ok;
        bool want;
    } cases[] = {
        {"<f/>", true, true},
        {"<f />", true, true},
        {"<f>0</f>", true, false},
        {"<f>1</f>", true, true},
        {"<f>0x10</f>", true, true},
        {"<f> 2 </f>", true, true},
        {"<f></f>", false, false},
        {"<f>yes</f>", false, false},
        {"<f>1x</f>", false, false},
        {"<f>1</g>", false, false},
        {"<f>1", false, false},
        {"<g/>", false, false},
    };
    for (const Case& c : cases) {
        // Both starting values are tried: with just one, a flag that already equals the result
        // would hide a missing write or a write on failure.
        for (bool initial : {false, true}) {
            Doc d(c.text);
            ASSERT_TRUE(d.start()) << c.text;
            bool v = initial;
            EXPECT_EQ(c.ok, d.reader.read_bool_value("f", v)) << c.text;
            EXPECT_EQ(c.ok ? c.want : initial, v) << c.text;
        }
    }
}

// Although the read fails, the reader has moved past </f>. A caller that goes on to next_tag
// therefore gets <next/>, not a leftover end tag.
TEST(XmlBool, EmptyElementConsumesItsEndTag) {
    Doc d("<f></f><next/>");
    ASSERT_TRUE(d.start());
    bool v = false;
    EXPECT_FALSE(d.reader.read_bool_value("f", v));
    ASSERT_FALSE(d.reader.next_tag());
    EXPECT_STREQ("next/", d.reader.tag_text);
}

// The skip must stop at the right end tag: a nested element of the same name has its own, one
// inside a comment or CDATA does not count, and a stray </other> is passed over.
TEST(XmlSkip, SkipsWholeElement) {
    struct Case {
        const char* text;
        const char* after;  // the token next_tag gives after the skip
    } cases[] = {
        {"<unknown><a>text</a><b/>stray</unknown><next/>", "next/"},
        {"<unknown><unknown>x</unknown></unknown><next/>", "next/"},
        {"<unknown><!-- </unknown> --></unknown><next/>", "next/"},
        {"<unknown><![CDATA[</unknown>]]></unknown><next/>", "next/"},
        // A CDATA section of any length inside a skipped element is passed.
        {"<unknown><![CDATA[" "0123456789012345678901234567890123456789"
         "0123456789012345678901234567890123456789012345678901234567890123456789"
         "0123456789012345678901234567890123456789012345678901234567890123456789"
         "0123456789012345678901234567890123456789012345678901234567890123456789"
         "]]></unknown><next/>",
         "next/"},
        {"<unknown a=\"1\"><a b=\"2\"/></unknown><next/>", "next/"},
        {"<unknown></other></unknown><next/>", "next/"},
    };
    for (const Case& c : cases) {
        Doc d(c.text);
        ASSERT_TRUE(d.start()) << c.text;
        // The name handed over is the reader's own tag_text, so skip_element has to cope with an
        // argument that further reading may overwrite.
        d.reader.skip_element(d.reader.tag_text, false, "test");
        ASSERT_FALSE(d.reader.next_tag()) << c.text;
        EXPECT_STREQ(c.after, d.reader.tag_text) << c.text;
    }
}

TEST(XmlSkip, OverLongTagIsAbandoned) {
    // The 300-character tag has no end tag of its own, yet </unknown> must still end the skip and
    // leave <next/> as the next token.
    Doc d("<unknown><" + std::string(300, 'q') + "></unknown><next/>");
    ASSERT_TRUE(d.start());
    d.reader.skip_element(d.reader.tag_text, false, "test");
    ASSERT_FALSE(d.reader.next_tag());
    EXPECT_STREQ("next/", d.reader.tag_text);
}

// Such tags have no content to skip. The name is passed by hand with nothing read yet, so <next/>
// must still be the first token.
TEST(XmlSkip, ClosingAndSelfClosingConsumeNothing) {
    for (const char* tag : {"/a", "a/"}) {
        Doc d("<next/>");
        d.reader.skip_element(tag, false, "test");
        ASSERT_FALSE(d.reader.next_tag()) << tag;
        EXPECT_STREQ("next/", d.reader.tag_text) << tag;
    }
}

TEST(XmlSkip, UnclosedElementRunsToEndSilently) {
    Doc d("<unknown><a>text</unknown>");
    ASSERT_TRUE(d.start());
    d.reader.skip_element(d.reader.tag_text, false, "test");
    EXPECT_TRUE(d.reader.next_tag());
}

// The depth is there to catch a skip that uses stack space for each level, such as a recursive
// one.
TEST(XmlSkip, NestedHundredThousandDeep) {
    const int depth = 100000;
    std::string text;
    // A level takes 3 + 4 = 7 bytes, so 9 per level and 16 more hold the whole text without
    // growing the string.
    text.reserve(depth * 9 + 16);
    for (int i = 0; i < depth; i++) text += "<d>";
    for (int i = 0; i < depth; i++) text += "</d>";
    text += "<next/>";
    Doc d(text);
    ASSERT_TRUE(d.start());
    d.reader.skip_element(d.reader.tag_text, false, "test");
    ASSERT_FALSE(d.reader.next_tag());
    EXPECT_STREQ("next/", d.reader.tag_text);
}

TEST(XmlSkip, VerboseMessage) {
    Doc d("<unknown>1</unknown>");
    ASSERT_TRUE(d.start());
    // The capture has to start before the call; GetCapturedStderr ends it and returns the text.
    // The message adds the angle brackets, which tag_text does not hold.
    testing::internal::CaptureStderr();
    d.reader.skip_element(d.reader.tag_text, true, "parse_job");
    EXPECT_EQ("Unrecognized XML tag '<unknown>' in parse_job; skipping\n",
              testing::internal::GetCapturedStderr());
}

TEST(XmlFind, FindTextValue) {
    struct Case {
        const char* buf;
        const char* start_tag;
        bool ok;
        const char* want;
    } cases[] = {
        {"<soft_link>  ../../projects/app.exe\n</soft_link>", "<soft_link>", true,
         "../../projects/app.exe"},
        {"x<name a=\"1\"> a &amp; b </name>", "<name", true, "a & b"},
        {"<name></name>", "<name>", true, ""},
        {"<name>no end", "<name>", false, nullptr},
        {"<name", "<name", false, nullptr},
        {"<other>v</other>", "<name>", false, nullptr},
    };
    for (const Case& c : cases) {
        char out[64] = "unchanged";
        EXPECT_EQ(c.ok, find_text_value(c.buf, c.start_tag, out, sizeof out)) << c.buf;
        if (c.ok) {
            EXPECT_STREQ(c.want, out) << c.buf;
        }
    }
}

TEST(XmlFind, ValuesAreCut) {
    char out[4];
    EXPECT_TRUE(find_text_value("<a>abcdef</a>", "<a>", out, sizeof out));
    EXPECT_STREQ("abc", out);
}

// This is looser than read_bool_value: "yes" is found and gives false, and "0x10 tail" counts
// without an end tag. A number too large to convert still fails and leaves the flag alone. The
// name is passed without brackets, and the bare word in the text is no match.
TEST(XmlFind, FindBoolValue) {
    struct Case {
        const char* buf;
        bool ok;
        bool want;
    } cases[] = {
        {"<x><flag/></x>", true, true},
        {"<flag />", true, true},
        {"<flag>1</flag>", true, true},
        {"<flag>0</flag>", true, false},
        {"<flag>0x10 tail", true, true},
        {"<flag>yes</flag>", true, false},
        {"<flag>99999999999999999999999</flag>", false, false},
        {"flag mentioned only", false, false},
        {"<other>1</other>", false, false},
    };
    for (const Case& c : cases) {
        for (bool initial : {false, true}) {
            bool v = initial;
            EXPECT_EQ(c.ok, find_bool_value(c.buf, "flag", v)) << c.buf;
            EXPECT_EQ(c.ok ? c.want : initial, v) << c.buf;
        }
    }
}

TEST(XmlFind, FindQuotedValue) {
    const char* venue = "<venue name=\"home\">";
    char out[16];
    find_quoted_value(venue, "name", out, sizeof out);
    EXPECT_STREQ("home", out);
    // Old contents are put in first, so the empty string below shows that a missing attribute
    // clears the buffer. An unclosed quote gives the same result.
    strcpy(out, "stale");
    find_quoted_value(venue, "color", out, sizeof out);
    EXPECT_STREQ("", out);
    char small[3];
    find_quoted_value(venue, "name", small, sizeof small);
    EXPECT_STREQ("ho", small);
    find_quoted_value("<v name=\"open>", "name", out, sizeof out);
    EXPECT_STREQ("", out);
    find_quoted_value("<v a=\"&amp;\">", "a", out, sizeof out);
    EXPECT_STREQ("&amp;", out);  // nothing is decoded
}

TEST(XmlCopy, CopyElementLines) {
    struct Case {
        std::string rest;  // the file after the start tag
        int rc;
        std::string want;
    } cases[] = {
        {"\n<a>1</a>\n</project_preferences>\n<next/>\n", 0,
         "<project_preferences>\n\n<a>1</a>\n</project_preferences>\n"},
        // Text before the end tag on its line is content; a line start of
        // blanks alone is not.
        {"<a>1</a>  </project_preferences>", 0,
         "<project_preferences>\n<a>1</a>  </project_preferences>\n"},
        {"\n<a>1</a>\n \t</project_preferences> tail\n", 0,
         "<project_preferences>\n\n<a>1</a>\n</project_preferences>\n"},
        {"\n<a>1</a>\n", ERR_BAD_XML, ""},
        {"", ERR_BAD_XML, ""},
        // A line longer than the 255-character pieces, with the end tag
        // falling across two of them.
        {"\n" + std::string(250, 'p') + "</project_preferences>\n", 0,
         "<project_preferences>\n\n" + std::string(250, 'p') + "</project_preferences>\n"},
        {"\n<b>" + std::string(600, 'q') + "</b>\n</project_preferences>\n", 0,
         "<project_preferences>\n\n<b>" + std::string(600, 'q') +
             "</b>\n</project_preferences>\n"},
    };
    for (const Case& c : cases) {
        Doc d("<project_preferences>" + c.rest);
        ASSERT_TRUE(d.start());
        char* out = (char*)"not written";
        char* before = out;
        EXPECT_EQ(c.rc, copy_element_lines(&d.stream, "project_preferences", &out)) << c.rest;
        if (c.rc == 0) {
            EXPECT_EQ(c.want, out) << c.rest;
            free(out);
        } else {
            EXPECT_EQ(before, out) << c.rest;
        }
    }
}

TEST(XmlParserLoop, RecordParserShape) {
    // The loop every record parser runs: known fields, a nested unknown
    // element, stray text, and the record's own end tag.
    Doc d("<?xml version=\"1.0\"?>\n<job_desc>\n"
          "  <task>\n    <application>worker.exe</application>\n"
          "    <weight>2.5</weight>\n    <extra><deep>1</deep></extra>\n"
          "    stray\n    <multi_process/>\n  </task>\n</job_desc>\n");
    ASSERT_TRUE(d.reader.open_root("job_desc"));
    ASSERT_FALSE(d.reader.next_tag());
    // match_tag compares the current tag and reads nothing, so the loop below starts with the
    // first token inside <task>.
    ASSERT_TRUE(d.reader.match_tag("task"));
    char app[64] = "";
    double weight = 0;
    bool multi = false;
    int stray = 0;
    bool closed = false;
    while (!d.reader.next_tag()) {
        XML_READER& r = d.reader;
        // Text has to be sorted out before the tag checks. Blanks between tags give no token, so
        // "stray" is the one text token counted.
        if (!r.at_tag) {
            stray++;
            continue;
        }
        // Checked before the rest because skip_element consumes nothing for an end tag: without
        // this test the loop would run on past the record.
        if (r.match_tag("/task")) {
            closed = true;
            break;
        }
        // The chain relies on a reader returning false without reading on when the name differs,
        // so the next one sees the same tag. For <extra> the three calls fail in turn and the skip
        // below takes it whole, <deep> included.
        if (r.read_text_value("application", app, sizeof app)) continue;
        if (r.read_double_value("weight", weight)) continue;
        if (r.read_bool_value("multi_process", multi)) continue;
        r.skip_element(r.tag_text, false, "test");
    }
    EXPECT_TRUE(closed);
    EXPECT_STREQ("worker.exe", app);
    EXPECT_EQ(2.5, weight);
    EXPECT_TRUE(multi);
    EXPECT_EQ(1, stray);
}
