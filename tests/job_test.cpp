// The job description reader: the example job file read whole, the edge
// cases of the grammar with their messages on standard error or kept for a
// report, a pattern that does not compile, and the macro substitution.  Every test
// runs in a fresh temporary directory as its working directory.
// Portable: native sanitizer tree and Wine.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "runner/job.h"
#include "tests/test_util.h"

namespace {


// Replaces the log prefix "HH:MM:SS (pid):" at the start of each line by
// "P:" so that lines can be compared exactly.
std::string strip_prefixes(const std::string& text) {
    // Works line by line and leaves a line without the full prefix as it is, so messages written
    // with no prefix, such as "REGEXP ERROR: unterminated ()", come through unchanged and the
    // tests can tell the two kinds apart.
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        // The newline stays part of the line, so the result keeps the line structure of the input.
        // A last line without one is taken up to the end of the text, and pos then moves to
        // text.size(), which ends the loop.
        std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos + 1);
        pos = eol == std::string::npos ? text.size() : eol + 1;
        // The length test comes first because the checks after it index up to line[9]. For
        // "12:34:56 (789): text" the colons are at 2 and 5, the space at 8 and the parenthesis at
        // 9, so the process number starts at 10.
        bool prefixed = line.size() > 12 && line[2] == ':' && line[5] == ':' && line[8] == ' ' && line[9] == '(';
        size_t close = prefixed ? line.find("):", 10) : std::string::npos;
        // Digits alone may stand between the parentheses: the first character that is no digit has
        // to be the closing one. In "12:34:56 (789): text" both searches give 13, and substr(15)
        // keeps " text", so the line becomes "P: text". With "(78x):" the searches differ and the
        // line stays whole.
        if (close != std::string::npos && line.find_first_not_of("0123456789", 10) == close) {
            line = "P:" + line.substr(close + 2);
        }
        out += line;
    }
    return out;
}

// What a test reads into, and the macros it reads with.
JOB_DESC job_desc;
// Both objects outlive a single read, and neither read() nor the tests' direct calls of
// read_job_file clear them first. A test that reads more than once therefore calls reset_globals()
// between the reads and sets its macros after that call.
JOB_MACROS macros;

// The compiled patterns are held as raw pointers and released with free(). The vector still holds
// the freed pointers afterwards, so job_desc has to be replaced before anything looks at the
// patterns again; reset_globals() does both in that order.
void free_patterns() {
    for (REGEXP* re : job_desc.zip_output.patterns) free(re);
}

void reset_globals() {
    // Has to come before the assignment below: replacing job_desc drops the pointers, and the
    // compiled patterns could then no longer be freed.
    free_patterns();
    job_desc = JOB_DESC();
    macros = JOB_MACROS();
}

// A fresh working directory per test, left and removed afterwards.
class JobFile : public testing::Test {
protected:
    // googletest makes a new fixture object for each test, so cwd_ is a new directory each time.
    // If it could not be entered, the fatal failure here keeps the test body from running, and no
    // job.xml is written into whatever directory the process is in.
    void SetUp() override {
        ASSERT_TRUE(cwd_.entered());
        reset_globals();
    }
    // Runs even when SetUp failed, which is why it asks again whether the directory was entered.
    // The globals are reset first so that the patterns of the last read are freed in either case.
    void TearDown() override {
        reset_globals();
        if (!cwd_.entered()) return;  // the removals below are for that directory only
        // A test that writes job.xml several times has the name in the list several times. The
        // later removals then fail, and their result is ignored on purpose; the check for an empty
        // directory below is what catches a file that really stayed, or one the code under test
        // created.
        for (const std::string& f : files_) remove(f.c_str());
        EXPECT_TRUE(cwd_.is_empty()) << "left behind: " << cwd_.dir();
    }
    // Files have to be created through this method, or be removed by the test itself: TearDown
    // deletes just the names recorded here and fails the test when anything else is left.
    void write(const std::string& name, const std::string& text) {
        write_whole_file(name, text);
        files_.push_back(name);
    }
    // Writes job.xml, reads it, returns the result and what was written to
    // standard error (prefixes stripped).
    int read(const std::string& job, std::string* err = nullptr) {
        // Written before the capture starts, so the captured text holds what read_job_file wrote
        // and nothing from preparing the file. The text is taken while the capture object is still
        // alive.
        write("job.xml", job);
        StderrCapture cap;
        int rc = read_job_file(job_desc, macros);
        std::string text = strip_prefixes(cap.text());
        // Callers that check the result code alone pass no string, and what was written to
        // standard error is then dropped. A caller's string is overwritten, not appended to, so
        // one string can serve several reads.
        if (err) *err = text;
        return rc;
    }
    // Takes the pattern by its place in file order, counted over all <zip_output> elements. at()
    // throws for an index that does not exist, so a missing pattern shows up as a failed test and
    // not as a read past the vector. A return of 1 from re_exec_w is the match; other results
    // count as not selected.
    static bool selects(size_t pattern, const char* name) {
        return re_exec_w(job_desc.zip_output.patterns.at(pattern), name, 0, nullptr) == 1;
    }

    // Constructed with the fixture, before SetUp runs, so SetUp can only ask whether entering
    // worked.
    TEMP_CWD cwd_{"job"};
    std::vector<std::string> files_;
};

// The doubled backslash is C++ escaping: the file holds the pattern \.out$, a literal dot and an
// end anchor. ExampleReadWhole compares each value with this text, so a change here needs the
// matching change there.
const char kExample[] =
    "<?xml version=\"1.0\"?>\n"
    "<job_desc>\n"
    "    <unzip_input>\n"
    "        <zipfilename>input.zip</zipfilename>\n"
    "    </unzip_input>\n"
    "    <task>\n"
    "        <application>worker</application>\n"
    "        <command_line>-t $NTHREADS data.in</command_line>\n"
    "        <stdout_filename>worker_out.txt</stdout_filename>\n"
    "        <fraction_done_filename>progress</fraction_done_filename>\n"
    "        <checkpoint_filename>state.chk</checkpoint_filename>\n"
    "        <weight>3</weight>\n"
    "    </task>\n"
    "    <zip_output>\n"
    "        <zipfilename>results.zip</zipfilename>\n"
    "        <filename>\\.out$</filename>\n"
    "    </zip_output>\n"
    "</job_desc>\n";

