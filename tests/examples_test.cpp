// The example jobs of examples/ run as they are: each is copied into a fresh
// slot with the fixture program as vorrin_fixture.exe, run by the real
// vorrin.exe under slotsim.exe, and its slot is compared with what its
// README promises.  And "slotsim check" on the examples and on broken job
// files: its verdict, exit status and the messages it shows.
#include <windows.h>

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/zip.h"
#include "tests/fixtures/fixture_launch.h"
#include "tests/test_util.h"

namespace {

std::string examples_dir() { return windows_path(EXAMPLES_DIR); }
std::string slotsim_exe() { return windows_path(SLOTSIM_EXE); }
std::string vorrin_exe() { return windows_path(VORRIN_EXE); }
std::string fixture_exe() { return windows_path(FIXTURE_EXE); }

// Text with CRs dropped (files written in text mode or by cmd.exe).
std::string text_of(const std::string& path) { return without_cr(read_whole_file(path)); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// Whether line is expected, in which {T} stands for the "HH:MM:SS (PID):"
// start of a log line.
bool line_is(const std::string& line, const std::string& expected) {
    size_t t = expected.find("{T}");
    if (t == std::string::npos) return line == expected;
    if (line.compare(0, t, expected, 0, t) != 0 || line.size() < t + 8 || !isdigit((unsigned char)line[t])) return false;
    int h, m, s, pid, used = 0;
    if (sscanf(line.c_str() + t, "%2d:%2d:%2d (%d):%n", &h, &m, &s, &pid, &used) != 4 || used == 0) return false;
    return line.compare(t + used, std::string::npos, expected, t + 3, std::string::npos) == 0;
}

// How many lines of text are expected.
int count_lines(const std::string& text, const std::string& expected) {
    int n = 0;
    for (const std::string& l : lines_of(text)) n += line_is(l, expected);
    return n;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        std::string n = fd.cFileName;
        if (n != "." && n != "..") names.push_back(n);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return names;
}

// Copies every file of from into to (the examples are flat).
bool copy_files(const std::string& from, const std::string& to) {
    for (const std::string& n : names_in(from)) {
        if (!CopyFileA((from + "\\" + n).c_str(), (to + "\\" + n).c_str(), FALSE)) return false;
    }
    return true;
}

// Runs command line cmd with standard output and error in out_file; the
// exit code, or -1 when it could not start or did not end in timeout_s
// (then it is terminated).
long long run_command(const std::string& cmd, const std::string& out_file, double timeout_s) {
    COMMAND_RUN r = run_with_output(cmd, out_file, timeout_s);
    return r.ended ? (long long)(int)r.code : -1;
}

// A case's own directory, removed when the case passed (a failed one stays
// for a look).
struct CASE_DIR {
    std::string dir;
    explicit CASE_DIR(const char* tag) : dir(make_temp_dir(tag)) {}
    ~CASE_DIR() {
        if (!::testing::Test::HasFailure()) remove_tree(dir);
    }
    std::string path(const std::string& name) const { return dir + "\\" + name; }
};

// What became of one example's run.
struct EXAMPLE_RUN {
    std::string slot;        // case.dir\slot, where vorrin ran
    long long code = -1;     // vorrin's exit code from slotsim's exit event; -1 when none
    bool finish_called = false;
    std::string stray;       // the exit event's list of processes left, "[]" when none
    std::string exit_line;   // the raw exit event
    std::string stderr_txt;  // the slot's stderr.txt
    std::string events;      // slotsim's JSON events, one a line
    std::string file(const std::string& name) const { return text_of(slot + "\\" + name); }
    std::string describe() const {
        std::string tail = stderr_txt.size() > 2000 ? stderr_txt.substr(stderr_txt.size() - 2000) : stderr_txt;
        return "exit event: " + (exit_line.empty() ? std::string("(none)") : exit_line) + "\n--- stderr.txt:\n" + tail;
    }
};

// Runs examples/<name> in case.dir\slot the way a user does by hand:
// the job's files and the fixture in a slot, then slotsim -- vorrin.exe.
EXAMPLE_RUN run_example(const CASE_DIR& c, const char* name) {
    EXAMPLE_RUN r;
    r.slot = c.path("slot");
    CreateDirectoryA(r.slot.c_str(), NULL);
    EXPECT_TRUE(copy_files(examples_dir() + "\\" + name, r.slot)) << "copy of examples\\" << name;
    EXPECT_TRUE(CopyFileA(fixture_exe().c_str(), (r.slot + "\\vorrin_fixture.exe").c_str(), FALSE));
    std::string json = c.path("events.json");
    std::string cmd = "\"" + slotsim_exe() + "\" --slot \"" + r.slot + "\" --json \"" + json +
                      "\" --quiet --timeout 100 -- \"" + vorrin_exe() + "\"";
    run_command(cmd, c.path("slotsim.txt"), 120);
    std::string events = read_whole_file(json);
    r.events = events;
    size_t at = events.find("\"event\":\"exit\"");
    if (at != std::string::npos) {
        size_t start = events.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        size_t end = events.find('\n', at);
        r.exit_line = events.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t k = r.exit_line.find("\"signed_code\":");
        if (k != std::string::npos) r.code = strtoll(r.exit_line.c_str() + k + 14, NULL, 10);
        r.finish_called = r.exit_line.find("\"finish_called\":true") != std::string::npos;
        k = r.exit_line.find("\"stray\":");
        if (k != std::string::npos) r.stray = r.exit_line.substr(k + 8, r.exit_line.find(']', k) - k - 7);
    }
    r.stderr_txt = r.file("stderr.txt");
    return r;
}

// The number of finished tasks at the start of vorrin_checkpoint.txt.
int checkpoint_tasks(const EXAMPLE_RUN& r) {
    std::string ck = r.file("vorrin_checkpoint.txt");
    return ck.empty() ? -1 : atoi(ck.c_str());
}

void expect_clean_success(const EXAMPLE_RUN& r) {
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(r.finish_called) << r.describe();
    EXPECT_EQ(r.stray, "[]") << r.describe();
}

}  // namespace

// The fractions done of the status events of a run, in order.
std::vector<double> reported_fractions(const std::string& events) {
    std::vector<double> fractions;
    const std::string key = "\"fraction_done\":";
    for (const std::string& e : lines_of(events)) {
        size_t k = e.find(key);
        if (e.find("\"event\":\"status\"") != std::string::npos && k != std::string::npos)
            fractions.push_back(strtod(e.c_str() + k + key.size(), NULL));
    }
    return fractions;
}

TEST(Examples, ProgressRunsBothStepsWithCheckpoints) {
    CASE_DIR c("ex_progress");
    EXAMPLE_RUN r = run_example(c, "progress");
    expect_clean_success(r);
    EXPECT_EQ(checkpoint_tasks(r), 2) << r.file("vorrin_checkpoint.txt");
    EXPECT_EQ(r.file("result.txt"), "result: 42\n");
    // Rewritten every 3 s while step 2 burnt the CPU for 12 s.
    int n = 0;
    EXPECT_EQ(sscanf(r.file("state.chk").c_str(), "checkpoint %d", &n), 1) << r.file("state.chk");
    EXPECT_TRUE(n == 3 || n == 4) << r.file("state.chk");
    EXPECT_EQ(count_lines(r.stderr_txt, "helper up"), 1) << r.describe();
    for (const char* name : {"prepare_progress.txt", "progress.txt"}) {
        std::vector<std::string> lines = lines_of(r.file(name));
        EXPECT_TRUE(!lines.empty() && lines.back() == "1.000000") << name << ":\n" << r.file(name);
    }
    // The weighted fraction climbs to 0.25 during step 1 (weight 1 of 4)
    // and on to 1 during step 2, never falling back.
    std::vector<double> f = reported_fractions(r.events);
    std::string shown;
    for (double x : f) shown += " " + std::to_string(x);
    ASSERT_FALSE(f.empty()) << r.events;
    EXPECT_TRUE(std::is_sorted(f.begin(), f.end())) << shown;
    EXPECT_TRUE(std::any_of(f.begin(), f.end(), [](double x) { return x > 0 && x < 0.25; })) << shown;
    EXPECT_TRUE(std::any_of(f.begin(), f.end(), [](double x) { return x > 0.25 && x < 1; })) << shown;
    EXPECT_EQ(f.back(), 1.0) << shown;
}

TEST(Examples, PipelineUnpacksRunsWeightedStagesAndPacksTheMatchingResults) {
    CASE_DIR c("ex_pipeline");
    EXAMPLE_RUN r = run_example(c, "pipeline");
    expect_clean_success(r);
    EXPECT_EQ(checkpoint_tasks(r), 3) << r.file("vorrin_checkpoint.txt");
    EXPECT_EQ(GetFileAttributesA((r.slot + "\\input.zip").c_str()), INVALID_FILE_ATTRIBUTES) << "the input archive is deleted once unpacked";
    EXPECT_EQ(r.file("stage1.txt"), "3 5 7 11 13\n");
    // The command line after substitution, $NTHREADS as 1.
    EXPECT_EQ(r.file("result_args.txt"),
              "\"vorrin_fixture.exe\" cmdline result_args.txt checkpoint stage2.chk 2 burnfraction stage2_progress.txt "
              "6 12 out \"threads: 1\"\n");
    EXPECT_EQ(count_lines(r.stderr_txt, "monitor up"), 1) << r.describe();
    // One start line per task and daemon, with its command line.
    for (const char* start : {"{T} vorrin: running vorrin_fixture.exe (pid monitor.pid out \"monitor up\" sleep forever)",
                              "{T} vorrin: running vorrin_fixture.exe (stdin stage1.txt fraction stage1_progress.txt 2 4)",
                              "{T} vorrin: running vorrin_fixture.exe (cmdline result_args.txt checkpoint stage2.chk 2 "
                              "burnfraction stage2_progress.txt 6 12 out \"threads: 1\")",
                              "{T} vorrin: running vorrin_fixture.exe (sleep 1 touch result_done.txt)"})
        EXPECT_EQ(count_lines(r.stderr_txt, start), 1) << start << "\n" << r.describe();

    // Exactly the files the job made whose names match, not the unpacked
    // inputs, the progress files or the checkpoint.
    std::string out = c.path("unpacked");
    ZIP_OPTIONS options = {};
    ASSERT_EQ(zip_extract(r.slot + "\\output.zip", out, options), 0) << r.describe();
    std::vector<std::string> members = names_in(out);
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"result_args.txt", "result_done.txt", "result_log.txt", "stage1.txt"}));
    EXPECT_EQ(text_of(out + "\\result_log.txt"), "threads: 1\n");
}

