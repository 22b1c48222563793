// Scenario tests of the job file's encodings with the real vorrin.exe under
// slotsim: a task's output named in the job file in every encoding the file
// may be in is made and packed under its right name.  The same program runs
// twice (tests/runner_encoding.cmake): as runner_encoding_test on a PC
// whose system code page is 1252 (Western Europe, the tree's Wine prefix)
// and as runner_encoding_932_test on a Japanese one (code page 932: Wine
// takes the code page from the Linux locale of its processes).  Where the
// two differ, the cases say what each PC makes of the file.
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/zip.h"
#include "tests/runner_harness.h"

namespace {

// The code page this program was built to run under (1252 or 932).
const unsigned EXPECTED_ACP = VORRIN_EXPECTED_ACP;

// A job of one fixture task that touches each of names (given in the job
// file's own bytes), packing every .out file into out.zip.
std::string touching_job(const std::string& declaration, const std::vector<std::string>& names) {
    std::string actions;
    for (const std::string& n : names) actions += (actions.empty() ? "touch " : " touch ") + n;
    return declaration +
           "<job_desc>\n"
           "  <task>\n"
           "    <application>" + xml_escape(fixture_exe()) + "</application>\n"
           "    <command_line>" + actions + "</command_line>\n"
           "  </task>\n"
           "  <zip_output>\n"
           "    <zipfilename>out.zip</zipfilename>\n"
           "    <filename>\\.out$</filename>\n"
           "  </zip_output>\n"
           "</job_desc>\n";
}

// The names of the members of the slot's out.zip, or one "<...>" line
// saying why there are none.
std::vector<std::string> packed(const TEST_SLOT& s) {
    std::vector<ZIP_ENTRY> entries;
    int rc = zip_list(s.path("out.zip"), entries);
    if (rc != 0) return {"<no out.zip: " + std::to_string(rc) + ">"};
    std::vector<std::string> names;
    for (const ZIP_ENTRY& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

// UTF-16 of UTF-8 text, with its byte-order mark.
std::string utf16(const std::string& utf8, bool le) {
    std::wstring w = wide_name(utf8);
    std::string out = le ? "\xFF\xFE" : "\xFE\xFF";
    for (wchar_t c : w) {
        char hi = (char)((unsigned)c >> 8), lo = (char)((unsigned)c & 0xFF);
        out += le ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

const std::string DECLARE = "<?xml version=\"1.0\" encoding=\"";
const std::string DECLARED = "\"?>\n";

}  // namespace

// The program runs on the PC it was built for: otherwise every case below
// would test the other one.
TEST(EncodingPc, TheSystemCodePageIsTheOneOfThisProgram) {
    EXPECT_EQ(GetACP(), EXPECTED_ACP) << "the Wine process did not get the locale of its ctest entry "
                                         "(LC_ALL and LOCPATH, see tests/runner_encoding.cmake)";
}

// How one job file is read on this PC: the output files it names are
// made, packed under those names, and the run ends with 0; or, where the
// text cannot be what it says, nothing runs (-112) and stderr.txt says
// where.
struct ENCODING_CASE {
    const char* name;
    std::string job;                   // the whole job file, as bytes
    std::vector<std::string> made;     // UTF-8 names that the task makes and out.zip holds; empty: refused
    std::string refusal;               // with nothing made: a line of stderr.txt
};

static void check_case(const ENCODING_CASE& c) {
    SCOPED_TRACE(c.name);
    TEST_SLOT s((std::string("enc_") + c.name).c_str());
    s.write("job.xml", c.job);
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    if (c.made.empty()) {
        EXPECT_EQ(r.code, -112) << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, c.refusal)) << "no [" << c.refusal << "]\n" << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, " can't parse job file: -112\n")) << r.describe();
        EXPECT_FALSE(s.exists("out.zip")) << r.describe();
        return;
    }
    EXPECT_EQ(r.code, 0) << r.describe();
    for (const std::string& name : c.made) EXPECT_TRUE(s.exists(name)) << name << "\n" << r.describe();
    std::vector<std::string> made = c.made;
    std::sort(made.begin(), made.end());
    EXPECT_EQ(packed(s), made) << r.describe();
}