// Reads one complete job and checks the fields it sets as well as the ones it leaves out, so a
// changed default in the task or process structure shows up here. The sizes are checked with
// ASSERT before element 0 is used, since indexing an empty vector would be undefined.
TEST_F(JobFile, ExampleReadWhole) {
    macros.nthreads = 3;
    std::string err;
    ASSERT_EQ(0, read(kExample, &err));
    EXPECT_EQ("", err);
    ASSERT_EQ(1u, job_desc.unzip_input.zipfilenames.size());
    EXPECT_EQ("input.zip", job_desc.unzip_input.zipfilenames[0]);
    ASSERT_EQ(1u, job_desc.tasks.size());
    EXPECT_TRUE(job_desc.daemons.empty());
    const TASK& t = job_desc.tasks[0];
    EXPECT_EQ("worker", t.application);
    // The number comes from macros.nthreads, set to 3 before the read; the text around the macro
    // is kept as it is.
    EXPECT_EQ("-t 3 data.in", t.command_line);
    EXPECT_EQ("worker_out.txt", t.stdout_filename);
    EXPECT_EQ("progress", t.fraction_done_filename);
    EXPECT_EQ("state.chk", t.checkpoint_filename);
    // Comparing doubles exactly is sound here because 3 has an exact binary form. The same holds
    // for 0.5, 2.5 and 12.5 in the tests below.
    EXPECT_EQ(3.0, t.weight);
    // Everything the file does not name keeps its default.
    EXPECT_EQ("", t.exec_dir);
    EXPECT_TRUE(t.setenv.empty());
    EXPECT_EQ("", t.stdin_filename);
    EXPECT_EQ("", t.stderr_filename);
    EXPECT_FALSE(t.daemon);
    EXPECT_FALSE(t.append_cmdline_args);
    EXPECT_FALSE(t.multi_process);
    EXPECT_EQ(0.0, t.time_limit);
    EXPECT_EQ(0u, t.process.pid);
    EXPECT_EQ(nullptr, t.process.handle);
    EXPECT_TRUE(t.process.checkpoint_first_look);
    EXPECT_EQ("results.zip", job_desc.zip_output.zipfilename);
    ASSERT_EQ(1u, job_desc.zip_output.patterns.size());
    EXPECT_TRUE(selects(0, "run.out"));
    // The end anchor makes the difference: "run.out.bak" contains ".out", but not at its end.
    EXPECT_FALSE(selects(0, "run.out.bak"));
}

// Gives each element of a task a value different from its default where it can, and repeats two of
// them: a second <setenv> is added to the list, while a second <command_line> replaces the first.
// The flags are covered in three forms: 0, 1 and the self-closing tag, which means true.
TEST_F(JobFile, EveryTaskElement) {
    macros.nthreads = 8;
    std::string err;
    ASSERT_EQ(0, read("<job_desc><task>"
                      "<application>$PROJECT_DIR/bin/app.exe</application>"
                      "<exec_dir>$PROJECT_DIR/work</exec_dir>"
                      "<setenv>A=1</setenv>"
                      "<stdin_filename>in.txt</stdin_filename>"
                      "<stdout_filename>out.txt</stdout_filename>"
                      "<stderr_filename>err.txt</stderr_filename>"
                      "<command_line>x</command_line>"
                      "<checkpoint_filename>c.chk</checkpoint_filename>"
                      "<fraction_done_filename>fd</fraction_done_filename>"
                      "<weight>0.5</weight>"
                      "<daemon>0</daemon>"
                      "<multi_process/>"
                      "<append_cmdline_args>1</append_cmdline_args>"
                      "<time_limit>12.5</time_limit>"
                      "<setenv>B=$NTHREADS</setenv>"
                      "<command_line>-n $NTHREADS</command_line>"
                      "</task></job_desc>",
                      &err));
    EXPECT_EQ("", err);
    ASSERT_EQ(1u, job_desc.tasks.size());
    const TASK& t = job_desc.tasks[0];
    EXPECT_EQ("$PROJECT_DIR/bin/app.exe", t.application);  // resolved at launch, not here
    // macros.project_dir is empty after the reset in SetUp, and an empty project directory is
    // replaced by a dot, so "$PROJECT_DIR/work" becomes "./work".
    EXPECT_EQ("./work", t.exec_dir);
    // The two values stand apart in the file with other elements between them, and still end up in
    // one list in file order. The macro in the second is replaced on the way, which gives "B=8".
    EXPECT_EQ((std::vector<std::string>{"A=1", "B=8"}), t.setenv);
    EXPECT_EQ("in.txt", t.stdin_filename);
    EXPECT_EQ("out.txt", t.stdout_filename);
    EXPECT_EQ("err.txt", t.stderr_filename);
    EXPECT_EQ("-n 8", t.command_line);  // the later element overwrites
    EXPECT_EQ("c.chk", t.checkpoint_filename);
    EXPECT_EQ("fd", t.fraction_done_filename);
    EXPECT_EQ(0.5, t.weight);
    EXPECT_FALSE(t.daemon);
    EXPECT_TRUE(t.multi_process);
    EXPECT_TRUE(t.append_cmdline_args);
    EXPECT_EQ(12.5, t.time_limit);
}

// One row of the grammar table: the text of the job file, the expected result code, the exact
// messages with their prefix reduced to "P:", and how many tasks and daemons job_desc holds
// afterwards. The counts matter for refused files too, because tasks that were read before or
// despite the fault stay in the structure.
struct Case {
    const char* name;
    std::string job;
    int rc;
    std::string err;
    size_t tasks;
    size_t daemons;
};

