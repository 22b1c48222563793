// The XML reader: tokens, limits, typed readers, skipping, the buffer value
// finders and the element copy.  Input goes through real stdio files, so the
// same tests run in the native sanitizer tree and under Wine.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/errors.h"
#include "support/xml.h"
#include "tests/test_util.h"

namespace {

// A reader over a scratch file holding exactly the given bytes (NULs
// included; see file_with).
struct Doc {
    FILE* f;
    TEXT_STREAM stream;
    XML_READER reader;

    explicit Doc(const std::string& text) : f(file_with(text)), stream(f), reader(&stream) {}
    ~Doc() {
        if (f) fclose(f);
    }
    // Every token next_tag gives until it returns true, tags marked with <>.
    std::vector<std::string> tokens() {
        std::vector<std::string> out;
        while (f && !reader.next_tag()) {
            out.push_back(reader.at_tag ? "<" + std::string(reader.tag_text) + ">"
                                        : std::string(reader.tag_text));
        }
        return out;
    }
    // Reads the first token, which the test means to be the start tag.
    bool start() {
        return f && !reader.next_tag() && reader.at_tag;
    }
};

typedef std::vector<std::string> Tokens;

}  // namespace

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
    EXPECT_STREQ("name=\"in.zip\"  size='12'", attr);
    // The attribute buffer is reset for every tag.
    ASSERT_FALSE(d.reader.next_tag(attr, sizeof attr));
    EXPECT_STREQ("next", d.reader.tag_text);
    EXPECT_STREQ("", attr);

    // Over-long attribute text is cut silently; the tag is still read.
    Doc cut("<file name=\"abcdefgh\"><b>");
    char small[6];
    memset(small, 'Z', sizeof small);
    ASSERT_FALSE(cut.reader.next_tag(small, sizeof small));
    EXPECT_STREQ("file", cut.reader.tag_text);
    EXPECT_STREQ("name=", small);
    ASSERT_FALSE(cut.reader.next_tag(small, sizeof small));
    EXPECT_STREQ("b", cut.reader.tag_text);
}

TEST(XmlTokens, NulByteEndsTheInput) {
    Doc d(std::string("<a>1</a>\0<b>2</b>", 17));
    EXPECT_EQ((Tokens{"<a>", "1", "</a>"}), d.tokens());
    EXPECT_TRUE(d.reader.next_tag());  // and stays ended

    Doc in_text(std::string("<a>12\0</a>", 10));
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
    EXPECT_TRUE(d.reader.next_tag());
    EXPECT_TRUE(d.reader.at_tag);  // unchanged by the failed read
    EXPECT_LE(strlen(d.reader.tag_text), 246u);
}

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