// Character references in hexadecimal, as in decimal: in the command line
// that names the output files, the names come out whole.
TEST(RunnerEncoding, HexadecimalReferencesNameTheOutputs) {
    check_case({"hex", touching_job("", {"r&#xE9;sultat.out", "fran&#xE7;ais&#x7D50;&#x1F600;.out", "donn&#233;es.out"}),
                {"résultat.out", "français結😀.out", "données.out"}, ""});
}

// A declared encoding is read through the system's code page of that name
// on every PC, whatever its own code page is.
TEST(RunnerEncoding, DeclaredEncodingsReadTheSameOnEveryPc) {
    const ENCODING_CASE cases[] = {
        {"cp1252", touching_job(DECLARE + "windows-1252" + DECLARED, {"r\xE9sum\xE9.out", "\x80.out"}), {"résumé.out", "€.out"}, ""},
        {"sjis", touching_job(DECLARE + "Shift_JIS" + DECLARED, {"\x8C\x8B\x89\xCA.out"}), {"結果.out"}, ""},
        {"latin9", touching_job(DECLARE + "ISO-8859-15" + DECLARED, {"\xA4.out"}), {"€.out"}, ""},
        {"latin1", touching_job(DECLARE + "ISO-8859-1" + DECLARED, {"\xE9t\xE9.out"}), {"été.out"}, ""},
        {"unknown", touching_job(DECLARE + "x-klingon" + DECLARED, {"a.out"}), {},
         "job.xml:1:1: encoding \"x-klingon\" is not one vorrin can read\n"},
    };
    for (const ENCODING_CASE& c : cases) check_case(c);
}

// A file without a declaration is read as UTF-8 when the whole of it is
// UTF-8 (as modern editors save it), and in the PC's own code page when it
// is not: there the same bytes mean what that code page makes of them.
TEST(RunnerEncoding, UndeclaredTextIsUtf8OrThePcsCodePage) {
    bool japanese = GetACP() == 932;
    const ENCODING_CASE cases[] = {
        {"utf8", touching_job("", {"donn\xC3\xA9" "es_\xE7\xB5\x90\xE6\x9E\x9C.out"}), {"données_結果.out"}, ""},
        // Code page 1252 bytes: on a Japanese PC "\xE9s" is one letter, and
        // "\xE9." none (Windows would make "r駸um・out" of it): its place is
        // that second "\xE9".
        {"cp1252_bytes", touching_job("", {"r\xE9sum\xE9.out"}), japanese ? std::vector<std::string>{} : std::vector<std::string>{"résumé.out"},
         "job.xml:4:29: text that is neither UTF-8 nor of code page 932, the system's (the file declares no encoding)\n"},
        {"sjis_bytes", touching_job("", {"\x8C\x8B\x89\xCA.out"}), {japanese ? "結果.out" : "Œ‹‰Ê.out"}, ""},
    };
    for (const ENCODING_CASE& c : cases) check_case(c);
}

// UTF-16 with its byte-order mark, as Notepad saves "Unicode".
TEST(RunnerEncoding, Utf16WithItsByteOrderMark) {
    std::string lf = touching_job(DECLARE + "UTF-16" + DECLARED, {"donn\xC3\xA9" "es_\xE7\xB5\x90\xE6\x9E\x9C.out"});
    std::string job;
    for (char c : lf) job += c == '\n' ? std::string("\r\n") : std::string(1, c);
    check_case({"utf16le", utf16(job, true), {"données_結果.out"}, ""});
    check_case({"utf16be", utf16(job, false), {"données_結果.out"}, ""});
}