// Runs each row through a full read and compares code, messages and counts. Unknown elements and
// stray text give messages and still return 0, while a document whose shape cannot be relied on,
// with a wrong root, no element or an element left open, returns -112. A caller has to go by the
// code, since a refused file can leave tasks in job_desc: the row without a closing tag leaves 2.
TEST_F(JobFile, EdgeCases) {
    // Places are line:column, both from 1, and point at the "<" of the tag. "<job_desc>" takes 10
    // columns and "<task>" 6, so the first child of a task on the same line is at 1:17. In the row
    // on characters, <command_line> ends at column 30, the two-byte letter is column 31, the end
    // tag fills 32 to 46 and <x> is at 47; counting bytes would give 48.
    const Case cases[] = {
        {"empty job_desc", "<job_desc></job_desc>", 0, "", 0, 0},
        {"declaration and comments", "<?xml version=\"1.0\"?>\n<!-- c -->\n<job_desc>\n<!-- x -->\n</job_desc>\n", 0, "", 0, 0},
        {"no closing tag", "<job_desc><task></task><task></task>\n", -112,
         "P: job.xml:1:1: <job_desc> opened here is never closed\n", 2, 0},
        {"wrong root", "<job><task></task></job>", -112, "P: job.xml:1:1: the root element is <job>, not <job_desc>\n",
         0, 0},
        {"near root", "<?xml version=\"1.0\"?>\n<jobdesc></jobdesc>", -112,
         "P: job.xml:2:1: the root element is <jobdesc>, not <job_desc>: did you mean <job_desc>?\n", 0, 0},
        {"empty file", "", -112, "P: job.xml holds no element: a job file is one <job_desc> element\n", 0, 0},
        {"task cut off at the end", "<job_desc><task><application>a</application>", -112,
         "P: job.xml:1:11: <task> opened here is never closed\n", 0, 0},
        // One </task> written <task>: with a second task after it, the
        // reader would run the two merged, and with none it would meet
        // </job_desc> inside the task.  Either way the place is named and
        // nothing runs.
        {"end tag written as a start tag, one task",
         "<job_desc>\n  <task>\n    <application>a</application>\n  <task>\n</job_desc>\n", -112,
         "P: job.xml:4:3: unknown element <task> inside <task>, passed over: <task> belongs inside <job_desc>\n"
         "P: job.xml:4:3: <task> opened here is never closed\n", 0, 0},
        {"end tag written as a start tag, two tasks",
         "<job_desc>\n  <task>\n    <application>a</application>\n  <task>\n  <task>\n"
         "    <application>b</application>\n  </task>\n</job_desc>\n",
         -112,
         "P: job.xml:4:3: unknown element <task> inside <task>, passed over: <task> belongs inside <job_desc>\n"
         "P: job.xml:4:3: <task> opened here is never closed\n", 1, 0},
        {"misspelt end tag", "<job_desc><task><application>a</applicaton></task></job_desc>", -112,
         "P: job.xml:1:17: <application> opened here is never closed\n", 1, 0},
        {"columns count characters", "<job_desc><task><command_line>\xc3\xa9</command_line><x></task></job_desc>",
         -112,
         "P: job.xml:1:47: unknown element <x> inside <task>, passed over\n"
         "P: job.xml:1:47: <x> opened here is never closed\n",
         1, 0},
        {"daemon 1", "<job_desc><task><daemon>1</daemon></task><task></task></job_desc>", 0, "", 1, 1},
        {"daemon self-closing", "<job_desc><task><daemon/></task></job_desc>", 0, "", 0, 1},
        {"daemon 0", "<job_desc><task><daemon>0</daemon></task></job_desc>", 0, "", 1, 0},
        {"unknown element in task",
         "<job_desc><task><priority>3</priority></task></job_desc>", 0,
         "P: job.xml:1:17: unknown element <priority> inside <task>, passed over\n"
         "P: TASK::parse(): unexpected text 3\n", 1, 0},
        {"misspelt element in task", "<job_desc><task>\n<checkpoint_file>a.chk</checkpoint_file></task></job_desc>", 0,
         "P: job.xml:2:1: unknown element <checkpoint_file> inside <task>, passed over: did you mean "
         "<checkpoint_filename>?\n"
         "P: TASK::parse(): unexpected text a.chk\n", 1, 0},
        {"element of another level", "<job_desc><task><zipfilename>a.zip</zipfilename></task></job_desc>", 0,
         "P: job.xml:1:17: unknown element <zipfilename> inside <task>, passed over: <zipfilename> belongs inside "
         "<unzip_input> or <zip_output>\n"
         "P: TASK::parse(): unexpected text a.zip\n", 1, 0},
        {"unknown top-level element", "<job_desc>\n<note>hi</note>\n</job_desc>", 0,
         "P: unexpected tag in job.xml: note\n"
         "P: job.xml:2:1: unknown element <note> inside <job_desc>, passed over\n"
         "P: unexpected text in job.xml: hi\n"
         "P: unexpected tag in job.xml: /note\n",
         0, 0},
        {"stray text at top level", "<job_desc>junk<task></task></job_desc>", 0,
         "P: unexpected text in job.xml: junk\n", 1, 0},
        {"stray end tag at top level", "<job_desc></task></job_desc>", 0,
         "P: unexpected tag in job.xml: /task\n", 0, 0},
        {"self-closing task is no task", "<job_desc><task/></job_desc>", 0,
         "P: unexpected tag in job.xml: task/\n", 0, 0},
        {"tags are case-sensitive", "<job_desc><Task></Task></job_desc>", 0,
         "P: unexpected tag in job.xml: Task\n"
         "P: job.xml:1:11: unknown element <Task> inside <job_desc>, passed over: did you mean <task>? (names are "
         "case-sensitive)\n"
         "P: unexpected tag in job.xml: /Task\n",
         0, 0},
        {"stray text in task", "<job_desc><task>x<weight>2</weight></task></job_desc>", 0,
         "P: TASK::parse(): unexpected text x\n", 1, 0},
        {"bad weight is silent", "<job_desc><task><weight>abc</weight></task></job_desc>", 0, "", 1, 0},
        {"unknown children of unzip_input",
         "<job_desc><unzip_input>junk<other>v</other></unzip_input></job_desc>", 0,
         "P: unexpected tag in job.xml: junk\n"
         "P: unexpected tag in job.xml: other\n"
         "P: job.xml:1:28: unknown element <other> inside <unzip_input>, passed over\n"
         "P: unexpected tag in job.xml: v\n"
         "P: unexpected tag in job.xml: /other\n",
         0, 0},
        {"unzip_input cut off", "<job_desc><unzip_input><zipfilename>a</zipfilename>", -112,
         "P: job.xml:1:11: <unzip_input> opened here is never closed\n", 0, 0},
        {"unknown child of zip_output", "<job_desc><zip_output><x/></zip_output></job_desc>", 0,
         "P: unexpected tag in job.xml: x/\n"
         "P: job.xml:1:23: unknown element <x/> inside <zip_output>, passed over\n", 0, 0},
        {"zip_output cut off", "<job_desc><zip_output>", -112, "P: job.xml:1:11: <zip_output> opened here is never closed\n",
         0, 0},
    };
    for (const Case& c : cases) {
        // Needed in each round: without it, tasks and daemons of the row before could be counted
        // in this one, and its compiled patterns would not be freed before the next read.
        reset_globals();
        std::string err;
        // EXPECT and not ASSERT, so one failing row does not hide the rows after it; the row's
        // name in the message tells which one it was.
        EXPECT_EQ(c.rc, read(c.job, &err)) << c.name;
        EXPECT_EQ(c.err, err) << c.name;
        EXPECT_EQ(c.tasks, job_desc.tasks.size()) << c.name;
        EXPECT_EQ(c.daemons, job_desc.daemons.size()) << c.name;
    }
}

// Text that is not what the file says it is, a character reference that
// names nothing and an encoding that cannot be read refuse the whole job
// (-112), one line for each place; the lines about the document's shape
// that might follow from them are not written.
TEST_F(JobFile, FaultsOfTheTextRefuseTheJob) {
    const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    struct TextCase {
        const char* name;
        std::string job;
        std::string err;
    } cases[] = {
        {"declared UTF-8, saved in Latin-1",
         utf8 + "<job_desc>\n  <unzip_input>\n    <zipfilename>r\xE9sultats.zip</zipfilename>\n  </unzip_input>\n</job_desc>\n",
         "P: job.xml:4:19: text that is not UTF-8, as the file declares\n"},
        {"a reference that names no character",
         "<job_desc>\n<task>\n  <application>r&#xD800;sultat.exe</application>\n</task>\n</job_desc>\n",
         "P: job.xml:3:17: &#xD800; names no character\n"},
        {"a malformed reference in a command line",
         "<job_desc><task><command_line>-o donn&#xE9es</command_line></task></job_desc>",
         "P: job.xml:1:38: &#xE9e is not a character reference (&#NNN; or &#xHHH;)\n"},
        {"faults in two values", "<job_desc><task><application>a&#0;</application><stdout_filename>&#;</stdout_filename></task></job_desc>",
         "P: job.xml:1:31: &#0; names no character\n"
         "P: job.xml:1:66: &#; is not a character reference (&#NNN; or &#xHHH;)\n"},
        {"an encoding that cannot be read", "<?xml version=\"1.0\" encoding=\"x-klingon\"?>\n<job_desc></job_desc>\n",
         "P: job.xml:1:1: encoding \"x-klingon\" is not one vorrin can read\n"},
        // The refused value is never compiled as the pattern it was not.
        {"a fault in a pattern", utf8 + "<job_desc><zip_output><filename>(\xE9</filename></zip_output></job_desc>",
         "P: job.xml:2:34: text that is not UTF-8, as the file declares\n"},
    };
    for (const TextCase& c : cases) {
        reset_globals();
        std::string err;
        EXPECT_EQ(-112, read(c.job, &err)) << c.name;
        EXPECT_EQ(c.err, err) << c.name;
        // The same lines, without the log prefix, for a report.
        std::string kept;
        // text_faults holds the bare message, without log prefix and newline. Adding both back
        // gives the captured text, which checks that the kept lines and the written ones agree in
        // wording, number and order.
        for (const std::string& line : job_desc.text_faults) kept += "P: " + line + "\n";
        EXPECT_EQ(c.err, kept) << c.name;
    }
}