// Values come out in UTF-8, read in the encoding the document declares (or
// its byte-order mark); without a declaration in the system's code page,
// which under Wine is 1252 and elsewhere UTF-8 already.  A character
// reference names a character whatever the encoding.
TEST(XmlText, ValuesComeOutInUtf8ByTheDeclaredEncoding) {
#ifdef _WIN32
    const char* system_e9 = "données";  // code page 1252
    const char* system_80 = "€";
#else
    const char* system_e9 = "donn\xE9" "es";  // the bytes as they are
    const char* system_80 = "\x80";
#endif
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r><x>donn\xC3\xA9" "es \xE7\xB5\x90</x></r>", "données 結"},
        {"<?xml version='1.0' encoding='utf8' ?><r><x>\xF0\x9F\x98\x80</x></r>", "😀"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><x>donn\xE9" "es \xA9</x></r>", "données ©"},
        {"<?xml version=\"1.0\" encoding = \"Latin1\"?><r><x>\xFC</x></r>", "ü"},
        {"\xEF\xBB\xBF<r><x>\xE7\xB5\x90</x></r>", "結"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><x>\xC3\xA9</x></r>", "é"},
        {"<r><x>donn\xE9" "es</x></r>", system_e9},
        {"<?xml version=\"1.0\"?><r><x>donn\xE9" "es</x></r>", system_e9},
        {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><r><x>\x80</x></r>", system_80},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><x>caf\xE9 &#233;</x></r>", "café é"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><x><![CDATA[\xE9&#233;]]></x></r>", "é&#233;"},
    };
    for (const Case& c : cases) {
        Doc d(c.text);
        ASSERT_TRUE(d.reader.open_root("r")) << c.text;
        ASSERT_FALSE(d.reader.next_tag()) << c.text;
        std::string str;
        EXPECT_TRUE(d.reader.read_string_value("x", str)) << c.text;
        EXPECT_EQ(str, c.want) << c.text;

        Doc t(c.text);
        ASSERT_TRUE(t.reader.open_root("r")) << c.text;
        ASSERT_FALSE(t.reader.next_tag()) << c.text;
        char out[64] = "";
        EXPECT_TRUE(t.reader.read_text_value("x", out, sizeof out)) << c.text;
        EXPECT_STREQ(out, c.want) << c.text;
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
        for (bool initial : {false, true}) {
            Doc d(c.text);
            ASSERT_TRUE(d.start()) << c.text;
            bool v = initial;
            EXPECT_EQ(c.ok, d.reader.read_bool_value("f", v)) << c.text;
            EXPECT_EQ(c.ok ? c.want : initial, v) << c.text;
        }
    }
}

TEST(XmlBool, EmptyElementConsumesItsEndTag) {
    Doc d("<f></f><next/>");
    ASSERT_TRUE(d.start());
    bool v = false;
    EXPECT_FALSE(d.reader.read_bool_value("f", v));
    ASSERT_FALSE(d.reader.next_tag());
    EXPECT_STREQ("next/", d.reader.tag_text);
}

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
        d.reader.skip_element(d.reader.tag_text, false, "test");
        ASSERT_FALSE(d.reader.next_tag()) << c.text;
        EXPECT_STREQ(c.after, d.reader.tag_text) << c.text;
    }
}

TEST(XmlSkip, OverLongTagIsAbandoned) {
    Doc d("<unknown><" + std::string(300, 'q') + "></unknown><next/>");
    ASSERT_TRUE(d.start());
    d.reader.skip_element(d.reader.tag_text, false, "test");
    ASSERT_FALSE(d.reader.next_tag());
    EXPECT_STREQ("next/", d.reader.tag_text);
}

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

TEST(XmlSkip, NestedHundredThousandDeep) {
    const int depth = 100000;
    std::string text;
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
    testing::internal::CaptureStderr();
    d.reader.skip_element(d.reader.tag_text, true, "parse_job");
    EXPECT_EQ("Unrecognized XML tag '<unknown>' in parse_job; skipping\n",
              testing::internal::GetCapturedStderr());
}

TEST(XmlFind, FindTextAndStringValue) {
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
        std::string s;
        EXPECT_EQ(c.ok, find_string_value(c.buf, c.start_tag, s)) << c.buf;
        if (c.ok) {
            EXPECT_EQ(c.want, s) << c.buf;
        }
    }
}

TEST(XmlFind, ValuesAreCut) {
    char out[4];
    EXPECT_TRUE(find_text_value("<a>abcdef</a>", "<a>", out, sizeof out));
    EXPECT_STREQ("abc", out);
    std::string s;
    std::string buf = "<a>" + std::string(2000, 'v') + "</a>";
    EXPECT_TRUE(find_string_value(buf.c_str(), "<a>", s));
    EXPECT_EQ(std::string(1023, 'v'), s);
}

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
        {"<a>1</a>  </project_preferences>", 0,
         "<project_preferences>\n</project_preferences>\n"},
        {"\n<a>1</a>\n", ERR_BAD_XML, ""},
        {"", ERR_BAD_XML, ""},
        // A line longer than the 255-character pieces, with the end tag
        // falling across two of them.
        {"\n" + std::string(250, 'p') + "</project_preferences>\n", 0,
         "<project_preferences>\n\n</project_preferences>\n"},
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
    ASSERT_TRUE(d.reader.match_tag("task"));
    char app[64] = "";
    double weight = 0;
    bool multi = false;
    int stray = 0;
    bool closed = false;
    while (!d.reader.next_tag()) {
        XML_READER& r = d.reader;
        if (!r.at_tag) {
            stray++;
            continue;
        }
        if (r.match_tag("/task")) {
            closed = true;
            break;
        }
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
