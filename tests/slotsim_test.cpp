// "slotsim run" end to end: slotsim.exe runs the real vorrin.exe (found
// beside it in the build tree) on small jobs written here, with the fixture
// program as their application, and the tests read what an administrator
// reads: the status lines, the summary and the SVG timeline.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/xml.h"
#include "tests/fixtures/fixture_launch.h"
#include "tests/test_util.h"

namespace {

void quote_into(std::string& cmd, const std::string& arg) {
    if (!cmd.empty()) cmd += ' ';
    cmd += '"' + arg + '"';
}

struct RUN_OUTPUT {
    bool ended = false;   // slotsim ended within the limit
    std::string text;     // its standard output and error
    std::string command;  // for messages
};

// Runs "slotsim run ARGS JOBDIR" with its output in a file; kills it after
// limit seconds.
RUN_OUTPUT slotsim_run(const std::string& dir, const std::vector<std::string>& args, const std::string& jobdir,
                       double limit = 90) {
    RUN_OUTPUT r;
    std::string out_path = dir + "\\slotsim_output.txt";
    quote_into(r.command, windows_path(SLOTSIM_EXE));
    quote_into(r.command, "run");
    quote_into(r.command, "--with");
    quote_into(r.command, windows_path(FIXTURE_EXE));
    for (const std::string& a : args) quote_into(r.command, a);
    quote_into(r.command, jobdir);
    COMMAND_RUN run = run_with_output(r.command, out_path, limit, INVALID_HANDLE_VALUE);
    if (!run.started) {
        r.text = run.error;
        return r;
    }
    r.ended = run.ended;
    r.text = read_whole_file(out_path);
    return r;
}

// A job directory holding job_xml (none when empty).
std::string make_job(const std::string& dir, const std::string& job_xml) {
    std::string jobdir = dir + "\\job";
    CreateDirectoryA(jobdir.c_str(), nullptr);
    if (!job_xml.empty()) write_text_file(jobdir + "\\job.xml", job_xml);
    return jobdir;
}

std::string one_task(const std::string& application, const std::string& command_line) {
    return "<job_desc><task><application>" + application + "</application><command_line>" + command_line +
           "</command_line></task></job_desc>\n";
}

// The slot that slotsim printed ("slot C:\..."), for clean-up.
std::string slot_of(const std::string& text) {
    size_t p = text.find("\nslot ");
    if (p == std::string::npos) return "";
    size_t e = text.find_first_of("\r\n", p + 6);
    return text.substr(p + 6, e == std::string::npos ? std::string::npos : e - p - 6);
}

struct SVG_SEEN {
    bool root = false;
    std::string fraction_points, cpu_points;
    int marks[5] = {0, 0, 0, 0, 0};  // control, task, checkpoint, kill, other
    bool ended_whole = false;        // the document's end tag was reached
};

// The element name of a tag the reader returned.  The reader is the
// forgiving one of the client's documents: it moves every '/' of a tag into
// the tag text, those of attribute values too (the root's xmlns URL), so the
// name is the text up to the first '/' (an end tag keeps its leading one).
std::string element_name(const char* tag) {
    std::string t = tag;
    if (!t.empty() && t[0] == '/') return t;
    return t.substr(0, t.find('/'));
}

// Reads the picture with the system's XML reader.
SVG_SEEN read_svg(const std::string& path) {
    SVG_SEEN seen;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return seen;
    TEXT_STREAM ts(f);
    XML_READER xp(&ts);
    static char attrs[XML_STRING_MAX / 4];
    bool first = true;
    while (!xp.next_tag(attrs, sizeof attrs)) {
        if (!xp.at_tag || xp.tag_text[0] == '?') continue;
        std::string name = element_name(xp.tag_text);
        if (first) {
            seen.root = name == "svg";
            first = false;
            if (!seen.root) break;
        }
        if (name == "/svg") seen.ended_whole = true;
        char id[64], cls[64], points[16384];
        find_quoted_value(attrs, "id=", id, sizeof id);
        if (name == "polyline") {
            find_quoted_value(attrs, "points=", points, sizeof points);
            if (!strcmp(id, "fraction")) seen.fraction_points = points;
            if (!strcmp(id, "cpu")) seen.cpu_points = points;
        } else if (name == "line" && !strncmp(id, "mark_", 5)) {
            find_quoted_value(attrs, "class=", cls, sizeof cls);
            const char* const names[] = {"control", "task", "checkpoint", "kill"};
            int k = 4;
            for (int n = 0; n < 4; n++)
                if (!strcmp(cls, names[n])) k = n;
            seen.marks[k]++;
        }
    }
    fclose(f);
    return seen;
}

// A two-task job with an output archive, suspended and resumed on the way,
// runs to success; the summary names the checkpoint and the archive's
// files, and the timeline holds both series and the marks.
TEST(SlotsimRun, ArchiveJobRunsToItsEndWithSummaryAndTimeline) {
    std::string dir = make_temp_dir("slotsim_run");
    std::string jobdir = make_job(dir,
        "<job_desc>\n"
        "<task><application>vorrin_fixture.exe</application>\n"
        "  <command_line>fraction f1.txt 2 4 out first</command_line>\n"
        "  <fraction_done_filename>f1.txt</fraction_done_filename><stdout_filename>first.out</stdout_filename>\n"
        "</task>\n"
        "<task><application>vorrin_fixture.exe</application>\n"
        "  <command_line>checkpoint state.chk 0.5 burnfraction f2.txt 2.5 5 out second</command_line>\n"
        "  <checkpoint_filename>state.chk</checkpoint_filename>\n"
        "  <fraction_done_filename>f2.txt</fraction_done_filename><stdout_filename>second.out</stdout_filename>\n"
        "</task>\n"
        "<zip_output><zipfilename>results.zip</zipfilename><filename>\\.out$</filename></zip_output>\n"
        "</job_desc>\n");
    std::string svg = dir + "\\timeline.svg";
    RUN_OUTPUT r = slotsim_run(dir, {"--at", "0.8:suspend", "--at", "1.6:resume", "--svg", svg}, jobdir);
    ASSERT_TRUE(r.ended) << r.command << "\n" << r.text;
    const char* const expected[] = {
        "job " ,  // the outline line
        "2 tasks, 0 daemons, output archive results.zip",
        "sent <suspend/>",
        "sent <resume/>",
        "task 2/2 [",
        "exit status:  0 (0x00000000)",
        "meaning:      success:",
        "\"2 ",  // the checkpoint line starts with the task count
        "2 of 2 tasks finished",
        "results.zip holds 2 files",
        "first.out (7 bytes)",  // "first" and CRLF
        "second.out (",
        "\\stderr.txt",
        "timeline:",
    };
    for (const char* e : expected) EXPECT_NE(r.text.find(e), std::string::npos) << "no \"" << e << "\" in:\n" << r.text;
    EXPECT_EQ(r.text.find("last lines of stderr.txt"), std::string::npos) << r.text;

    SVG_SEEN seen = read_svg(svg);
    EXPECT_TRUE(seen.root && seen.ended_whole) << read_whole_file(svg);
    EXPECT_FALSE(seen.fraction_points.empty()) << read_whole_file(svg);
    EXPECT_FALSE(seen.cpu_points.empty()) << read_whole_file(svg);
    EXPECT_EQ(seen.marks[0], 2) << "control marks\n" << read_whole_file(svg);
    EXPECT_GE(seen.marks[1], 1) << "task marks\n" << read_whole_file(svg);
    EXPECT_EQ(seen.marks[4], 0) << read_whole_file(svg);

    if (!HasFailure()) {
        remove_tree(slot_of(r.text));
        remove_tree(dir);
    }
}

// The examples of the repository run as they are, to success.
struct EXAMPLE_CASE {
    const char* name;      // directory under examples/
    const char* finished;  // the summary's checkpoint words
};

void PrintTo(const EXAMPLE_CASE& c, std::ostream* os) {
    *os << c.name;
}

class SlotsimExample : public ::testing::TestWithParam<EXAMPLE_CASE> {};

TEST_P(SlotsimExample, RunsToSuccess) {
    const EXAMPLE_CASE& c = GetParam();
    std::string dir = make_temp_dir("slotsim_example");
    RUN_OUTPUT r = slotsim_run(dir, {}, windows_path(EXAMPLES_DIR) + "\\" + c.name, 120);
    ASSERT_TRUE(r.ended) << r.command << "\n" << r.text;
    for (const char* e : {"exit status:  0 (0x00000000)", "meaning:      success:", c.finished})
        EXPECT_NE(r.text.find(e), std::string::npos) << c.name << ": no \"" << e << "\" in:\n" << r.text;
    if (!HasFailure()) {
        remove_tree(slot_of(r.text));
        remove_tree(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, SlotsimExample,
                         ::testing::Values(EXAMPLE_CASE{"progress", "2 of 2 tasks finished"},
                                           EXAMPLE_CASE{"pipeline", "3 of 3 tasks finished"},
                                           EXAMPLE_CASE{"batch", "1 of 1 tasks finished"}),
                         [](const ::testing::TestParamInfo<EXAMPLE_CASE>& info) {
                             return std::string(info.param.name);
                         });

// The summary's words for the runner's exit statuses, one run each.
struct STATUS_CASE {
    const char* name;
    const char* job_xml;  // "" for a job directory without job.xml
    std::vector<std::string> args;
    std::vector<std::string> expected;  // in the output
    const char* not_a_program = nullptr;  // a file of this name, holding text, goes into the job
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const STATUS_CASE& c, std::ostream* os) {
    *os << c.name;
}

class SlotsimStatus : public ::testing::TestWithParam<STATUS_CASE> {};

TEST_P(SlotsimStatus, SummaryExplainsTheStatus) {
    const STATUS_CASE& c = GetParam();
    std::string dir = make_temp_dir("slotsim_status");
    std::string jobdir = make_job(dir, c.job_xml);
    if (c.not_a_program) write_text_file(jobdir + "\\" + c.not_a_program, "this is not a program\n");
    RUN_OUTPUT r = slotsim_run(dir, c.args, jobdir);
    ASSERT_TRUE(r.ended) << r.command << "\n" << r.text;
    for (const std::string& e : c.expected)
        EXPECT_NE(r.text.find(e), std::string::npos) << c.name << ": no \"" << e << "\" in:\n" << r.text;
    if (!HasFailure()) {
        remove_tree(slot_of(r.text));
        remove_tree(dir);
    }
}

const std::string TASK_FAILS = one_task("vorrin_fixture.exe", "exit 3");
const std::string APP_MISSING = one_task("absent.exe", "");
const std::string SLEEPS = one_task("vorrin_fixture.exe", "sleep 30");
const std::string NOT_A_PROGRAM = one_task("notaprogram.exe", "");

INSTANTIATE_TEST_SUITE_P(
    Statuses, SlotsimStatus,
    ::testing::Values(
        STATUS_CASE{"task_fails", TASK_FAILS.c_str(), {},
                    {"exit status:  195 (0x000000C3)", "a task exited with a non-zero code",
                     "last lines of stderr.txt:", "app exit status: 0x3"}},
        STATUS_CASE{"application_missing", APP_MISSING.c_str(), {},
                    {"exit status:  1 (0x00000001)", "set-up failure", "application", "absent.exe missing"}},
        STATUS_CASE{"no_job_file", "", {},
                    {"no job.xml", "exit status:  -108 (0xFFFFFF94)", "job.xml cannot be opened"}},
        STATUS_CASE{"broken_job_file", "<job_desc><task><application>x.exe", {},
                    {"exit status:  -112 (0xFFFFFF90)", "not a complete job document"}},
        STATUS_CASE{"process_not_created", NOT_A_PROGRAM.c_str(), {},
                    {"exit status:  -148 (0xFFFFFF6C)", "could not be created", "can't run app:"},
                    "notaprogram.exe"},
        STATUS_CASE{"killed", SLEEPS.c_str(), {"--kill-at", "2"},
                    {"killed by --kill-at", "killed by slotsim", "resumes from vorrin_checkpoint.txt"}},
        STATUS_CASE{"quit", SLEEPS.c_str(), {"--at", "2:quit"},
                    {"sent <quit/>", "exit status:  0 (0x00000000)", "stopped by the quit request"}}),
    [](const ::testing::TestParamInfo<STATUS_CASE>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Bad command lines: a usage message and exit status 2, nothing started.
TEST(SlotsimUsage, BadCommandLinesGiveUsageAndStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus", "--", "x.exe"},
        {"--at", "nonsense", "--", "x.exe"},
        {"--timeout"},
        {},
        {"run"},
        {"run", "--svg"},
        {"check"},
    };
    std::string dir = make_temp_dir("slotsim_usage");
    for (const std::vector<std::string>& args : cases) {
        std::string cmd;
        quote_into(cmd, windows_path(SLOTSIM_EXE));
        std::string shown;
        for (const std::string& a : args) {
            quote_into(cmd, a);
            shown += " " + a;
        }
        COMMAND_RUN run = run_with_output(cmd, dir + "\\usage_output.txt", 30, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(run.started) << run.error;
        ASSERT_TRUE(run.ended) << "slotsim" << shown;
        EXPECT_EQ(2u, run.code) << "slotsim" << shown;
        std::string text = read_whole_file(dir + "\\usage_output.txt");
        EXPECT_NE(std::string::npos, text.find("usage: slotsim")) << "slotsim" << shown << ":\n" << text;
    }
    remove_tree(dir);
}

}  // namespace