// The encodings that need no code page of the system read the same job in
// both trees: UTF-16 by its byte-order mark, undeclared UTF-8, hexadecimal
// references.
TEST_F(JobFile, EveryEncodingGivesTheSameJob) {
    // The literal is split after \xA9 because a hexadecimal escape takes all hex digits that
    // follow, and the "e" of "es" would become part of it. The job also uses CRLF line ends, so
    // these are covered in all three encodings.
    const std::string job = "<job_desc>\r\n<task>\r\n<application>donn\xC3\xA9" "es.exe</application>\r\n"
                            "<command_line>-o r&#xE9;sultat.txt</command_line>\r\n</task>\r\n</job_desc>\r\n";
    // The two byte-order marks: FF FE announces little-endian UTF-16, FE FF big-endian. Neither
    // text carries an XML declaration, so the mark is what tells the reader the encoding.
    std::string le = "\xFF\xFE", be = "\xFE\xFF";
    for (size_t i = 0; i < job.size(); i++) {
        unsigned u = (unsigned char)job[i];
        // Joins the two UTF-8 bytes into one code unit: C3 gives the upper bits, 0xC0, and A9 &
        // 0x3F is 0x29, together 0xE9. The ++i consumes the second byte, which would otherwise be
        // written as a character of its own. The rest of the job is ASCII and needs no conversion.
        if (u == 0xC3) u = 0xC0 | ((unsigned char)job[++i] & 0x3F);  // the é
        // The braces build a string of exactly two characters, one of them zero; appended as a C
        // string, the zero byte would be lost. All code units here are below 0x100, so the high
        // byte is zero throughout: it comes second in little-endian and first in big-endian.
        le += std::string{(char)u, '\0'};
        be += std::string{'\0', (char)u};
    }
    for (const std::string& text : {job, le, be}) {
        reset_globals();
        std::string err;
        ASSERT_EQ(0, read(text, &err)) << err;
        EXPECT_EQ("", err);
        ASSERT_EQ(1u, job_desc.tasks.size());
        // The expected values are UTF-8 for all three inputs: what the reader stores does not
        // depend on the encoding of the file. The letter reaches the application name as encoded
        // text and the command line through a character reference.
        EXPECT_EQ("données.exe", job_desc.tasks[0].application);
        EXPECT_EQ("-o résultat.txt", job_desc.tasks[0].command_line);
    }
}

// A link whose path holds a bad reference is refused as a faulty document with -112, not reported
// as a missing file, which would be -108. The place counts within job.xml itself: <soft_link>
// takes 11 columns and "jobs/r" 6, so the reference starts at 18.
TEST_F(JobFile, SoftLinkThatCannotBeFollowedIsNoJob) {
    write("job.xml", "<soft_link>jobs/r&#xD800;.xml</soft_link>\n");
    StderrCapture cap;
    EXPECT_EQ(-112, read_job_file(job_desc, macros));
    EXPECT_EQ("P: job.xml is a soft link that cannot be followed: job.xml:1:18: &#xD800; names no character\n",
              strip_prefixes(cap.text()));
}

// The elements passed over are recorded at every level, each once with
// what lies inside it left out; the messages stay exactly as they were.
TEST_F(JobFile, PassedOverElementsAreRecordedAtEveryLevel) {
    std::string err;
    ASSERT_EQ(0, read("<job_desc>\n"
                      "<zip_ouput><zipfilename>r.zip</zipfilename><filename>x</filename></zip_ouput>\n"
                      "<task><application>a</application><weigth>2</weigth><opts><n>1</n><m/></opts></task>\n"
                      "<unzip_input><zipfile>in.zip</zipfile><zipfilename>i.zip</zipfilename></unzip_input>\n"
                      "<zip_output><zipfilename>o.zip</zipfilename><filenames/><filename>y</filename></zip_output>\n"
                      "<task/><note/>\n"
                      "</job_desc>\n",
                      &err));
    // Names are kept as they stand in the tag, so a self-closing element keeps its slash. The
    // <zipfilename> and <filename> inside the misspelt element are not listed, as they belong to
    // something already passed over. <task/> is not listed either: its name is known, and it
    // appears in the messages alone.
    EXPECT_EQ((std::vector<std::string>{"zip_ouput", "note/"}), job_desc.unknown_elements);
    ASSERT_EQ(1u, job_desc.tasks.size());
    // <n> and <m/> lie inside <opts> and are left out; the text between the tags of <n> is still
    // reported in the messages below.
    EXPECT_EQ((std::vector<std::string>{"weigth", "opts"}), job_desc.tasks[0].unknown_elements);
    EXPECT_EQ((std::vector<std::string>{"zipfile"}), job_desc.unzip_input.unknown_elements);
    // The known element beside the misspelt one is still read: passing over an element costs its
    // own content and not that of its neighbours.
    EXPECT_EQ((std::vector<std::string>{"i.zip"}), job_desc.unzip_input.zipfilenames);
    EXPECT_EQ((std::vector<std::string>{"filenames/"}), job_desc.zip_output.unknown_elements);
    EXPECT_EQ("o.zip", job_desc.zip_output.zipfilename);
    EXPECT_EQ(
        "P: unexpected tag in job.xml: zip_ouput\n"
        "P: job.xml:2:1: unknown element <zip_ouput> inside <job_desc>, passed over: did you mean <zip_output>?\n"
        "P: unexpected tag in job.xml: zipfilename\n"
        "P: unexpected text in job.xml: r.zip\n"
        "P: unexpected tag in job.xml: /zipfilename\n"
        "P: unexpected tag in job.xml: filename\n"
        "P: unexpected text in job.xml: x\n"
        "P: unexpected tag in job.xml: /filename\n"
        "P: unexpected tag in job.xml: /zip_ouput\n"
        "P: job.xml:3:35: unknown element <weigth> inside <task>, passed over: did you mean <weight>?\n"
        "P: TASK::parse(): unexpected text 2\n"
        "P: job.xml:3:53: unknown element <opts> inside <task>, passed over\n"
        "P: TASK::parse(): unexpected text 1\n"
        "P: unexpected tag in job.xml: zipfile\n"
        "P: job.xml:4:14: unknown element <zipfile> inside <unzip_input>, passed over: did you mean <zipfilename>?\n"
        "P: unexpected tag in job.xml: in.zip\n"
        "P: unexpected tag in job.xml: /zipfile\n"
        "P: unexpected tag in job.xml: filenames/\n"
        "P: job.xml:5:45: unknown element <filenames/> inside <zip_output>, passed over: did you mean <filename>?\n"
        "P: unexpected tag in job.xml: task/\n"
        "P: unexpected tag in job.xml: note/\n"
        "P: job.xml:6:8: unknown element <note/> inside <job_desc>, passed over\n",
        err);
}

// Text that is no number leaves the weight at its default of 1, the same as a task with no
// <weight> at all, while values that parse but make no sense are the subject of the next test.
TEST_F(JobFile, WeightDefaultAndValue) {
    ASSERT_EQ(0, read("<job_desc><task></task><task><weight>0.5</weight></task>"
                      "<task><weight>abc</weight></task></job_desc>"));
    ASSERT_EQ(3u, job_desc.tasks.size());
    EXPECT_EQ(1.0, job_desc.tasks[0].weight);
    EXPECT_EQ(0.5, job_desc.tasks[1].weight);
    EXPECT_EQ(1.0, job_desc.tasks[2].weight);
}