TEST(Examples, BatchTaskHasItsOwnEnvironmentAndStreams) {
    // A variable of the runner's environment that the task must not get.
    SetEnvironmentVariableA("VORRIN_EXAMPLES_RUNNER_ONLY", "1");
    CASE_DIR c("ex_batch");
    EXAMPLE_RUN r = run_example(c, "batch");
    SetEnvironmentVariableA("VORRIN_EXAMPLES_RUNNER_ONLY", NULL);
    expect_clean_success(r);
    EXPECT_EQ(checkpoint_tasks(r), 1) << r.file("vorrin_checkpoint.txt");
    EXPECT_EQ(r.file("batch_out.txt"),
              "batch started: \"first argument\" second\nGREETING=hello from job.xml\nfixture ran\nbatch done\n");
    EXPECT_EQ(r.file("batch_err.txt"), "a line for standard error\n");
    EXPECT_EQ(read_whole_file(r.slot + "\\copied_input.txt"), read_whole_file(r.slot + "\\input.txt"));
    std::string env = "\n" + r.file("env.txt");
    EXPECT_NE(env.find("\nGREETING=hello from job.xml\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nJOB_MODE=example\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("VORRIN_EXAMPLES_RUNNER_ONLY"), std::string::npos) << env;
}

// ---------------------------------------------------------------------------
// slotsim check

namespace {

struct CHECK_CASE {
    const char* name;
    const char* example;   // an example directory to check, or null for job_xml
    const char* job_xml;   // the job file of the case
    long long status;      // slotsim check's exit status
    std::vector<const char*> expected;  // whole lines of its report ({T}: a log line's time and process)
    std::vector<const char*> absent = {};  // lines it must not have
};

const char* const BAD_PATTERN_JOB =
    "<job_desc>\n"
    "  <task><application>app.exe</application></task>\n"
    "  <zip_output>\n"
    "    <zipfilename>out.zip</zipfilename>\n"
    "    <filename>^result_.*</filename>\n"
    "    <filename>(abc</filename>\n"
    "    <filename>late.*</filename>\n"
    "  </zip_output>\n"
    "</job_desc>\n";

// A job file that declares UTF-8 with a pattern in ISO-8859-1: the pattern
// is shown with its bytes that are no UTF-8 written out.
const char* const NOT_UTF8_PATTERN_JOB =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<job_desc>\n"
    "  <task><application>app.exe</application></task>\n"
    "  <zip_output>\n"
    "    <zipfilename>out.zip</zipfilename>\n"
    "    <filename>^r\xe9sum\xe9\\.out$</filename>\n"
    "  </zip_output>\n"
    "</job_desc>\n";

// The runner starts only names ending in exactly ".bat" or ".cmd" through
// cmd.exe; check tells of the other spellings.
const char* const UPPER_CASE_BATCH_JOB =
    "<job_desc>\n"
    "  <task><application>RUN.BAT</application></task>\n"
    "  <task><application>go.Cmd</application></task>\n"
    "  <task><application>ok.cmd</application></task>\n"
    "</job_desc>\n";

// A command line one byte longer than its buffer: never cut, the document
// is refused, and check says why and where.
const std::string LONG_VALUE_JOB = "<job_desc>\n<task><application>app.exe</application><command_line>" +
                                   std::string(3 * 32768, 'c') + "</command_line></task>\n</job_desc>\n";

// Stand-ins for the applications the job files name, in every case's job.
const char* const STAND_INS[] = {"app.exe", "RUN.BAT", "go.Cmd", "ok.cmd"};

const std::vector<CHECK_CASE>& check_cases() {
    static const std::vector<CHECK_CASE> cases = {
        {"progress example", "progress", nullptr, 0,
         {"task 2 of 2", "daemon 1 of 1", "  application     vorrin_fixture.exe: copied in by --with",
          "  command line    out \"helper up\" sleep forever", "  weight          3 (75% of the job)",
          "  checkpoint      state.chk", "reader messages   none", "verdict           ok"},
         {"notes", "problems"}},
        {"pipeline example", "pipeline", nullptr, 0,
         {"input archives    input.zip: present", "  member          data.txt", "  member          params.txt",
          "  stdin           data.txt: unpacked from input.zip", "output archive    output.zip",
          "  pattern 1       ^result_.*\\.txt$", "  pattern 2       ^stage1\\.txt$",
          "  command line    cmdline result_args.txt checkpoint stage2.chk 2 burnfraction stage2_progress.txt 6 12 out "
          "\"threads: 1\"",
          "verdict           ok"}},
        {"batch example", "batch", nullptr, 0,
         {"  application     run.bat: present",
          "  starts as       cmd.exe /c \"\"run.bat\" \"first argument\" second\"",
          "  environment     GREETING=hello from job.xml", "  stdin           input.txt: present",
          "  stdout          batch_out.txt (appended)", "  stderr          batch_err.txt (appended)",
          "verdict           ok"},
         {"notes"}},
        {"soft-linked application", nullptr,
         "<job_desc><task><application>link.exe</application><time_limit>30</time_limit><multi_process/></task></job_desc>", 0,
         {"  application     link.exe: soft link to app.exe (present)",
          "  time limit      30 s of running time, then ended and counted as done", "  flags           multi_process",
          "verdict           ok"}},
        {"upper-case batch endings", nullptr, UPPER_CASE_BATCH_JOB, 0,
         {"  starts as       \"RUN.BAT\" ", "  starts as       \"go.Cmd\" ", "  starts as       cmd.exe /c \"\"ok.cmd\" \"",
          "notes", "  task 1: RUN.BAT is not run through cmd.exe /c (only the lower-case .bat and .cmd endings are)",
          "  task 2: go.Cmd is not run through cmd.exe /c (only the lower-case .bat and .cmd endings are)",
          "verdict           ok"},
         {"  task 3: ok.cmd is not run through cmd.exe /c (only the lower-case .bat and .cmd endings are)"}},
        {"unknown tags", nullptr,
         "<job_desc>\n<task><application>app.exe</application><comand_line>burn 1</comand_line></task>\n<tsk/>\n</job_desc>\n", 1,
         {"  unknown         <comand_line>",
          "  task 1: unknown element <comand_line>, did you mean <command_line>? (the runner passes over it and what "
          "it holds, with a line in stderr.txt)",
          "reader messages   4",
          "  {T} job.xml:2:41: unknown element <comand_line> inside <task>, passed over: did you mean <command_line>?",
          "  {T} TASK::parse(): unexpected text burn 1", "  {T} unexpected tag in job.xml: tsk/",
          "  {T} job.xml:3:1: unknown element <tsk/> inside <job_desc>, passed over: did you mean <task>?",
          "unknown           <tsk/> inside <job_desc>",
          "  job_desc: unknown element <tsk/>, did you mean <task>? (the runner passes over it and what it holds, with a "
          "line in stderr.txt)",
          "verdict           problems found (3)"}},
        {"stray text", nullptr, "<job_desc>\nhello there\n<task><application>app.exe</application></task>\n</job_desc>\n", 1,
         {"reader messages   1", "  {T} unexpected text in job.xml: hello there", "verdict           problems found (1)"}},
        {"bad pattern", nullptr, BAD_PATTERN_JOB, 1,
         {"reader result     the runner would exit with status 1 here (a filename pattern does not compile)",
          "  REGEXP ERROR: unterminated ()", "  re_comp_w() failed: -4", "  pattern 1       ^result_.*",
          "  pattern 2       (abc   <- does not compile", "  pattern 3       late.*   (not read)",
          "  a filename pattern of zip_output does not compile: the runner exits with status 1 before any task runs",
          "verdict           problems found (2)"}},
        // The reader refuses the bytes at their place before any pattern is
        // compiled from them.
        {"pattern not UTF-8", nullptr, NOT_UTF8_PATTERN_JOB, 1,
         {"reader result     -112 (its text is not what it says: job.xml:6:17: text that is not UTF-8, as the file "
          "declares)",
          "  {T} job.xml:6:17: text that is not UTF-8, as the file declares"}},
        {"missing application", nullptr, "<job_desc><task><application>nothere.exe</application></task></job_desc>", 1,
         {"  application     nothere.exe: missing",
          "  task 1: application nothere.exe missing (the runner ends the job with status 1)",
          "verdict           problems found (1)"}},
        {"missing end of job_desc", nullptr, "<job_desc>\n<task><application>app.exe</application></task>\n", 1,
         {"reader result     -112 (not a complete job document: job.xml:1:1: <job_desc> opened here is never closed)",
          "  the reader returned -112 (not a complete job document: job.xml:1:1: <job_desc> opened here is never "
          "closed): the runner runs nothing and stops with \"can't parse job file: -112\"",
          "verdict           problems found (2)"}},
        // One </task> written <task>: the run would merge the two tasks.
        {"end tag written as a start tag", nullptr,
         "<job_desc>\n<task><application>app.exe</application>\n<task>\n<task><application>app.exe</application>"
         "</task>\n</job_desc>\n",
         1,
         {"  the reader returned -112 (not a complete job document: job.xml:3:1: <task> opened here is never closed): "
          "the runner runs nothing and stops with \"can't parse job file: -112\""}},
        {"value longer than its buffer", nullptr, LONG_VALUE_JOB.c_str(), 1,
         {"reader result     -112 (not a complete job document: job.xml:2:41: <command_line> is 98304 bytes long, "
          "more than the 98303 it may hold)",
          "  {T} job.xml:2:41: <command_line> is 98304 bytes long, more than the 98303 it may hold",
          "  command line    (empty)"}},
        // Text that is not what the file says: the job is refused where
        // it stands, and what the refused value was is not guessed at.
        {"job text that is not its declared UTF-8", nullptr,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<job_desc>\n  <unzip_input>\n"
         "    <zipfilename>r\xE9sultats.zip</zipfilename>\n  </unzip_input>\n</job_desc>\n",
         1,
         {"reader result     -112 (its text is not what it says: job.xml:4:19: text that is not UTF-8, as the file "
          "declares)",
          "  {T} job.xml:4:19: text that is not UTF-8, as the file declares", "input archives    none",
          "verdict           problems found (2)"}},
        {"reference that names no character", nullptr,
         "<job_desc>\n<task><application>app&#xD800;.exe</application></task>\n</job_desc>\n", 1,
         {"  {T} job.xml:2:23: &#xD800; names no character",
          "  the reader returned -112 (its text is not what it says: job.xml:2:23: &#xD800; names no character): the "
          "runner runs nothing and stops with \"can't parse job file: -112\"",
          "verdict           problems found (3)"}},
        {"missing input archive", nullptr,
         "<job_desc><unzip_input><zipfilename>in.zip</zipfilename></unzip_input></job_desc>", 1,
         {"input archives    in.zip: missing", "tasks             none",
          "  input archive in.zip missing: at the job's first start the runner ends with status 1 before any task "
          "runs (only a restart passes over it, since the first start unpacked and deleted it)",
          "verdict           problems found (1)"}},
    };
    return cases;
}

}  // namespace

TEST(SlotsimCheck, VerdictAndMessagesOfGoodAndBrokenJobFiles) {
    for (const CHECK_CASE& k : check_cases()) {
        SCOPED_TRACE(k.name);
        CASE_DIR c("check");
        std::string job_dir;
        if (k.example) {
            job_dir = examples_dir() + "\\" + k.example;
        } else {
            job_dir = c.path("job");
            ASSERT_TRUE(CreateDirectoryA(job_dir.c_str(), NULL));
            ASSERT_TRUE(write_whole_file(job_dir + "\\job.xml", k.job_xml));
            for (const char* stand_in : STAND_INS) ASSERT_TRUE(write_whole_file(job_dir + "\\" + stand_in, "stand-in"));
            ASSERT_TRUE(write_whole_file(job_dir + "\\link.exe", "<soft_link>app.exe</soft_link>\n"));
        }
        std::string cmd = "\"" + slotsim_exe() + "\" check --with \"" + fixture_exe() + "\" \"" + job_dir + "\"";
        long long status = run_command(cmd, c.path("report.txt"), 60);
        std::string report = text_of(c.path("report.txt"));
        EXPECT_EQ(status, k.status) << cmd << "\n" << report;
        for (const char* e : k.expected) EXPECT_GE(count_lines(report, e), 1) << "no line: " << e << "\n" << report;
        for (const char* e : k.absent) EXPECT_EQ(count_lines(report, e), 0) << "a line: " << e << "\n" << report;
    }
}

// A misspelt or misplaced element, wherever it is, is a problem of its own
// with the name it was probably meant to be (or where it belongs), however
// many lines the reader wrote about it.
TEST(SlotsimCheck, EveryMisspeltElementIsNamedWithWhatWasMeant) {
    const char* const PASSED = " (the runner passes over it and what it holds, with a line in stderr.txt)";
    const struct {
        const char* name;
        std::string job_xml;
        std::vector<std::string> problems;  // the problem lines, in order, and no other
    } cases[] = {
        {"zip_output",
         "<job_desc><task><application>app.exe</application></task>\n"
         "<zip_ouput><zipfilename>r.zip</zipfilename><filename>x</filename></zip_ouput></job_desc>\n",
         {std::string("  job_desc: unknown element <zip_ouput>, did you mean <zip_output>?") + PASSED}},
        {"task elements",
         "<job_desc><task><application>app.exe</application><weigth>2</weigth><checkpoint_file>c</checkpoint_file>"
         "<Daemon/><fraction_don_filename>f</fraction_don_filename></task></job_desc>\n",
         {std::string("  task 1: unknown element <weigth>, did you mean <weight>?") + PASSED,
          std::string("  task 1: unknown element <checkpoint_file>, did you mean <checkpoint_filename>?") + PASSED,
          std::string("  task 1: unknown element <Daemon/>, did you mean <daemon>? (names are case-sensitive)") + PASSED,
          std::string("  task 1: unknown element <fraction_don_filename>, did you mean <fraction_done_filename>?") +
              PASSED}},
        {"daemon element",
         "<job_desc><task><daemon/><application>app.exe</application><comandline>x</comandline></task></job_desc>\n",
         {std::string("  daemon 1: unknown element <comandline>, did you mean <command_line>?") + PASSED}},
        {"misplaced elements",
         "<job_desc><task><application>app.exe</application><filename>x</filename>"
         "<zipfilename>z.zip</zipfilename></task></job_desc>\n",
         {std::string("  task 1: unknown element <filename>, <filename> belongs inside <zip_output>") + PASSED,
          std::string("  task 1: unknown element <zipfilename>, <zipfilename> belongs inside <unzip_input> or "
                      "<zip_output>") + PASSED}},
        {"archive elements",
         "<job_desc><unzip_input><zipfile>in.zip</zipfile></unzip_input>"
         "<zip_output><zipfilename>o.zip</zipfilename><filenames>x</filenames></zip_output></job_desc>\n",
         {std::string("  unzip_input: unknown element <zipfile>, did you mean <zipfilename>?") + PASSED,
          std::string("  zip_output: unknown element <filenames>, did you mean <filename>?") + PASSED}},
        {"nested unknown element",
         "<job_desc><task><application>app.exe</application><options><level>3</level></options></task></job_desc>\n",
         {std::string("  task 1: unknown element <options>") + PASSED}},
        {"root element", "<job_des><task><application>app.exe</application></task></job_des>\n",
         {"  the reader returned -112 (not a complete job document: job.xml:1:1: the root element is <job_des>, not "
          "<job_desc>: did you mean <job_desc>?): the runner runs nothing and stops with \"can't parse job file: "
          "-112\""}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        CASE_DIR c("misspelt");
        std::string job_dir = c.path("job");
        ASSERT_TRUE(CreateDirectoryA(job_dir.c_str(), NULL));
        ASSERT_TRUE(write_whole_file(job_dir + "\\job.xml", k.job_xml));
        ASSERT_TRUE(write_whole_file(job_dir + "\\app.exe", "stand-in"));
        std::string cmd = "\"" + slotsim_exe() + "\" check \"" + job_dir + "\"";
        long long status = run_command(cmd, c.path("report.txt"), 60);
        std::string report = text_of(c.path("report.txt"));
        EXPECT_EQ(status, 1) << report;
        std::vector<std::string> lines = lines_of(report);
        std::vector<std::string> problems;
        auto at = std::find(lines.begin(), lines.end(), "problems");
        for (auto it = at == lines.end() ? at : at + 1; it != lines.end() && it->compare(0, 2, "  ") == 0; ++it) {
            // The count of the reader's messages has a problem line of its own.
            if (it->compare(0, 18, "  the reader wrote") != 0) problems.push_back(*it);
        }
        EXPECT_EQ(problems, k.problems) << report;
    }
}