// Weights and time limits that make no sense refuse the job, each with a
// line at its place: a NaN weight sent nan to the client, a negative one
// more than 100 %, and a time limit of 1e-300 or NaN ended the task at
// the first look and the job "succeeded" without its work.  A negative
// time limit, a common way to write "none", is none, with a line.  Sound
// values are taken as they are.
TEST_F(JobFile, ValuesThatMakeNoSense) {
    // Each row puts one value into one element. The result code and the line vary independently: a
    // negative time limit gives a line but returns 0, a refused value gives a line and -112, and a
    // sound value gives neither. A refused weight leaves the field at 0, not at the default of 1.
    struct {
        const char* element;
        const char* value;
        int rc;
        double taken;       // the field after the read
        const char* line;   // the line after "P: job.xml:1:17: <ELEMENT> "; null: none
    } cases[] = {
        {"weight", "0", 0, 0, nullptr},
        {"weight", "2.5", 0, 2.5, nullptr},
        {"weight", "1e300", 0, 1e300, nullptr},
        {"weight", "nan", -112, 0, "NaN is no share of the job's progress: a weight is a finite number of at least 0"},
        {"weight", "-NAN", -112, 0, "NaN is no share of the job's progress: a weight is a finite number of at least 0"},
        {"weight", "inf", -112, 0,
         "infinity is no share of the job's progress: a weight is a finite number of at least 0"},
        {"weight", "-1", -112, 0, "-1 is no share of the job's progress: a weight is a finite number of at least 0"},
        {"weight", "-0", 0, 0, nullptr},
        {"time_limit", "0", 0, 0, nullptr},
        {"time_limit", "1", 0, 1, nullptr},
        {"time_limit", "86400.5", 0, 86400.5, nullptr},
        {"time_limit", "1e300", 0, 1e300, nullptr},
        {"time_limit", "-1", 0, 0, "-1 is negative: the task runs without a time limit"},
        {"time_limit", "-1e300", 0, 0, "-1e+300 is negative: the task runs without a time limit"},
        {"time_limit", "1e-300", -112, 0,
         "1e-300 is less than a second: the task would be ended at the runner's first look and count as finished; "
         "write 0 for no limit"},
        {"time_limit", "0.5", -112, 0,
         "0.5 is less than a second: the task would be ended at the runner's first look and count as finished; "
         "write 0 for no limit"},
        {"time_limit", "nan", -112, 0, "NaN is no finite number of seconds; write 0 for no limit"},
        {"time_limit", "Infinity", -112, 0, "infinity is no finite number of seconds; write 0 for no limit"},
        {"time_limit", "-inf", -112, 0, "-infinity is no finite number of seconds; write 0 for no limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " " + c.value);
        reset_globals();
        std::string err;
        // The element always follows "<job_desc><task>", 16 characters, so its place is 1:17 in
        // all rows and the expected line can be put together from the element's name and the row's
        // text.
        std::string job = std::string("<job_desc><task><") + c.element + ">" + c.value + "</" + c.element +
                          "></task></job_desc>\n";
        EXPECT_EQ(c.rc, read(job, &err));
        ASSERT_EQ(1u, job_desc.tasks.size());
        const TASK& t = job_desc.tasks[0];
        // Exact comparison is meant: the large values have to arrive unchanged. Minus zero passes
        // as 0 because the two compare equal.
        EXPECT_EQ(c.taken, std::string(c.element) == "weight" ? t.weight : t.time_limit);
        std::string want = c.line ? std::string("P: job.xml:1:17: <") + c.element + "> " + c.line + "\n" : "";
        EXPECT_EQ(want, err);
        // value_faults holds the refused values alone. A negative time limit is taken as none and
        // writes its line without being counted here, so the list is empty exactly where the
        // result is 0.
        EXPECT_EQ(c.rc != 0 ? 1u : 0u, job_desc.value_faults.size());
    }
    // Weights that are each sound but add up to more than a number holds.
    reset_globals();
    std::string err;
    // Each weight is finite and passes its own check, but 1e308 + 1e308 is 2e308, above the
    // largest double of about 1.8e308. The check has to be made on the sum, and its line names no
    // column, as no single element is at fault.
    EXPECT_EQ(-112, read("<job_desc><task><weight>1e308</weight></task><task><weight>1e308</weight></task>"
                         "</job_desc>\n",
                         &err));
    EXPECT_EQ("P: job.xml: the weights of the tasks add up to more than a number holds\n", err);
}

// A job file of many elements passed over, or of many values that make no
// sense, keeps and writes the first ones and counts the rest: one of 52
// million unknown elements took 1.6 GB in the runner and 9 GB in slotsim.
TEST_F(JobFile, WhatIsPassedOverIsKeptBoundedWithACountOfTheRest) {
    // Builds a file that goes past both limits at once: 5000 unknown elements in the first task,
    // then 30 tasks that each hold one refused and one negative time limit. Together with the
    // first, that makes 31 tasks, all of which are still read.
    std::string job = "<job_desc><task><application>a</application>";
    for (int i = 0; i < 5000; i++) job += "<x" + std::to_string(i % 7) + "/>";
    job += "</task>";
    for (int i = 0; i < 30; i++) job += "<task><time_limit>nan</time_limit><time_limit>-1</time_limit></task>";
    job += "</job_desc>\n";
    std::string err;
    EXPECT_EQ(-112, read(job, &err));
    ASSERT_EQ(31u, job_desc.tasks.size());
    EXPECT_EQ((size_t)JOB_NOTES_KEPT, job_desc.tasks[0].unknown_elements.size());
    // Counts unknown elements alone, 5000 - 100 = 4900. The 4930 in the message further down is
    // larger because the 30 lines on negative time limits fall under the same bound: 5000 + 30 -
    // 100.
    EXPECT_EQ(5000u - JOB_NOTES_KEPT, job_desc.unknown_elements_more);
    EXPECT_EQ((size_t)JOB_VALUE_FAULTS_KEPT, job_desc.value_faults.size());
    EXPECT_EQ(30u - JOB_VALUE_FAULTS_KEPT, job_desc.value_faults_more);
    // 100 lines on what was passed over (unknown elements, then negative
    // limits), 20 refused values, and the two counts.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < err.size()) {
        size_t nl = err.find('\n', start);
        lines.push_back(err.substr(start, nl - start));
        start = nl + 1;
    }
    // 100 + 20 + 2 = 122 lines. An ASSERT, since the checks below index from the end of the list.
    ASSERT_EQ((size_t)JOB_NOTES_KEPT + JOB_VALUE_FAULTS_KEPT + 2, lines.size()) << err;
    // The two counts close the output, first the one for what was passed over and then the one for
    // refused values, 30 - 20 = 10.
    EXPECT_EQ("P: job.xml: 4930 more lines on elements and text passed over are not written", lines[lines.size() - 2]);
    EXPECT_EQ("P: job.xml: 10 more values that make no sense are not written", lines.back());
    // The same lines kept for a report.
    reset_globals();
    std::vector<std::string> kept;
    JOB_MESSAGES keep;
    keep.lines = &kept;
    // Reads the job.xml that read() left in the directory a second time. The bounds apply to kept
    // lines as they do to written ones, so a report does not grow with the file either.
    EXPECT_EQ(-112, read_job_file(job_desc, macros, keep));
    EXPECT_EQ(lines.size(), kept.size());
}

// Elements nested deeper than the reader follows refuse the job: the list
// of open elements grew with the file, and each end tag looked through all
// of it (52 million nested tags).  Nothing of the document is guessed.
TEST_F(JobFile, NestingDeeperThanTheReaderFollowsRefusesTheJob) {
    // <application> is closed before the nesting starts and does not count towards the depth. The
    // 3000 start tags go well past the limit, and they are all closed again, so it is the depth
    // and not a missing end tag that refuses the file.
    std::string job = "<job_desc><task><application>a</application>";
    for (int i = 0; i < 3000; i++) job += "<a>";
    for (int i = 0; i < 3000; i++) job += "</a>";
    job += "</task></job_desc>\n";
    std::string err;
    EXPECT_EQ(-112, read(job, &err));
    // job_desc, task and 998 of the a's are open when the next one comes.
    size_t column = strlen("<job_desc><task><application>a</application>") + 998 * 3 + 1;
    std::string line = "P: job.xml:1:" + std::to_string(column) + ": <a> is nested inside 1000 elements; the reader "
                       "follows no deeper\n";
    // Searches for the line instead of comparing the whole text, because the unknown elements
    // before it have lines of their own. The failure message is cut to 2000 characters to stay
    // readable.
    EXPECT_NE(std::string::npos, err.find(line)) << err.substr(0, 2000);
    // As deep as the reader follows is still a job.
    reset_globals();
    std::string ok = "<job_desc><task><application>a</application>";
    // 900 elements inside <job_desc> and <task> make a depth of 902, below the limit of 1000. They
    // are unknown elements, which alone do not refuse a job, so the result is 0.
    for (int i = 0; i < 900; i++) ok += "<a>";
    for (int i = 0; i < 900; i++) ok += "</a>";
    EXPECT_EQ(0, read(ok + "</task></job_desc>\n", &err));
}

// Where <daemon> stands inside the task makes no difference: d1 has it after the application and
// d2 before, and both end up in the daemon list. Each of the two lists keeps the order of the
// file, which the alternating tasks make visible.
TEST_F(JobFile, TasksAndDaemonsKeepFileOrder) {
    ASSERT_EQ(0, read("<job_desc>"
                      "<task><application>t1</application></task>"
                      "<task><application>d1</application><daemon/></task>"
                      "<task><application>t2</application></task>"
                      "<task><daemon>1</daemon><application>d2</application></task>"
                      "</job_desc>"));
    ASSERT_EQ(2u, job_desc.tasks.size());
    ASSERT_EQ(2u, job_desc.daemons.size());
    EXPECT_EQ("t1", job_desc.tasks[0].application);
    EXPECT_EQ("t2", job_desc.tasks[1].application);
    EXPECT_EQ("d1", job_desc.daemons[0].application);
    EXPECT_EQ("d2", job_desc.daemons[1].application);
    EXPECT_TRUE(job_desc.daemons[0].daemon);
}

TEST_F(JobFile, TwoSetenvInFileOrder) {
    ASSERT_EQ(0, read("<job_desc><task><setenv>A=1</setenv><setenv>B=2</setenv></task></job_desc>"));
    ASSERT_EQ(1u, job_desc.tasks.size());
    EXPECT_EQ((std::vector<std::string>{"A=1", "B=2"}), job_desc.tasks[0].setenv);
}

// Both macros in one value, with the project directory left empty: the thread count becomes 4 and
// the directory a dot.
TEST_F(JobFile, MacrosInCommandLine) {
    macros.nthreads = 4;
    ASSERT_EQ(0, read("<job_desc><task><command_line>-n $NTHREADS -d $PROJECT_DIR/x</command_line></task></job_desc>"));
    ASSERT_EQ(1u, job_desc.tasks.size());
    EXPECT_EQ("-n 4 -d ./x", job_desc.tasks[0].command_line);
}

// Several names in one element and names from a second <unzip_input> go into one list. A later
// element adds to the earlier one and does not replace it.
TEST_F(JobFile, UnzipInputAppends) {
    ASSERT_EQ(0, read("<job_desc><unzip_input><zipfilename>a.zip</zipfilename><zipfilename>b.zip</zipfilename>"
                      "</unzip_input><unzip_input><zipfilename>c.zip</zipfilename></unzip_input></job_desc>"));
    EXPECT_EQ((std::vector<std::string>{"a.zip", "b.zip", "c.zip"}), job_desc.unzip_input.zipfilenames);
}

// The third <zip_output> has no <zipfilename> and leaves the name given by the second in place.
// Its pattern is still added, so the four patterns have the indexes 0 to 3 in file order. The
// anchors make each pattern recognizable by what it selects.
TEST_F(JobFile, SecondZipOutputNameWinsPatternsOfBothStay) {
    ASSERT_EQ(0, read("<job_desc>"
                      "<zip_output><zipfilename>first.zip</zipfilename><filename>^a</filename></zip_output>"
                      "<zip_output><zipfilename>second.zip</zipfilename><filename>^b</filename>"
                      "<filename>c$</filename></zip_output>"
                      "<zip_output><filename>^d</filename></zip_output>"
                      "</job_desc>"));
    EXPECT_EQ("second.zip", job_desc.zip_output.zipfilename);
    ASSERT_EQ(4u, job_desc.zip_output.patterns.size());
    EXPECT_TRUE(selects(0, "ax"));
    EXPECT_TRUE(selects(1, "bx"));
    EXPECT_TRUE(selects(2, "xc"));
    EXPECT_TRUE(selects(3, "dx"));
    EXPECT_FALSE(selects(0, "bx"));
}

// Calls read_job_file directly, because read() would create the very file that has to be missing.
TEST_F(JobFile, MissingFile) {
    StderrCapture cap;
    EXPECT_EQ(-108, read_job_file(job_desc, macros));
    EXPECT_EQ("P: can't open job file job.xml\n", strip_prefixes(cap.text()));
}

// The job is taken from the linked file while job.xml itself holds nothing but the link. Both
// files go through write(), so TearDown removes both.
TEST_F(JobFile, FollowsSoftLink) {
    write("real_job.xml", "<job_desc><task><application>linked</application></task></job_desc>");
    std::string err;
    ASSERT_EQ(0, read("<soft_link>real_job.xml</soft_link>\n", &err)) << err;
    ASSERT_EQ(1u, job_desc.tasks.size());
    EXPECT_EQ("linked", job_desc.tasks[0].application);
}

// The message names the target and not job.xml, which is there and readable. The code is the same
// -108 as for a missing job.xml.
TEST_F(JobFile, MissingSoftLinkTargetNamesTheResolvedPath) {
    write("job.xml", "<soft_link>nowhere/job_v2.xml</soft_link>\n");
    StderrCapture cap;
    EXPECT_EQ(-108, read_job_file(job_desc, macros));
    EXPECT_EQ("P: can't open job file nowhere/job_v2.xml\n", strip_prefixes(cap.text()));
}

TEST_F(JobFile, BadPatternStopsTheReadWithStatusOne) {
    std::string err;
    EXPECT_EQ(JOB_BAD_PATTERN, read("<job_desc><zip_output><filename>a(b</filename></zip_output></job_desc>", &err));
    // Pins the value of the constant. It is positive, unlike the other failures in these tests,
    // which are -108, -112 and -178, so a caller that tests for a negative result would not notice
    // it.
    EXPECT_EQ(1, JOB_BAD_PATTERN);
    // These two lines carry no log prefix, and strip_prefixes leaves them alone; a "P:" in front
    // of them would mean that they had begun to go through the log.
    EXPECT_EQ("REGEXP ERROR: unterminated ()\nre_comp_w() failed: -4\n", err);
}

// Patterns match UTF-8 names by character, whatever encoding the job file
// declares; a file that says UTF-8 and is not has patterns that would
// select nothing, and is refused with the place and the bytes.
TEST_F(JobFile, PatternsAreUtf8WhateverTheJobFileIsWrittenIn) {
    // Raw Latin-1 bytes, with no XML declaration and no <job_desc> start tag: the test puts two
    // different declarations in front of the same bytes, so that the declared encoding alone
    // decides the result.
    const char kPatterns[] = "<zip_output><filename>^r\xe9sum\xe9\\.out$</filename>"
                             "<filename>^[\xc4\xe4]\\.txt$</filename></zip_output></job_desc>";
    std::string err;
    ASSERT_EQ(0, read(std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><job_desc>") + kPatterns, &err))
        << err;
    EXPECT_EQ("", err);
    // The stored texts are UTF-8 already, converted from the declared encoding before the patterns
    // are compiled.
    EXPECT_EQ((std::vector<std::string>{"^résumé\\.out$", "^[Ää]\\.txt$"}), job_desc.zip_output.pattern_texts);
    EXPECT_TRUE(selects(0, "résumé.out"));
    // Shows matching by character. The letter is the two bytes C3 A4 in UTF-8; a class that
    // matched single bytes would take the first, and the escaped dot would then meet the second
    // and fail.
    EXPECT_TRUE(selects(1, "ä.txt"));
    EXPECT_TRUE(selects(1, "Ä.txt"));
    EXPECT_FALSE(selects(1, "A.txt"));
    // Frees the compiled patterns of the first read and empties the structure before the second
    // one.
    reset_globals();

    // The same bytes in a file that says it is UTF-8 are no UTF-8: the
    // reader refuses the job at their place (the first on each line).
    EXPECT_EQ(-112, read(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<job_desc>\n") + kPatterns, &err));
    EXPECT_EQ("P: job.xml:3:25: text that is not UTF-8, as the file declares\n", err);
}

TEST_F(JobFile, BadPatternKeepsEveryPatternTextAndReadsNoFurther) {
    std::string err;
    EXPECT_EQ(JOB_BAD_PATTERN, read("<job_desc><zip_output><filename>ok</filename><filename>*</filename>"
                                    "<filename>never</filename></zip_output><task></task>"
                                    "<zip_output><filename>later</filename></zip_output></job_desc>",
                                    &err));
    EXPECT_EQ("REGEXP ERROR: ?+* follows nothing\nre_comp_w() failed: -7\n", err);
    // Just "ok" compiled. The texts below go on past the bad pattern, even into the second
    // <zip_output>, so the two lists have different lengths here and an index into one must not be
    // used for the other.
    EXPECT_EQ(1u, job_desc.zip_output.patterns.size());
    EXPECT_EQ((std::vector<std::string>{"ok", "*", "never", "later"}), job_desc.zip_output.pattern_texts);
    // The <task> after the bad pattern is well formed but is not read: from that point on the
    // pattern texts are collected and nothing else.
    EXPECT_TRUE(job_desc.tasks.empty());
}

// With keep.lines set, the messages go to the caller's vector and standard error stays empty. The
// vector is used through a pointer, so it has to live as long as the read. Log prefixes are part
// of the kept lines, the newlines are not, and the two lines of the regular expression code arrive
// as separate entries without a prefix.
TEST_F(JobFile, MessagesCanBeKeptInsteadOfWritten) {
    write("job.xml", "<job_desc>junk<task><priority>3</priority><x/><weight>2</weight></task>"
                     "<zip_output><filename>(</filename></zip_output></job_desc>");
    std::vector<std::string> lines;
    JOB_MESSAGES keep;
    keep.lines = &lines;
    StderrCapture cap;
    EXPECT_EQ(JOB_BAD_PATTERN, read_job_file(job_desc, macros, keep));
    EXPECT_EQ("", cap.text());
    ASSERT_EQ(6u, lines.size());
    EXPECT_EQ("P: unexpected text in job.xml: junk", strip_prefixes(lines[0]));
    EXPECT_EQ("P: job.xml:1:21: unknown element <priority> inside <task>, passed over", strip_prefixes(lines[1]));
    EXPECT_EQ("P: TASK::parse(): unexpected text 3", strip_prefixes(lines[2]));
    EXPECT_EQ("P: job.xml:1:43: unknown element <x/> inside <task>, passed over", strip_prefixes(lines[3]));
    EXPECT_EQ("REGEXP ERROR: unterminated ()", lines[4]);
    EXPECT_EQ("re_comp_w() failed: -4", lines[5]);
    // The task stands before the bad pattern in the file and was read in full, so it is still
    // there although the read failed. Compare the test above, where the task comes after the
    // pattern and is missing.
    ASSERT_EQ(1u, job_desc.tasks.size());
    EXPECT_EQ((std::vector<std::string>{"priority", "x/"}), job_desc.tasks[0].unknown_elements);
}

// A value is never cut or dropped: one longer than its buffer refuses the
// document (-112, nothing runs) with a line that names the element and its
// place, the last of the reader's lines (slotsim check shows it).  The
// buffers hold what the system takes in any script: a command line of
// 32 766 CJK characters is 98 298 bytes and is read whole.
TEST_F(JobFile, ValueLongerThanItsBufferRefusesTheJob) {
    std::string cjk;
    // Three bytes in UTF-8 for each character: 32766 * 3 = 98298, five below the 98303 a command
    // line may hold.
    for (int i = 0; i < 32766; i++) cjk += "字";
    std::string hangul;
    // 158 * 3 = 474 bytes, plus the anchors and the suffix in the pattern.
    for (int i = 0; i < 158; i++) hangul += "한";
    const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // The sizes sit right at the limits. In the setenv row "X=", 98292 letters and the 9
    // characters of "$NTHREADS" make 98303 bytes, which still fits; with the macro replaced by ten
    // digits it is 98304, one too many. This shows that the length is checked again after the
    // substitution. Where two values are too long, the line names the first.
    struct {
        const char* name;
        std::string job;
        std::string line;  // the last line, after the prefix; empty: read whole
    } cases[] = {
        {"command line of the system's limit in CJK", utf8 + "<job_desc><task><command_line>" + cjk +
                                                            "</command_line></task></job_desc>", ""},
        {"pattern of 158 Hangul letters", utf8 + "<job_desc><zip_output><filename>^" + hangul +
                                               "\\.out$</filename></zip_output></job_desc>", ""},
        {"command line one byte past its buffer",
         "<job_desc>\n  <task>\n    <command_line>" + std::string(JOB_TEXT_BUFFER, 'c') +
             "</command_line>\n  </task>\n</job_desc>\n",
         "job.xml:3:5: <command_line> is 98304 bytes long, more than the 98303 it may hold"},
        {"setenv past its buffer once its macros are replaced",
         "<job_desc><task><setenv>X=" + std::string(JOB_TEXT_BUFFER - 12, 'v') +
             "$NTHREADS</setenv></task></job_desc>",
         "job.xml:1:17: <setenv> is 98304 bytes long once its macros are replaced, more than the 98303 it may hold"},
        {"exec_dir before a later element", "<job_desc><task><exec_dir>" + std::string(100000, 'd') +
                                                "</exec_dir><command_line>" + std::string(100000, 'c') +
                                                "</command_line></task></job_desc>",
         "job.xml:1:17: <exec_dir> is 100000 bytes long, more than the 98303 it may hold"},
        {"pattern past its buffer", "<job_desc><zip_output><filename>" + std::string(40000, 'p') +
                                        "</filename></zip_output></job_desc>",
         "job.xml:1:23: <filename> is 40000 bytes long, more than the 32767 it may hold"},
        {"application past what the reader takes", "<job_desc><task><application>" + std::string(300000, 'a') +
                                                       "</application></task></job_desc>",
         "job.xml:1:17: <application> is longer than the 262143 bytes the reader takes"},
        {"refused before a pattern that does not compile",
         "<job_desc><task><command_line>" + std::string(JOB_TEXT_BUFFER, 'c') +
             "</command_line></task><zip_output><filename>(</filename></zip_output></job_desc>",
         "job.xml:1:17: <command_line> is 98304 bytes long, more than the 98303 it may hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_globals();
        macros.nthreads = 1234567890;  // one byte more than "$NTHREADS"
        // Does not go through read(), since the lines are to be kept in a vector and not captured
        // from standard error.
        write("job.xml", c.job);
        std::vector<std::string> lines;
        JOB_MESSAGES keep;
        keep.lines = &lines;
        int rc = read_job_file(job_desc, macros, keep);
        if (c.line.empty()) {
            EXPECT_EQ(0, rc);
            // googletest evaluates the streamed part only when the check fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(lines.empty()) << lines.front();
            // Two rows are read whole, one with a command line and one with a pattern; the
            // presence of a task tells which of them this is.
            if (!job_desc.tasks.empty()) {
                EXPECT_EQ(cjk, job_desc.tasks[0].command_line);
            } else {
                ASSERT_EQ(1u, job_desc.zip_output.patterns.size());
                EXPECT_TRUE(selects(0, (hangul + ".out").c_str()));
            }
            continue;
        }
        EXPECT_EQ(-112, rc);
        ASSERT_FALSE(lines.empty());
        // The refusal is the last line, even in the row whose pattern does not compile: there the
        // result is -112 and not JOB_BAD_PATTERN.
        EXPECT_EQ("P: " + c.line, strip_prefixes(lines.back()));
        // A value that is too long must not be stored in part either. The loop runs over whatever
        // tasks the read left, which may be none.
        for (const TASK& t : job_desc.tasks) {
            EXPECT_EQ("", t.command_line);
            EXPECT_EQ("", t.exec_dir);
            EXPECT_TRUE(t.setenv.empty());
        }
        EXPECT_TRUE(job_desc.zip_output.patterns.empty());
        // The one text that may remain is the "(" of the last row, a single character. Any longer
        // text would be the pattern of 40000 bytes, or a piece of it.
        for (const std::string& text : job_desc.zip_output.pattern_texts) EXPECT_LT(text.size(), 2u);
    }
}

// substitute_macros works on the element's buffer directly.
struct MacroCase {
    // On failure the function has to leave the value as it was, so rows with a result code other
    // than 0 expect the input again in out, with the macros still in it.
    const char* name;
    int nthreads;
    std::string project_dir;
    std::string in;
    int rc;
    std::string out;
};

// Two rules show in the rows. $PROJECT_DIR is replaced before $NTHREADS, so a directory named
// "$NTHREADS" ends up as the number 7. Within one step the inserted text is not searched again, so
// a directory that contains "$PROJECT_DIR" is inserted once and does not grow without end.
TEST_F(JobFile, SubstituteMacros) {
    std::string long_dir(200, 'p');
    std::string many;
    // 13 characters, repeated 200 times, make 2600. The row that uses it three times has an input
    // of 7800 bytes, far below the limit, and a result of 600 * 201 = 120600 bytes, far above it.
    for (int i = 0; i < 200; i++) many += "$PROJECT_DIR ";
    // 200 bytes for each "$PROJECT_DIR": exact gives JOB_TEXT_BUFFER - 1 in all.
    std::string exact(JOB_TEXT_BUFFER - 1 - 200, 'y');
    const MacroCase cases[] = {
        {"twice in a row", 2, "", "$NTHREADS$NTHREADS", 0, "22"},
        {"project dir empty means dot", 1, "", "$PROJECT_DIR/x $PROJECT_DIR", 0, "./x ."},
        {"project dir when known", 1, "/proj", "$PROJECT_DIR/bin", 0, "/proj/bin"},
        {"value containing its own word", 1, "$PROJECT_DIR/sub", "a $PROJECT_DIR b $PROJECT_DIR", 0,
         "a $PROJECT_DIR/sub b $PROJECT_DIR/sub"},
        {"project dir before nthreads", 7, "$NTHREADS", "$PROJECT_DIR", 0, "7"},
        {"no macro", 3, "", "plain $NTHREAD text", 0, "plain $NTHREAD text"},
        {"result that fills the buffer", 1, long_dir, exact + "$PROJECT_DIR", 0, exact + long_dir},
        {"result one past the buffer", 1, long_dir, exact + "y$PROJECT_DIR", -178, exact + "y$PROJECT_DIR"},
        {"second step past the buffer", 1234567890, long_dir, exact + "$PROJECT_DIR$NTHREADS", -178,
         exact + "$PROJECT_DIR$NTHREADS"},
        {"growth past the buffer", 1, long_dir, many + many + many, -178, many + many + many},
    };
    for (const MacroCase& c : cases) {
        // Both macros are set anew for each row, so no reset is needed in between.
        macros.nthreads = c.nthreads;
        macros.project_dir = c.project_dir;
        // The input has to leave room for its terminating zero: the resize below would cut a
        // longer one, and the buffer would then hold no end of string.
        ASSERT_LT(c.in.size(), (size_t)JOB_TEXT_BUFFER) << c.name;
        // The buffer is exactly JOB_TEXT_BUFFER bytes on the heap, so that the sanitizers
        // see any store past it.
        std::vector<char> buf(c.in.begin(), c.in.end());
        // Fills the rest with zeros, which also terminates the text.
        buf.resize(JOB_TEXT_BUFFER, '\0');
        std::unique_ptr<char[]> heap(new char[JOB_TEXT_BUFFER]);
        memcpy(heap.get(), buf.data(), JOB_TEXT_BUFFER);
        StderrCapture cap;
        int rc = substitute_macros(heap.get(), macros);
        std::string err = strip_prefixes(cap.text());
        EXPECT_EQ(c.rc, rc) << c.name;
        EXPECT_EQ(c.out, std::string(heap.get())) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ("", err) << c.name;
        } else {
            // Checks the message in two pieces around the size of the result, which is not
            // compared. The first piece has to be at the very start, so nothing else may be
            // written before it.
            EXPECT_EQ(0u, err.find("P: substitute_macros(): result of ")) << err;
            EXPECT_NE(std::string::npos, err.find(" bytes, longer than 98303, value left unsubstituted\n")) << err;
        }
    }
}

}  // namespace
