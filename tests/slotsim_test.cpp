// "slotsim run" end to end: slotsim.exe runs the real vorrin.exe (found
// beside it in the build tree) on small jobs written here, with the fixture
// program as their application, and the tests read what an administrator
// reads: the status lines, the summary and the SVG timeline.
#include <gtest/gtest.h>
#include <windows.h>

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "archive/zip.h"
#include "runtime/shm.h"
#include "support/strings.h"
#include "support/xml.h"
#include "tools/slotsim/slotsim.h"
#include "tests/fixtures/fixture_launch.h"
#include "tests/test_util.h"
#include "tests/zip_craft.h"

namespace {

struct RUN_OUTPUT {
    bool ended = false;   // slotsim ended within the limit
    DWORD code = 0;       // its exit status, when it ended
    std::string text;     // its standard output and error
    std::string command;  // for messages
};

// Runs "slotsim run ARGS JOBDIR" with its output in a file; kills it after
// limit seconds.
RUN_OUTPUT slotsim_run(const std::string& dir, const std::vector<std::string>& args, const std::string& jobdir,
                       double limit = 90) {
    RUN_OUTPUT r;
    std::string out_path = dir + "\\slotsim_output.txt";
    append_quoted_arg(r.command, windows_path(SLOTSIM_EXE));
    append_quoted_arg(r.command, "run");
    append_quoted_arg(r.command, "--with");
    append_quoted_arg(r.command, windows_path(FIXTURE_EXE));
    for (const std::string& a : args) append_quoted_arg(r.command, a);
    append_quoted_arg(r.command, jobdir);
    COMMAND_RUN run = run_with_output(r.command, out_path, limit, INVALID_HANDLE_VALUE);
    if (!run.started) {
        r.text = run.error;
        return r;
    }
    r.ended = run.ended;
    r.code = run.code;
    r.text = read_whole_file(out_path);
    return r;
}

// A job directory holding job_xml (none when empty).
std::string make_job(const std::string& dir, const std::string& job_xml) {
    std::string jobdir = dir + "\\job";
    CreateDirectoryA(jobdir.c_str(), nullptr);
    if (!job_xml.empty()) write_whole_file(jobdir + "\\job.xml", job_xml);
    return jobdir;
}

std::string one_task(const std::string& application, const std::string& command_line) {
    return "<job_desc><task><application>" + application + "</application><command_line>" + command_line +
           "</command_line></task></job_desc>\n";
}

// The lines of slotsim's output (its standard output is in text mode: CR
// LF), without their line ends.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string plain = without_cr(text);
    size_t start = 0;
    while (start < plain.size()) {
        size_t nl = plain.find('\n', start);
        lines.push_back(plain.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// The slot that slotsim printed ("slot C:\..."), "" when none.
std::string slot_of(const std::vector<std::string>& lines) {
    for (const std::string& l : lines)
        if (l.compare(0, 5, "slot ") == 0) return l.substr(5);
    return "";
}

// Text with every {NAME} of places replaced by its value.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& places) {
    for (const auto& p : places) {
        for (size_t at = text.find(p.first); at != std::string::npos; at = text.find(p.first, at + p.second.size()))
            text.replace(at, p.first.size(), p.second);
    }
    return text;
}

// Skips at least min_count digits of line at i.
bool skip_digits(const std::string& line, size_t& i, size_t min_count) {
    size_t from = i;
    while (i < line.size() && isdigit((unsigned char)line[i])) i++;
    return i - from >= min_count;
}

// Whether line is what pattern describes: the pattern's literal text, in
// which {N} stands for a number (blanks before it, a sign and decimals
// allowed: the values that change from run to run), {T} for the
// "HH:MM:SS (PID):" start of a log line, and {*} for any rest of the line.
bool line_matches(const std::string& line, const std::string& pattern) {
    size_t i = 0, p = 0;
    while (p < pattern.size()) {
        if (pattern.compare(p, 3, "{*}") == 0) return true;
        if (pattern.compare(p, 3, "{N}") == 0) {
            while (i < line.size() && line[i] == ' ') i++;
            if (i < line.size() && line[i] == '-') i++;
            if (!skip_digits(line, i, 1)) return false;
            if (i < line.size() && line[i] == '.' && !skip_digits(line, ++i, 1)) return false;
            p += 3;
            continue;
        }
        if (pattern.compare(p, 3, "{T}") == 0) {
            for (int k = 0; k < 3; k++) {
                if (k > 0 && (i >= line.size() || line[i++] != ':')) return false;
                size_t from = i;
                if (!skip_digits(line, i, 2) || i - from != 2) return false;
            }
            if (line.compare(i, 2, " (") != 0) return false;
            i += 2;
            if (!skip_digits(line, i, 1) || line.compare(i, 2, "):") != 0) return false;
            i += 2;
            p += 3;
            continue;
        }
        if (i >= line.size() || line[i] != pattern[p]) return false;
        i++;
        p++;
    }
    return i == line.size();
}

// "" when each pattern matches a line, in this order, other lines allowed
// between them; otherwise the first pattern without its line.
std::string missing_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
    size_t at = 0;
    for (const std::string& p : patterns) {
        while (at < lines.size() && !line_matches(lines[at], p)) at++;
        if (at == lines.size()) return "no line \"" + p + "\" (in this order)";
        at++;
    }
    return "";
}

// "" when the lines are the patterns, one for one; otherwise the first
// difference.
std::string differs_whole(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
    for (size_t k = 0; k < std::max(lines.size(), patterns.size()); k++) {
        if (k >= lines.size()) return "the output ends before \"" + patterns[k] + "\"";
        if (k >= patterns.size()) return "an extra line \"" + lines[k] + "\"";
        if (!line_matches(lines[k], patterns[k]))
            return "line " + std::to_string(k + 1) + " is \"" + lines[k] + "\", not \"" + patterns[k] + "\"";
    }
    return "";
}

// The summary's member lines of the output archive, each run of them
// sorted by name: they come in the archive's order, which is the order in
// which the file system listed the slot.
std::vector<std::string> members_sorted(std::vector<std::string> lines) {
    const std::string indent(18, ' ');
    for (size_t k = 0; k < lines.size();) {
        size_t e = k;
        while (e < lines.size() && lines[e].compare(0, indent.size(), indent) == 0) e++;
        std::sort(lines.begin() + (long)k, lines.begin() + (long)e);
        k = e == k ? k + 1 : e;
    }
    return lines;
}

// The lines from the last status line on: that line, the blank line and
// the summary.  Empty when there is no summary.
std::vector<std::string> end_of_run(const std::vector<std::string>& lines) {
    size_t k = std::find(lines.begin(), lines.end(), "summary") - lines.begin();
    if (k == lines.size() || k < 2) return {};
    return members_sorted(std::vector<std::string>(lines.begin() + (long)k - 2, lines.end()));
}

// The end of a successful run: the last status line (every task done, so
// "finishing", and the fraction of 1 that vorrin's finish reports), the
// summary's success lines with the checkpoint line given, then `rest`.
std::vector<std::string> success_end(int tasks, const std::string& checkpoint,
                                     const std::vector<std::string>& rest) {
    std::string n = std::to_string(tasks);
    std::vector<std::string> lines = {
        "task " + n + "/" + n + " [################] 100.0%  cpu {N} s  finishing  elapsed {N}:{N}:{N}",
        "",
        "summary",
        "  exit status:  0 (0x00000000)",
        "  meaning:      success: every task finished, the output archive (if any) was packed, "
        "quorl_finish_called was written",
        "  wall time:    {N} s",
        "  CPU time:     {N} s (last reported to the client)",
        "  progress:     100.0% (last reported)",
        "  checkpoint:   " + checkpoint,
    };
    lines.insert(lines.end(), rest.begin(), rest.end());
    return lines;
}

// The number after `label` in the line that starts with it; NAN when none.
double number_after(const std::vector<std::string>& lines, const std::string& label) {
    for (const std::string& l : lines)
        if (l.compare(0, label.size(), label) == 0) return atof(l.c_str() + label.size());
    return NAN;
}

struct SVG_SEEN {
    bool root = false;
    std::string fraction_points, cpu_points;
    // control, task, checkpoint, kill, client, exit, task_done, task_failed, time_limit, other
    int marks[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<std::string> client_titles;  // the titles of the client marks, in order
    std::vector<std::string> task_ends;      // the titles of the marks of how tasks ended, in order
    std::string exit_label;                  // the title of the exit mark
    std::vector<std::string> phases;         // the titles of the phase bands, in order
    bool ended_whole = false;                // the document's end tag was reached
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
        find_quoted_value(attrs, "class=", cls, sizeof cls);
        if (name == "polyline") {
            find_quoted_value(attrs, "points=", points, sizeof points);
            if (!strcmp(id, "fraction")) seen.fraction_points = points;
            if (!strcmp(id, "cpu")) seen.cpu_points = points;
        } else if ((name == "line" && !strncmp(id, "mark_", 5)) || (name == "rect" && !strcmp(cls, "phase"))) {
            const char* const names[] = {"control", "task",      "checkpoint",  "kill",      "client",
                                         "exit",    "task_done", "task_failed", "time_limit"};
            int k = 9;
            for (int n = 0; n < 9; n++)
                if (!strcmp(cls, names[n])) k = n;
            if (name == "line") seen.marks[k]++;
            // The title inside the element: its label.
            std::string title;
            if (!xp.next_tag() && xp.at_tag && !strcmp(xp.tag_text, "title") && !xp.next_tag() && !xp.at_tag)
                title = xp.tag_text;
            if (name == "rect") seen.phases.push_back(title);
            else if (k == 4) seen.client_titles.push_back(title);
            else if (k >= 6 && k <= 8) seen.task_ends.push_back(title);
            else if (k == 5) seen.exit_label = title;
        }
    }
    fclose(f);
    return seen;
}

// A status line: "task 1/2 [####------------]  25.0%  cpu     0.1 s  running    elapsed 0:00:05".
struct STATUS_LINE {
    int task = 0, tasks = 0;
    int filled = -1;  // '#' cells of the 16-cell bar; -1 when the bar is malformed
    double percent = 0;
    std::string state;
};

bool parse_status_line(const std::string& line, STATUS_LINE& s) {
    char bar[32] = "", state[32] = "";
    double cpu;
    int h, m, sec, used = 0;
    if (sscanf(line.c_str(), "task %d/%d [%31[#-]] %lf%%  cpu %lf s  %31s  elapsed %d:%d:%d%n", &s.task, &s.tasks, bar,
               &s.percent, &cpu, state, &h, &m, &sec, &used) != 9 ||
        (size_t)used != line.size())
        return false;
    std::string b = bar;
    size_t hashes = b.find_first_not_of('#');
    if (hashes == std::string::npos) hashes = b.size();
    s.filled = b.size() == 16 && b.find('#', hashes) == std::string::npos ? (int)hashes : -1;
    s.state = state;
    return true;
}

// A two-task job with an output archive, suspended and resumed on the way,
// runs to success.  The output is read line by line: the outline, the slot,
// the control messages with their times, status lines that agree with
// themselves and with the requests, and the whole summary; the timeline
// holds both series and the marks.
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
    // The job directory is copied with its subdirectories.
    ASSERT_TRUE(CreateDirectoryA((jobdir + "\\inputs").c_str(), nullptr));
    ASSERT_TRUE(write_whole_file(jobdir + "\\inputs\\note.txt", "copied along\n"));
    std::string svg = dir + "\\timeline.svg";
    RUN_OUTPUT r = slotsim_run(dir, {"--at", "0.8:suspend", "--at", "1.6:resume", "--svg", svg, "--keep"}, jobdir);
    ASSERT_TRUE(r.ended) << r.command << "\n" << r.text;
    EXPECT_EQ(r.code, 0u) << r.text;
    std::vector<std::string> lines = lines_of(r.text);
    ASSERT_GE(lines.size(), 2u) << r.text;
    EXPECT_EQ(lines[0], "job " + jobdir + ": 2 tasks, 0 daemons, output archive results.zip");

    // A fresh directory under the Windows temporary directory.
    std::string slot = slot_of(lines);
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof temp, temp);
    EXPECT_EQ(lines[1], "slot " + slot);
    EXPECT_EQ(slot.substr(0, n + 8), std::string(temp, n) + "slotsim_") << r.text;
    DWORD attributes = GetFileAttributesA(slot.c_str());
    ASSERT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) << r.text;
    EXPECT_EQ(read_whole_file(slot + "\\inputs\\note.txt"), "copied along\n");

    // The requests go out at (not before) their times, in order.
    size_t at_suspend = lines.size(), at_resume = lines.size();
    double t_suspend = -1, t_resume = -1;
    for (size_t k = 0; k < lines.size(); k++) {
        char what[32] = "";
        double t;
        if (sscanf(lines[k].c_str(), "[%lf] sent %31s", &t, what) != 2 || !line_matches(lines[k], "[{N}] sent {*}"))
            continue;
        if (!strcmp(what, "<suspend/>") && at_suspend == lines.size()) at_suspend = k, t_suspend = t;
        else if (!strcmp(what, "<resume/>") && at_resume == lines.size()) at_resume = k, t_resume = t;
        else ADD_FAILURE() << "an unexpected control line: " << lines[k];
    }
    ASSERT_LT(at_suspend, at_resume) << r.text;
    ASSERT_LT(at_resume, lines.size()) << r.text;
    EXPECT_GE(t_suspend, 0.8) << r.text;
    EXPECT_GE(t_resume, 1.6) << r.text;

    // Every status line is well formed: the bar shows the percentage, the
    // task number and the percentage never go back, the state is
    // "starting" (at 0 %) only until vorrin's first status, and "suspended"
    // exactly between the two requests.
    STATUS_LINE last;
    last.task = 1;
    int status_lines = 0, suspended_lines = 0;
    bool started = false;
    for (size_t k = 0; k < lines.size(); k++) {
        if (lines[k].compare(0, 5, "task ") != 0) continue;
        STATUS_LINE s;
        if (!parse_status_line(lines[k], s)) {
            ADD_FAILURE() << "not a status line: \"" << lines[k] << "\"";
            continue;
        }
        EXPECT_EQ(s.tasks, 2) << lines[k];
        status_lines++;
        EXPECT_TRUE(s.task == 1 || (s.task == 2 && status_lines > 1)) << "the run starts with task 1: " << lines[k];
        EXPECT_LE(fabs(s.filled - s.percent * 16 / 100), 0.55) << lines[k];
        EXPECT_GE(s.task, last.task) << lines[k];
        EXPECT_GE(s.percent, last.percent) << lines[k];
        bool between = k > at_suspend && k < at_resume;
        suspended_lines += between;
        if (s.state == "starting" && !started && !between) {
            EXPECT_EQ(s.percent, 0) << lines[k];
            continue;
        }
        started = true;
        const char* state = between ? "suspended" : s.state == "finishing" ? "finishing" : "running";
        EXPECT_EQ(s.state, state) << lines[k];
        last = s;
    }
    EXPECT_GE(suspended_lines, 1) << "a change of state writes a line\n" << r.text;

    // The summary, whole: vorrin_checkpoint.txt of the slot as it stands,
    // the archive's members with their sizes, where the log and the picture
    // are.
    std::string ck = without_cr(read_whole_file(slot + "\\vorrin_checkpoint.txt"));
    while (!ck.empty() && ck.back() == '\n') ck.pop_back();
    int ck_tasks = 0;
    double ck_cpu = -1;
    EXPECT_EQ(sscanf(ck.c_str(), "%d %lf", &ck_tasks, &ck_cpu), 2) << ck;
    EXPECT_EQ(ck_tasks, 2) << ck;
    char cpu2[32];
    snprintf(cpu2, sizeof cpu2, "%.2f", ck_cpu);
    std::vector<std::string> end = end_of_run(lines);
    std::vector<std::string> want = success_end(2, "\"" + ck + "\": 2 of 2 tasks finished, " + cpu2 +
                                                       " s CPU at the last checkpoint",
                                                {
                                                    "  output:       " + slot + "\\results.zip holds 2 files",
                                                    "                  first.out (7 bytes)",  // "first" and CR LF
                                                    "                  second.out (8 bytes)",
                                                    "  stderr.txt:   " + slot + "\\stderr.txt",
                                                    "  timeline:     " + svg,
                                                    "  slot:         " + slot + " ({*}",
                                                });
    EXPECT_EQ(differs_whole(end, want), "") << r.text;
    // The two tasks take 4.5 s at least; the CPU reported at the end is the
    // job's, which the last checkpoint recorded (task 2 burns the CPU and
    // checkpoints every half second).
    EXPECT_GE(number_after(lines, "  wall time:    "), 4.5) << r.text;
    EXPECT_NEAR(number_after(lines, "  CPU time:     "), ck_cpu, 0.006) << r.text;
    EXPECT_GT(ck_cpu, 0.4) << ck;

    SVG_SEEN seen = read_svg(svg);
    EXPECT_TRUE(seen.root && seen.ended_whole) << read_whole_file(svg);
    EXPECT_FALSE(seen.fraction_points.empty()) << read_whole_file(svg);
    EXPECT_FALSE(seen.cpu_points.empty()) << read_whole_file(svg);
    EXPECT_EQ(seen.marks[0], 2) << "control marks\n" << read_whole_file(svg);
    EXPECT_GE(seen.marks[1], 1) << "task marks\n" << read_whole_file(svg);
    EXPECT_EQ(seen.marks[3], 0) << "kill marks\n" << read_whole_file(svg);
    EXPECT_EQ(seen.marks[5], 1) << "exit marks\n" << read_whole_file(svg);
    EXPECT_EQ(seen.marks[9], 0) << read_whole_file(svg);
    EXPECT_EQ(seen.task_ends, (std::vector<std::string>{"task 1 finished", "task 2 finished"})) << read_whole_file(svg);
    EXPECT_EQ(seen.exit_label, "exit 0") << read_whole_file(svg);
    // The finishing phase: the processes ended and the archive packed, then
    // the final pause of about 2 s.
    EXPECT_EQ(seen.phases, (std::vector<std::string>{"ending the job's processes, packing", "final pause"}))
        << read_whole_file(svg);

    if (!HasFailure()) {
        remove_tree(slot);
        remove_tree(dir);
    }
}

// A restart as the client makes it: vorrin again in the slot of a run that
// was killed, with nothing copied over what that run left; the summary says
// where it started from, and the log's tail is this run's.  A run that
// copies a job over such a slot says that vorrin resumes there.
TEST(SlotsimRun, RestartInTheSameSlotResumesWithoutCopying) {
    std::string dir = make_temp_dir("slotsim_restart");
    std::string jobdir = make_job(dir,
        "<job_desc>\n"
        "<task><application>vorrin_fixture.exe</application><command_line>burncpu 0.5</command_line></task>\n"
        "<task><application>vorrin_fixture.exe</application><command_line>touch second sleep 30</command_line></task>\n"
        "</job_desc>\n");
    ASSERT_TRUE(write_whole_file(jobdir + "\\input.txt", "an input\n"));
    std::string slot = dir + "\\slot";
    RUN_OUTPUT first = slotsim_run(dir, {"--slot", slot, "--on-file", "vorrin_checkpoint.txt:kill-tree"}, jobdir);
    ASSERT_TRUE(first.ended) << first.command << "\n" << first.text;
    ASSERT_EQ(first.code, 1u) << first.text;
    ASSERT_TRUE(DeleteFileA((slot + "\\input.txt").c_str()));
    DeleteFileA((slot + "\\second").c_str());

    // The restart's command line names no job directory.
    RUN_OUTPUT r;
    r.command = "\"" + windows_path(SLOTSIM_EXE) + "\" run --restart --slot \"" + slot + "\" --on-file second:quit";
    COMMAND_RUN run = run_with_output(r.command, dir + "\\restart_output.txt", 90, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(run.started && run.ended) << r.command << " " << run.error;
    r.text = read_whole_file(dir + "\\restart_output.txt");
    EXPECT_EQ(run.code, 0u) << r.text;
    std::vector<std::string> lines = lines_of(r.text);
    EXPECT_EQ(missing_in_order(lines, {"job " + slot + ": 2 tasks, 0 daemons", "slot " + slot, "summary",
                                       "  exit status:  0 (0x00000000)",
                                       "  meaning:      stopped by the quit request: every task and daemon was killed; "
                                       "a client would start vorrin again later and it resumes from the checkpoint",
                                       "  started from: \"1 {N}\": a restart after 1 of 2 tasks, {N} s CPU from the "
                                       "checkpoint",
                                       "  last lines of stderr.txt:", "    {T} vorrin: starting",
                                       "    {T} vorrin: resuming at task 2 of 2, {N} s CPU from the checkpoint",
                                       "  slot:         " + slot + " ({*}"}),
              "")
        << r.text;
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("note: "), std::string::npos) << "a restart copies nothing: " << l;
        EXPECT_EQ(l.find("(burncpu 0.5)"), std::string::npos) << "the earlier run's log in the tail: " << l;
    }
    EXPECT_EQ(GetFileAttributesA((slot + "\\input.txt").c_str()), INVALID_FILE_ATTRIBUTES) << "the job was copied";
    EXPECT_NE(GetFileAttributesA(slot.c_str()), INVALID_FILE_ATTRIBUTES) << "the slot of --slot must stay";

    DeleteFileA((slot + "\\second").c_str());
    RUN_OUTPUT copied = slotsim_run(dir, {"--slot", slot, "--on-file", "second:quit"}, jobdir);
    ASSERT_TRUE(copied.ended) << copied.command << "\n" << copied.text;
    EXPECT_EQ(missing_in_order(lines_of(copied.text),
                               {"note: the slot holds an earlier run's vorrin_checkpoint.txt, and vorrin resumes from "
                                "it with the job's files copied over the slot's; --restart resumes without copying"}),
              "")
        << copied.text;
    if (!HasFailure()) remove_tree(dir);
}

// A job folder and slots whose names the ANSI code page cannot spell (CJK,
// an emoji): the job is read and copied in, the summary names a slot of
// --slot with its Linux path in UTF-8, and a fresh slot holding such names
// is removed after the success.
TEST(SlotsimRun, NamesBeyondTheAnsiCodePage) {
    std::string dir = make_temp_dir("slotsim_names");
    std::string jobdir = dir + "\\結果";
    ASSERT_TRUE(CreateDirectoryW(wide_name(jobdir).c_str(), nullptr));
    ASSERT_TRUE(write_whole_file(jobdir + "\\job.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
                                                           one_task("vorrin_fixture.exe", "touch 出力_😀.txt")));
    ASSERT_TRUE(write_whole_file(jobdir + "\\入力_😀.txt", "an input\n"));

    std::string slot = dir + "\\😀";
    RUN_OUTPUT kept = slotsim_run(dir, {"--slot", slot}, jobdir);
    ASSERT_TRUE(kept.ended) << kept.command << "\n" << kept.text;
    EXPECT_EQ(kept.code, 0u) << kept.text;
    std::vector<std::string> lines = lines_of(kept.text);
    EXPECT_EQ(missing_in_order(lines, {"job " + jobdir + ": 1 task, 0 daemons", "slot " + slot, "summary",
                                       "  exit status:  0 (0x00000000)", "  slot:         " + slot + " ({*}"}),
              "")
        << kept.text;
    EXPECT_EQ(read_whole_file(slot + "\\入力_😀.txt"), "an input\n") << "the job's file was not copied";
    EXPECT_NE(GetFileAttributesW(wide_name(slot + "\\出力_😀.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    // The Linux path names the slot, as the Linux side stores it: in UTF-8.
    std::string linux_path;
    for (const std::string& l : lines) {
        std::string head = "  slot:         " + slot + " (";
        if (l.compare(0, head.size(), head) == 0 && l.back() == ')')
            linux_path = l.substr(head.size(), l.size() - head.size() - 1);
    }
    std::string tail = "/" + dir.substr(dir.find_last_of('\\') + 1) + "/😀";
    ASSERT_GT(linux_path.size(), tail.size()) << kept.text;
    EXPECT_EQ(linux_path.front(), '/') << linux_path;
    EXPECT_EQ(linux_path.substr(linux_path.size() - tail.size()), tail) << linux_path;

    RUN_OUTPUT fresh = slotsim_run(dir, {}, jobdir);
    ASSERT_TRUE(fresh.ended) << fresh.command << "\n" << fresh.text;
    EXPECT_EQ(fresh.code, 0u) << fresh.text;
    std::string fresh_slot = slot_of(lines_of(fresh.text));
    ASSERT_FALSE(fresh_slot.empty()) << fresh.text;
    EXPECT_EQ(missing_in_order(lines_of(fresh.text),
                               {"  slot:         " + fresh_slot + " removed after the success (--keep keeps it)"}),
              "")
        << fresh.text;
    EXPECT_EQ(GetFileAttributesW(wide_name(fresh_slot).c_str()), INVALID_FILE_ATTRIBUTES) << "the slot stayed";
    if (!HasFailure()) remove_tree(dir);
}

// slotsim started from a folder that the ANSI code page cannot spell still
// starts its copy as the stand-in client of --client-exit-at.
TEST(SlotsimRun, StandInClientFromAFolderBeyondTheAnsiCodePage) {
    std::string dir = make_temp_dir("slotsim_standin");
    std::string folder = dir + "\\結果_😀";
    ASSERT_TRUE(CreateDirectoryW(wide_name(folder).c_str(), nullptr));
    std::string copy = folder + "\\slotsim.exe";
    ASSERT_TRUE(CopyFileW(wide_name(windows_path(SLOTSIM_EXE)).c_str(), wide_name(copy).c_str(), FALSE));
    std::string json = dir + "\\events.json";
    std::string cmd;
    for (const std::string& a : {copy, std::string("--slot"), dir + "\\slot", std::string("--json"), json,
                                 std::string("--quiet"), std::string("--client-exit-at"), std::string("0.5"),
                                 std::string("--"), windows_path(FIXTURE_EXE), std::string("sleep"),
                                 std::string("1.5")})
        append_quoted_arg(cmd, a);
    COMMAND_RUN run = run_with_output(cmd, dir + "\\output.txt", 60, INVALID_HANDLE_VALUE);
    std::string output = read_whole_file(dir + "\\output.txt");
    ASSERT_TRUE(run.started && run.ended) << cmd << " " << run.error;
    EXPECT_EQ(run.code, 0u) << output;
    EXPECT_NE(read_whole_file(json).find("\"event\":\"client_ended\""), std::string::npos)
        << read_whole_file(json) << output;
    if (!HasFailure()) remove_tree(dir);
}

// The number after "KEY": in a line of the --json file; NAN when none.
double json_number(const std::string& line, const char* key) {
    std::string k = std::string("\"") + key + "\":";
    size_t at = line.find(k);
    if (at == std::string::npos) return NAN;
    return strtod(line.c_str() + at + k.size(), nullptr);
}

// After a restart the client is never told less than the checkpoint counts
// as done: at once, before the daemons and the task start, vorrin reports
// the checkpoint's share (so even a restart that is told to quit at once
// has said it), and the running task's fraction-done file, which lies
// outside the slot (vorrin deletes nothing there) and still holds the
// earlier run's number, counts only once the task has written it.
TEST(SlotsimRun, RestartNeverReportsLessThanItsCheckpoint) {
    std::string dir = make_temp_dir("slotsim_restart_fraction");
    std::string jobdir = make_job(dir,
        "<job_desc>\n"
        "<task><application>vorrin_fixture.exe</application><command_line>sleep forever</command_line>"
        "<daemon>1</daemon></task>\n"
        "<task><application>vorrin_fixture.exe</application><command_line>sleep 0.3</command_line></task>\n"
        "<task><application>vorrin_fixture.exe</application><command_line>fraction ..\\progress.txt 3 3</command_line>\n"
        "  <fraction_done_filename>..\\progress.txt</fraction_done_filename><weight>3</weight></task>\n"
        "</job_desc>\n");
    std::string slot = dir + "\\slot";
    // The first task done, the client quits as the second starts.
    RUN_OUTPUT first = slotsim_run(dir, {"--slot", slot, "--on-file", "vorrin_checkpoint.txt:quit"}, jobdir);
    ASSERT_TRUE(first.ended) << first.command << "\n" << first.text;
    ASSERT_EQ(first.code, 0u) << first.text;
    std::string ck = read_whole_file(slot + "\\vorrin_checkpoint.txt");
    int ck_tasks = 0;
    double ck_cpu = -1;
    ASSERT_EQ(sscanf(ck.c_str(), "%d %lf", &ck_tasks, &ck_cpu), 2) << ck;
    ASSERT_EQ(ck_tasks, 1) << ck;
    // As if the earlier run's second task had come that far.
    ASSERT_TRUE(write_whole_file(dir + "\\progress.txt", "0.900000\n"));

    // "slotsim run --restart --slot SLOT --json FILE ARGS": its output, and
    // the fraction done of each status message, in order.
    const double share = 0.25;  // the first task's weight of 1 over 4
    auto restart = [&](const std::string& name, const std::vector<std::string>& args, RUN_OUTPUT& r,
                       std::vector<double>& fractions, std::string& seen) {
        std::string json = dir + "\\" + name + ".json";
        append_quoted_arg(r.command, windows_path(SLOTSIM_EXE));
        for (const std::string& a : {std::string("run"), std::string("--restart"), std::string("--slot"), slot,
                                     std::string("--json"), json})
            append_quoted_arg(r.command, a);
        for (const std::string& a : args) append_quoted_arg(r.command, a);
        COMMAND_RUN run = run_with_output(r.command, dir + "\\" + name + "_output.txt", 90, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(run.started && run.ended) << r.command << " " << run.error;
        r.ended = true;
        r.code = run.code;
        r.text = read_whole_file(dir + "\\" + name + "_output.txt");
        for (const std::string& line : lines_of(read_whole_file(json))) {
            if (line.find("\"event\":\"status\"") == std::string::npos) continue;
            double f = json_number(line, "fraction_done");
            if (fractions.empty()) {
                // The first report is the checkpoint's: its share and its CPU time.
                EXPECT_NEAR(f, share, 1e-6) << name << ": " << line;
                // (The message's %e keeps 7 digits.)
                double digits = 1e-6 * (1 + ck_cpu);
                EXPECT_NEAR(json_number(line, "current_cpu_time"), ck_cpu, digits) << name << ": " << line;
                EXPECT_NEAR(json_number(line, "checkpoint_cpu_time"), ck_cpu, digits) << name << ": " << line;
            }
            fractions.push_back(f);
            seen += " " + std::to_string(f);
        }
    };

    RUN_OUTPUT quit;
    std::vector<double> quit_fractions;
    std::string quit_seen;
    restart("quit", {"--at", "0:quit"}, quit, quit_fractions, quit_seen);
    ASSERT_TRUE(quit.ended);
    EXPECT_EQ(quit.code, 0u) << quit.text;
    EXPECT_GE(quit_fractions.size(), 1u) << "a restart that quits at once reported nothing\n" << quit.text;

    RUN_OUTPUT r;
    std::vector<double> fractions;
    std::string seen;
    restart("restart", {}, r, fractions, seen);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.code, 0u) << r.text;
    ASSERT_GE(fractions.size(), 3u) << "status messages:" << seen << "\n" << r.text;
    for (size_t k = 0; k < fractions.size(); k++) {
        EXPECT_GE(fractions[k], share - 1e-9) << "message " << k + 1 << " is below the checkpoint's; all:" << seen;
        if (k > 0) {
            EXPECT_GE(fractions[k], fractions[k - 1] - 1e-9) << "message " << k + 1 << " fell; all:" << seen;
        }
    }
    EXPECT_NEAR(fractions.back(), 1, 1e-9) << seen;
    EXPECT_EQ(r.text.find("  warning:"), std::string::npos) << r.text;
    if (!HasFailure()) remove_tree(dir);
}

// A task that floods stderr.txt: slotsim reads only the head of the run's
// part and its last lines, so that it stays with the status channel and
// takes the final status.  After 1.5 GiB it used to read the whole log at
// each look and missed the final status (50 %, 0.03 s CPU for a run that
// succeeded).  The summary says how much it passed over.
TEST(SlotsimRun, LogThatGrowsFastIsReadAtItsHeadAndTail) {
    std::string dir = make_temp_dir("slotsim_flood");
    std::string jobdir = make_job(dir,
        "<job_desc>\n"
        "<task><application>vorrin_fixture.exe</application><command_line>outmb 64 burncpu 0.3</command_line>"
        "<weight>1</weight></task>\n"
        "<task><application>vorrin_fixture.exe</application><command_line>sleep 0.5</command_line></task>\n"
        "</job_desc>\n");
    RUN_OUTPUT r = slotsim_run(dir, {}, jobdir, 180);
    ASSERT_TRUE(r.ended) << r.command << "\n" << r.text;
    EXPECT_EQ(r.code, 0u) << r.text;
    std::vector<std::string> lines = lines_of(r.text);
    EXPECT_EQ(missing_in_order(lines, {"summary", "  exit status:  0 (0x00000000)",
                                       "  meaning:      success: {*}", "  progress:     100.0% (last reported)",
                                       "  log:          {N} MB of stderr.txt were written faster than slotsim reads: "
                                       "only its head and its last lines were read",
                                       "  stderr.txt:   removed with the slot (--keep keeps it)"}),
              "")
        << r.text;
    double mb = number_after(lines, "  log:          ");
    EXPECT_GT(mb, 1) << r.text;
    EXPECT_LT(mb, 70) << r.text;
    if (!HasFailure()) remove_tree(dir);
}

// The examples of the repository run as they are, to success, and the
// summary says so in every line.
struct EXAMPLE_CASE {
    const char* name;     // directory under examples/
    const char* outline;  // the job line after "job DIR: "
    int tasks;
    std::vector<std::string> output;  // the summary's output lines ({SLOT} for the slot)
};

void PrintTo(const EXAMPLE_CASE& c, std::ostream* os) {
    *os << c.name;
}

class SlotsimExample : public ::testing::TestWithParam<EXAMPLE_CASE> {};

TEST_P(SlotsimExample, RunsToSuccess) {
    const EXAMPLE_CASE& c = GetParam();
    std::string dir = make_temp_dir("slotsim_example");
    std::string jobdir = windows_path(EXAMPLES_DIR) + "\\" + c.name;
    RUN_OUTPUT r = slotsim_run(dir, {}, jobdir, 120);
    ASSERT_TRUE(r.ended) << r.command << "\n" << r.text;
    EXPECT_EQ(r.code, 0u) << r.text;
    std::vector<std::string> lines = lines_of(r.text);
    std::string slot = slot_of(lines);
    ASSERT_FALSE(slot.empty()) << r.text;
    EXPECT_EQ(lines[0], "job " + jobdir + ": " + c.outline);
    std::string n = std::to_string(c.tasks);
    std::vector<std::string> rest = c.output;
    // A fresh slot goes after a success: nothing of it piles up.
    rest.push_back("  stderr.txt:   removed with the slot (--keep keeps it)");
    rest.push_back("  slot:         " + slot + " removed after the success (--keep keeps it)");
    std::vector<std::string> want =
        success_end(c.tasks, "\"" + n + " {N}\": " + n + " of " + n + " tasks finished, {N} s CPU at the last checkpoint", rest);
    EXPECT_EQ(differs_whole(end_of_run(lines), want), "") << r.text;
    EXPECT_EQ(GetFileAttributesA(slot.c_str()), INVALID_FILE_ATTRIBUTES) << "the slot stayed: " << slot;
    if (!HasFailure()) {
        remove_tree(slot);
        remove_tree(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, SlotsimExample,
    ::testing::Values(EXAMPLE_CASE{"progress", "2 tasks, 1 daemon", 2, {"  output:       the job packs no output archive"}},
                      EXAMPLE_CASE{"pipeline", "3 tasks, 1 daemon, output archive output.zip", 3,
                                   {"  output:       output.zip holds 4 files",
                                    "                  result_args.txt (124 bytes)",  // the command line and LF
                                    "                  result_done.txt (0 bytes)",
                                    "                  result_log.txt (12 bytes)",  // "threads: 1" and CR LF
                                    "                  stage1.txt (12 bytes)"}},     // data.txt
                      EXAMPLE_CASE{"batch", "1 task, 0 daemons", 1, {"  output:       the job packs no output archive"}}),
    [](const ::testing::TestParamInfo<EXAMPLE_CASE>& info) { return std::string(info.param.name); });

// The summary's words for the runner's exit statuses, one run each, and
// slotsim's own exit status, which is vorrin's.
struct STATUS_CASE {
    const char* name;
    const char* job_xml;  // "" for a job directory without job.xml
    std::vector<std::string> args;  // {DIR} stands for the case's directory
    DWORD code;                     // slotsim's exit status
    // Lines of the output, in this order ({DIR}; {SLOT} for the slot it
    // printed; {N}, {T}, {*} as for line_matches).
    std::vector<std::string> expected;
    bool whole = false;                   // expected is the whole output
    const char* not_a_program = nullptr;  // a file of this name, holding text, goes into the job
    const char* falls_script = nullptr;   // a batch file of this name writes 0.8, then 0.2 to f.txt
    // With --svg: the title of the picture's exit mark (empty: no picture),
    // and the titles of its marks of the client's side and of how the
    // tasks ended, each in order.
    std::string svg_exit = "";
    std::vector<std::string> svg_client = {};
    std::vector<std::string> svg_task_ends = {};
    // With --svg: the fraction of the last point of the fraction series
    // (< 0: not checked).
    double svg_last_fraction = -1;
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
    if (c.not_a_program) write_whole_file(jobdir + "\\" + c.not_a_program, "this is not a program\n");
    if (c.falls_script)
        write_whole_file(jobdir + "\\" + c.falls_script,
                         "@echo 0.8> f.txt\r\n@vorrin_fixture.exe sleep 2.5\r\n@echo 0.2> f.txt\r\n"
                         "@vorrin_fixture.exe sleep 2.5\r\n");
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(filled(a, {{"{DIR}", dir}}));
    std::string svg = dir + "\\timeline.svg";
    if (!c.svg_exit.empty()) {
        args.push_back("--svg");
        args.push_back(svg);
    }
    RUN_OUTPUT r = slotsim_run(dir, args, jobdir);
    ASSERT_TRUE(r.ended) << r.command << "\n" << r.text;
    EXPECT_EQ(r.code, c.code) << r.text;
    std::vector<std::string> lines = lines_of(r.text);
    std::string slot = slot_of(lines);
    std::vector<std::string> expected;
    for (const std::string& e : c.expected) expected.push_back(filled(e, {{"{DIR}", dir}, {"{SLOT}", slot}}));
    EXPECT_EQ(c.whole ? differs_whole(lines, expected) : missing_in_order(lines, expected), "") << r.text;
    // Every line of the run comes before the summary: vorrin's own standard
    // error (what it writes before its runtime starts) is not passed on
    // behind slotsim's back.
    for (const std::string& line : lines) {
        if (line == "summary") break;
        EXPECT_FALSE(line_matches(line, "{T} {*}")) << "a line of vorrin's on slotsim's console: " << line << "\n"
                                                     << r.text;
    }
    if (!c.svg_exit.empty()) {
        SVG_SEEN seen = read_svg(svg);
        EXPECT_TRUE(seen.root && seen.ended_whole) << read_whole_file(svg);
        EXPECT_EQ(seen.client_titles, c.svg_client) << read_whole_file(svg);
        EXPECT_EQ(seen.task_ends, c.svg_task_ends) << read_whole_file(svg);
        EXPECT_EQ(seen.exit_label, c.svg_exit) << read_whole_file(svg);
        if (c.svg_last_fraction >= 0) {
            // The plot's fraction axis: 0 at y 400, 1 at y 50.
            size_t comma = seen.fraction_points.rfind(',');
            ASSERT_NE(comma, std::string::npos) << read_whole_file(svg);
            EXPECT_NEAR(atof(seen.fraction_points.c_str() + comma + 1), 400 - 350 * c.svg_last_fraction, 0.11)
                << seen.fraction_points;
        }
    }
    if (!HasFailure()) {
        if (!slot.empty()) remove_tree(slot);
        remove_tree(dir);
    }
}

// Late enough for the polling loop to report before the end.
const std::string TASK_FAILS = one_task("vorrin_fixture.exe", "sleep 1.5 exit 3");
const std::string APP_MISSING = one_task("absent.exe", "");
const std::string SLEEPS = one_task("vorrin_fixture.exe", "sleep 30");
const std::string NOT_A_PROGRAM = one_task("notaprogram.exe", "");
const std::string CRASHES = one_task("vorrin_fixture.exe", "crash");
// The first task finishes (a quarter of the job), the second reports no
// fraction of its own and crashes.
const std::string SECOND_CRASHES =
    "<job_desc><task><application>vorrin_fixture.exe</application><command_line>sleep 0.5</command_line></task>"
    "<task><application>vorrin_fixture.exe</application><command_line>sleep 1.5 crash</command_line>"
    "<weight>3</weight></task></job_desc>\n";
// The first task is ended at its time limit and counts as finished; the
// job goes on with the second.
const std::string TIME_LIMIT =
    "<job_desc><task><application>vorrin_fixture.exe</application><command_line>sleep 30</command_line>"
    "<time_limit>1</time_limit></task>"
    "<task><application>vorrin_fixture.exe</application><command_line>sleep 0.2</command_line></task></job_desc>\n";
// The job makes out.txt; the archive takes only names ending in .dat.
const std::string MATCHES_NOTHING =
    "<job_desc><task><application>vorrin_fixture.exe</application><command_line>touch out.txt</command_line></task>"
    "<zip_output><zipfilename>results.zip</zipfilename><filename>\\.dat$</filename></zip_output></job_desc>\n";
// A misspelt zip_output: the job succeeds without its archive.
const std::string MISSPELT_OUTPUT =
    "<job_desc><task><application>vorrin_fixture.exe</application><command_line>touch out.txt</command_line></task>"
    "<zip_ouput><zipfilename>results.zip</zipfilename><filename>\\.txt$</filename></zip_ouput></job_desc>\n";
// A task whose fraction done goes back (its file rewritten from the start).
const std::string FRACTION_FALLS =
    "<job_desc><task><application>falls.bat</application>"
    "<fraction_done_filename>f.txt</fraction_done_filename></task></job_desc>\n";

const char* const APP_MISSING_MEANING =
    "  meaning:      set-up failure: application absent.exe missing (vorrin starts no task whose program is missing)";
const char* const TASK_FAILED =
    "  meaning:      a task exited with a non-zero code: task 1 of 1 (vorrin_fixture.exe) exited with code 3; the job "
    "ends with 195";
const char* const NO_CHECKPOINT = "  checkpoint:   none (vorrin_checkpoint.txt was not written)";
const char* const NO_ARCHIVE = "  output:       the job packs no output archive";
const char* const NOT_FINISHED_AT_0 =
    "  progress:     0.0% (last reported before the end); the job did not finish (quorl_finish's final status says 1)";

INSTANTIATE_TEST_SUITE_P(
    Statuses, SlotsimStatus,
    ::testing::Values(
        // The status line and the summary say that the task failed, not
        // the finish's fraction of 1.
        STATUS_CASE{"task_fails", TASK_FAILS.c_str(), {}, 195,
                    {"job {DIR}\\job: 1 task, 0 daemons", "[{N}] task 1 of 1 (vorrin_fixture.exe) exited with code 3",
                     "task 1/1 [----------------]   0.0%  cpu {N} s  failed     elapsed {N}:{N}:{N}", "summary",
                     "  exit status:  195 (0x000000C3)", TASK_FAILED, NOT_FINISHED_AT_0, NO_CHECKPOINT, NO_ARCHIVE,
                     "  stderr.txt:   {SLOT}\\stderr.txt", "  last lines of stderr.txt:",
                     "    {T} vorrin: running vorrin_fixture.exe (sleep 1.5 exit 3)",
                     "    {T} vorrin: task 1 of 1 (vorrin_fixture.exe) exited with code 3; {N} s CPU, {N} s wall",
                     "    {T} app exit status: 0x3", "  slot:         {SLOT} ({*}"}},
        STATUS_CASE{"application_missing", APP_MISSING.c_str(), {}, 1,
                    {"summary", "  exit status:  1 (0x00000001)", APP_MISSING_MEANING, NO_CHECKPOINT,
                     "  stderr.txt:   {SLOT}\\stderr.txt", "  last lines of stderr.txt:", "    {T} vorrin: starting",
                     "    application absent.exe missing"}},
        // The job file's messages come before the runtime would open
        // stderr.txt: they are there all the same, and the summary comes
        // after every line of the run.
        STATUS_CASE{"no_job_file", "", {}, (DWORD)-108,
                    {"job {DIR}\\job: no job.xml (vorrin will stop with -108)", "summary",
                     "  exit status:  -108 (0xFFFFFF94)",
                     "  meaning:      job.xml cannot be opened (missing from the job directory?)",
                     "  job file:     2 problems that slotsim check lists (slotsim ends with vorrin's status):",
                     NO_CHECKPOINT, "  stderr.txt:   {SLOT}\\stderr.txt", "  last lines of stderr.txt:",
                     "    {T} can't open job file job.xml", "    {T} can't parse job file: -108",
                     "    {T} called quorl_finish", "  slot:         {SLOT} ({*}"}},
        STATUS_CASE{"broken_job_file", "<job_desc>\n<task><application>x.exe", {}, (DWORD)-112,
                    {"job {DIR}\\job: job.xml is not a complete job document, or its text is not what it says "
                     "(vorrin will stop with -112; slotsim check says where)",
                     "summary", "  exit status:  -112 (0xFFFFFF90)",
                     "  meaning:      job.xml is not a complete job document, or its text is not what it says (run "
                     "slotsim check on it)",
                     "  stderr.txt:   {SLOT}\\stderr.txt", "  last lines of stderr.txt:",
                     "    {T} job.xml:2:7: <application> opened here is never closed", "    {T} can't parse job file: -112",
                     "    {T} called quorl_finish"}},
        // 0xc1: ERROR_BAD_EXE_FORMAT, after the system's text for it.
        STATUS_CASE{"process_not_created", NOT_A_PROGRAM.c_str(), {}, (DWORD)-148,
                    {"task 1/1 [----------------]   0.0%  cpu {N} s  failed     elapsed {N}:{N}:{N}", "summary",
                     "  exit status:  -148 (0xFFFFFF6C)",
                     "  meaning:      a task's or daemon's process could not be created (\"can't run app:\" in "
                     "stderr.txt says why)",
                     "  progress:     none reported before the end; the job did not finish (quorl_finish's final "
                     "status says 1)",
                     "  stderr.txt:   {SLOT}\\stderr.txt", "  last lines of stderr.txt:",
                     "    {T} vorrin: running notaprogram.exe ()", "    can't run app: {*}",
                     "    Error: command is '\"notaprogram.exe\" '", "    Error: exec_dir is ''"},
                    false, "notaprogram.exe"},
        // TerminateProcess of vorrin: exit status 1.
        STATUS_CASE{"killed", SLEEPS.c_str(), {"--kill-at", "2"}, 1,
                    {"[{N}] killed by --kill-at",
                     "task 1/1 [----------------]   0.0%  cpu {N} s  killed     elapsed {N}:{N}:{N}", "summary",
                     "  exit status:  1 (0x00000001)",
                     "  meaning:      killed by slotsim (as by a crash or a power cut); a client would start vorrin "
                     "again in the same slot, and it resumes from vorrin_checkpoint.txt",
                     "  left running: none (the system ended vorrin's tasks and daemons with it)",
                     "  stderr.txt:   {SLOT}\\stderr.txt", "  last lines of stderr.txt:",
                     "    {T} vorrin: running vorrin_fixture.exe (sleep 30)"}},
        STATUS_CASE{"quit", SLEEPS.c_str(), {"--at", "2:quit"}, 0,
                    {"[{N}] sent <quit/>",
                     "task 1/1 [----------------]   0.0%  cpu {N} s  quitting   elapsed {N}:{N}:{N}", "summary",
                     "  exit status:  0 (0x00000000)",
                     "  meaning:      stopped by the quit request: every task and daemon was killed; a client would "
                     "start vorrin again later and it resumes from the checkpoint",
                     "  stderr.txt:   {SLOT}\\stderr.txt", "  last lines of stderr.txt:"}},
        // --quiet leaves the summary alone; --slot names a slot that is
        // made; --tail shortens the log's end.  The failed task's summary
        // shows the fraction of 1 that vorrin's finish reported.
        STATUS_CASE{"quiet_own_slot_short_tail", TASK_FAILS.c_str(),
                    {"--quiet", "--slot", "{DIR}\\own slot", "--tail", "2"}, 195,
                    {"", "summary", "  exit status:  195 (0x000000C3)", TASK_FAILED, "  wall time:    {N} s",
                     "  CPU time:     {N} s (last reported to the client)", NOT_FINISHED_AT_0,
                     NO_CHECKPOINT, NO_ARCHIVE, "  stderr.txt:   {DIR}\\own slot\\stderr.txt",
                     "  last lines of stderr.txt:", "    {T} app exit status: 0x3", "    {T} called quorl_finish",
                     "  slot:         {DIR}\\own slot{*}"},
                    true},
        // A task that crashes is named, and vorrin is not said to have crashed.
        STATUS_CASE{"task_crashes", CRASHES.c_str(), {}, 195,
                    {"[{N}] task 1 of 1 (vorrin_fixture.exe) crashed: access violation (0xc0000005)",
                     "task 1/1 [----------------]   0.0%  cpu {N} s  crashed    elapsed {N}:{N}:{N}", "summary",
                     "  exit status:  195 (0x000000C3)",
                     "  meaning:      a task failed, not vorrin: task 1 of 1 (vorrin_fixture.exe) crashed: access "
                     "violation (0xc0000005); a task that fails ends the job with 195"}},
        // What the job had done when its second task crashed stays on the
        // status line, in the summary and in the picture, where each
        // task's end has its mark.
        STATUS_CASE{"second_task_crashes", SECOND_CRASHES.c_str(), {}, 195,
                    {"[{N}] task 2 of 2 (vorrin_fixture.exe) crashed: access violation (0xc0000005)",
                     "task 2/2 [####------------]  25.0%  cpu {N} s  crashed    elapsed {N}:{N}:{N}", "summary",
                     "  exit status:  195 (0x000000C3)",
                     "  meaning:      a task failed, not vorrin: task 2 of 2 (vorrin_fixture.exe) crashed: access "
                     "violation (0xc0000005); a task that fails ends the job with 195",
                     "  progress:     25.0% (last reported before the end); the job did not finish (quorl_finish's "
                     "final status says 1)"},
                    false, nullptr, nullptr, "exit 195", {}, {"task 1 finished", "task 2 crashed (access violation)"},
                    0.25},
        // A time limit is a mark and a line; the job goes on to success.
        STATUS_CASE{"time_limit", TIME_LIMIT.c_str(), {}, 0,
                    {"[{N}] task 1 of 2 (vorrin_fixture.exe) reached its time limit of 1 s and was ended: it counts "
                     "as finished, the job goes on",
                     "task 2/2 [################] 100.0%  cpu {N} s  finishing  elapsed {N}:{N}:{N}", "summary",
                     "  exit status:  0 (0x00000000)", "  progress:     100.0% (last reported)"},
                    false, nullptr, nullptr, "exit 0", {}, {"task 1 reached its time limit (1 s)", "task 2 finished"},
                    1},
        // The tasks ran: no set-up failure, but the cause the log gives.
        STATUS_CASE{"output_matches_nothing", MATCHES_NOTHING.c_str(), {}, 1,
                    {"summary", "  exit status:  1 (0x00000001)",
                     "  meaning:      the tasks ran, but no file the job made could be packed (quorl_zip() "
                     "failed: 12): output archive results.zip not packed: none of the 4 new files since the job's "
                     "first start matches a filename pattern; filename patterns: \"\\.dat$\"; no archive was "
                     "made (see slotsim check for the patterns)",
                     "  output:       results.zip was not produced"}},
        // The run succeeds, but the summary says what the reader passed over.
        // vorrin succeeds without the archive that a misspelt element asked
        // for: slotsim does not, unless told to accept the job file.
        STATUS_CASE{"misspelt_output_archive", MISSPELT_OUTPUT.c_str(), {}, SLOTSIM_EXIT_JOB_PROBLEMS,
                    {"summary", "  exit status:  0 (0x00000000)",
                     "  job file:     2 problems that slotsim check lists (slotsim ends with 4 for them; "
                     "--accept-job-problems accepts them):",
                     "                job_desc: unknown element <zip_ouput>, did you mean <zip_output>? (the runner "
                     "passes over it and what it holds, with a line in stderr.txt)",
                     "  output:       the job packs no output archive"}},
        STATUS_CASE{"misspelt_output_archive_accepted", MISSPELT_OUTPUT.c_str(), {"--accept-job-problems"}, 0,
                    {"summary", "  exit status:  0 (0x00000000)",
                     "  job file:     2 problems that slotsim check lists (accepted by --accept-job-problems):"}},
        STATUS_CASE{"fraction_falls", FRACTION_FALLS.c_str(), {}, 0,
                    {"summary", "  exit status:  0 (0x00000000)",
                     "  warning:      the fraction done fell from 80.0% to 20.0% at {N} s: the client shows the "
                     "progress going back (a fraction_done file that was rewritten from the start?)"},
                    false, nullptr, "falls.bat"},
        // The stand-in client ends: vorrin's check of the client's process
        // (every 10 s) finds it gone.
        STATUS_CASE{"client_process_ends", SLEEPS.c_str(), {"--client-exit-at", "1", "--heartbeat-stop", "0.5"}, 0,
                    {"[{N}] the client process ended (--client-exit-at)", "summary", "  exit status:  0 (0x00000000)",
                     "  meaning:      stopped: the client was lost (its process is gone): every task and daemon was "
                     "killed; a client would start vorrin again later and it resumes from the checkpoint",
                     "  last lines of stderr.txt:", "    {T} QUORL client no longer exists - exiting",
                     "    {T} vorrin: client lost: ended task 1 of 1 (vorrin_fixture.exe) and 0 daemons, {*}"},
                    false, nullptr, nullptr, "exit 0",
                    {"heartbeats stop", "client process ends", "client lost (its process is gone)"}},
        // A slot that cannot be made (a file is in the way): status 3, no run.
        STATUS_CASE{"slot_not_prepared", TASK_FAILS.c_str(), {"--slot", "{DIR}\\job\\job.xml"}, 3,
                    {"job {DIR}\\job: 1 task, 0 daemons", "slotsim: cannot write {DIR}\\job\\job.xml\\init_data.xml"},
                    true}),
    [](const ::testing::TestParamInfo<STATUS_CASE>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// --help prints the usage and exits 0; a bad command line gets the problem,
// the usage and exit status 2, and nothing is started.
// The plain form names the segment after comm_obj_name as the runtime reads
// it: from a given init_data.xml with the records reader (entities decoded,
// the top-level element only), and never after a name the runtime would
// refuse.  The "start" event tells the name; the program is the fixture.
TEST(SlotsimSegment, NamedAsTheRuntimeReadsTheName) {
    const std::string long_name(SHM_BASE_NAME_MAX + 1, 'n');
    const std::string longest(SHM_BASE_NAME_MAX, 'm');
    struct {
        const char* what;
        std::string init_data;              // --init-data document; empty: generated
        std::vector<std::string> options;   // further slotsim options
        DWORD code;                         // slotsim's exit status
        std::string shm;                    // the start event's "shm", JSON-escaped
    } cases[] = {
        {"entity decoded", "<app_init_data>\n<comm_obj_name>a&amp;b</comm_obj_name>\n</app_init_data>\n", {}, 0,
         "shm_a&b"},
        {"nested copy passed over",
         "<app_init_data>\n<project_preferences>\n<comm_obj_name>decoy</comm_obj_name>\n"
         "</project_preferences>\n<comm_obj_name>real</comm_obj_name>\n</app_init_data>\n",
         {}, 0, "shm_real"},
        {"global namespace", "<app_init_data><comm_obj_name>g</comm_obj_name></app_init_data>\n", {"--global-shm"}, 0,
         "Global\\\\shm_g"},
        {"longest name", "", {"--set", "comm_obj_name=" + longest}, 0, "shm_" + longest},
        {"name too long", "", {"--set", "comm_obj_name=" + long_name}, SLOTSIM_EXIT_START_FAILED, ""},
    };
    std::string dir = make_temp_dir("slotsim_segment");
    for (auto& c : cases) {
        std::string slot = dir + "\\slot";
        remove_tree(slot);
        std::string json = dir + "\\events.json";
        DeleteFileA(json.c_str());
        std::string cmd;
        append_quoted_arg(cmd, windows_path(SLOTSIM_EXE));
        for (const char* a : {"--quiet", "--slot"}) append_quoted_arg(cmd, a);
        append_quoted_arg(cmd, slot);
        append_quoted_arg(cmd, "--json");
        append_quoted_arg(cmd, json);
        if (!c.init_data.empty()) {
            std::string given = dir + "\\given_init_data.xml";
            ASSERT_TRUE(write_whole_file(given, c.init_data)) << given;
            append_quoted_arg(cmd, "--init-data");
            append_quoted_arg(cmd, given);
        }
        for (const std::string& a : c.options) append_quoted_arg(cmd, a);
        append_quoted_arg(cmd, "--");
        append_quoted_arg(cmd, windows_path(FIXTURE_EXE));
        for (const char* a : {"exit", "0"}) append_quoted_arg(cmd, a);
        COMMAND_RUN run = run_with_output(cmd, dir + "\\output.txt", 60, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(run.started) << run.error;
        ASSERT_TRUE(run.ended) << c.what << ": " << cmd;
        std::string output = read_whole_file(dir + "\\output.txt");
        EXPECT_EQ(c.code, run.code) << c.what << ":\n" << output;
        std::string start;
        for (const std::string& line : lines_of(read_whole_file(json)))
            if (line.find("\"event\":\"start\"") != std::string::npos) start = line;
        if (c.code == 0) {
            EXPECT_NE(std::string::npos, start.find("\"shm\":\"" + c.shm + "\"")) << c.what << ": " << start;
        } else {
            EXPECT_EQ("", start) << c.what << ": the program must not start";
            EXPECT_NE(std::string::npos, output.find("slotsim: comm_obj_name has 256 characters")) << output;
        }
    }
    remove_tree(dir);
}

// Every process of the job that outlives the program is named: a program
// that leaves seven children behind gets seven stray entries with their
// ids and images (the list was once read into a record that held one id,
// so seven survivors came out as one).
TEST(SlotsimStray, EverySurvivorIsNamed) {
    std::string dir = make_temp_dir("slotsim_stray");
    std::string slot = dir + "\\slot";
    std::string json = dir + "\\events.json";
    std::string cmd;
    append_quoted_arg(cmd, windows_path(SLOTSIM_EXE));
    for (const char* a : {"--slot", slot.c_str(), "--json", json.c_str(), "--quiet", "--no-shm", "--stray-wait", "0.5",
                          "--"})
        append_quoted_arg(cmd, a);
    append_quoted_arg(cmd, windows_path(FIXTURE_EXE));
    std::string waits;
    for (int i = 1; i <= 7; i++) waits += " waitfor child" + std::to_string(i) + ".pid";
    for (std::string a : {std::string("spawn"), std::string("7"), std::string("pid child{i}.pid sleep forever")})
        append_quoted_arg(cmd, a);
    cmd += waits;
    COMMAND_RUN run = run_with_output(cmd, dir + "\\output.txt", 60, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(run.started) << run.error;
    ASSERT_TRUE(run.ended) << cmd;
    std::string exit_line;
    for (const std::string& line : lines_of(read_whole_file(json)))
        if (line.find("\"event\":\"exit\"") != std::string::npos) exit_line = line;
    ASSERT_FALSE(exit_line.empty()) << read_whole_file(dir + "\\output.txt");
    for (int i = 1; i <= 7; i++) {
        std::string pid = read_whole_file(slot + "\\child" + std::to_string(i) + ".pid");
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
        ASSERT_FALSE(pid.empty()) << "child " << i << " wrote no id";
        std::string entry = "{\"pid\":" + pid + ",\"image\":\"vorrin_fixture.exe\"}";
        EXPECT_NE(exit_line.find(entry), std::string::npos) << "no " << entry << " in " << exit_line;
        EXPECT_TRUE(wait_until([&] { return !process_is_running((DWORD)strtoul(pid.c_str(), NULL, 10)); }, 10))
            << "slotsim left " << pid << " running";
    }
    remove_tree(dir);
}

// One ZIP reader for all three: "slotsim check" lists an input archive's
// members, the runner unpacks them into the slot, and "slotsim run" lists
// the output archive that packs a task's copy again, each under the same name:
// decoded from code page 437, taken from the Unicode path field, or read
// through ZIP64 records.
TEST(SlotsimArchives, CheckRunAndTheRunnerReadNamesAlike) {
    std::string dir = make_temp_dir("slotsim_archives");
    std::string wide_source = dir + "\\\xC3\xBC" "64.dat";  // "ü64.dat"
    ASSERT_TRUE(write_whole_file(wide_source, "zip64\n"));
    ZIP_OPTIONS zip64 = {};
    zip64.threads = 1;
    zip64.force_zip64 = true;
    ASSERT_EQ(zip_create(dir + "\\zip64.zip", {wide_source}, zip64), ZIP_OK);
    struct {
        const char* what;
        std::string archive;  // the bytes of in.zip
        std::string name;     // the member's name, decoded
    } cases[] = {
        {"code page 437 name", craft_zip({{"r\x82sum\x82.dat", "cp437\n"}}), "r\xC3\xA9sum\xC3\xA9.dat"},
        {"Unicode path field",
         craft_zip({{"r_sum_.dat", "upath\n", 0, 0, 20, unicode_path_field("r_sum_.dat", "\xE7\xB5\x90\xE6\x9E\x9C.dat")}}),
         "\xE7\xB5\x90\xE6\x9E\x9C.dat"},
        {"ZIP64 records", read_whole_file(dir + "\\zip64.zip"), "\xC3\xBC" "64.dat"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The task reads the member by its decoded name and copies it to a
        // new file, which the output archive packs.
        std::string jobdir = make_job(dir,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<job_desc><task><application>vorrin_fixture.exe</application>"
            "<command_line>stdin " + c.name + ".out</command_line>"
            "<stdin_filename>" + c.name + "</stdin_filename></task>\n"
            "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
            "<zip_output><zipfilename>out.zip</zipfilename><filename>\\.out$</filename></zip_output></job_desc>\n");
        ASSERT_TRUE(write_whole_file(jobdir + "\\in.zip", c.archive));

        std::string cmd;
        append_quoted_arg(cmd, windows_path(SLOTSIM_EXE));
        append_quoted_arg(cmd, "check");
        append_quoted_arg(cmd, "--with");
        append_quoted_arg(cmd, windows_path(FIXTURE_EXE));
        append_quoted_arg(cmd, jobdir);
        COMMAND_RUN check = run_with_output(cmd, dir + "\\check_output.txt", 60, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(check.started && check.ended) << cmd << ": " << check.error;
        std::string check_text = read_whole_file(dir + "\\check_output.txt");
        EXPECT_EQ(check.code, 0u) << check_text;
        std::vector<std::string> members;
        for (const std::string& l : lines_of(check_text))
            if (l.compare(0, 9, "  member ") == 0) members.push_back(l);
        EXPECT_EQ(members, std::vector<std::string>{"  member          " + c.name}) << check_text;
        EXPECT_NE(check_text.find("  stdin           " + c.name + ": unpacked from in.zip"), std::string::npos)
            << check_text;

        std::string slot = dir + "\\slot";
        RUN_OUTPUT r = slotsim_run(dir, {"--slot", slot}, jobdir);
        ASSERT_TRUE(r.ended) << r.command << "\n" << r.text;
        EXPECT_EQ(r.code, 0u) << r.text;
        EXPECT_NE(GetFileAttributesW(wide_name(slot + "\\" + c.name).c_str()), INVALID_FILE_ATTRIBUTES)
            << "the runner did not unpack " << c.name << "\n" << r.text;
        EXPECT_EQ(missing_in_order(lines_of(r.text), {"  output:       " + slot + "\\out.zip holds 1 file",
                                                      "                  " + c.name + ".out (6 bytes)"}),
                  "")
            << r.text;
        remove_tree(slot);
        remove_tree(jobdir);
    }
    if (!HasFailure()) remove_tree(dir);
}

TEST(SlotsimUsage, HelpAndBadCommandLinesGiveTheUsage) {
    const char* const PLAIN = "usage: slotsim [options] [--] PROGRAM [ARGS...]";
    const char* const RUN = "usage: slotsim run [options] JOBDIR";
    const char* const CHECK = "usage: slotsim check [options] JOBDIR";
    struct {
        std::vector<std::string> args;
        DWORD code;
        std::vector<std::string> first_lines;
    } cases[] = {
        {{"--help"}, 0, {PLAIN, "       slotsim run [options] JOBDIR      (slotsim run --help)"}},
        {{"run", "--help"}, 0,
         {RUN, "       slotsim run [options] --restart --slot DIR",
          "Copies everything in JOBDIR (job.xml, applications, input files) into a fresh slot,"}},
        {{"check", "--help"}, 0, {CHECK, "Reads JOBDIR\\job.xml with the runner's reader and reports what it found."}},
        {{"--bogus", "--", "x.exe"}, 2, {"slotsim: unknown option --bogus", PLAIN}},
        {{"--at", "nonsense", "--", "x.exe"}, 2, {"slotsim: --at needs S:MESSAGE", PLAIN}},
        {{"--timeout"}, 2, {"slotsim: --timeout needs a number of seconds", PLAIN}},
        {{}, 2, {"slotsim: no PROGRAM given", PLAIN}},
        {{"run"}, 2, {"slotsim run: no JOBDIR given", RUN}},
        {{"run", "--svg"}, 2, {"slotsim run: --svg needs a value", RUN}},
        {{"check"}, 2, {"slotsim check: no JOBDIR given", CHECK}},
        {{"run", "--restart", "job"}, 2, {"slotsim run: --restart needs --slot DIR, the slot of the earlier run", RUN}},
        {{"run", "--restart", "--slot", "x", "job"}, 2, {"slotsim run: --restart takes no JOBDIR: the slot holds the job", RUN}},
        {{"--client-exit-at", "3", "--set", "client_pid=9", "--", "x.exe"}, 2,
         {"slotsim: --client-exit-at and --set client_pid=... exclude each other", PLAIN}},
    };
    std::string dir = make_temp_dir("slotsim_usage");
    for (auto& c : cases) {
        std::string cmd;
        append_quoted_arg(cmd, windows_path(SLOTSIM_EXE));
        std::string shown;
        for (const std::string& a : c.args) {
            append_quoted_arg(cmd, a);
            shown += " " + a;
        }
        COMMAND_RUN run = run_with_output(cmd, dir + "\\usage_output.txt", 30, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(run.started) << run.error;
        ASSERT_TRUE(run.ended) << "slotsim" << shown;
        EXPECT_EQ(c.code, run.code) << "slotsim" << shown;
        std::string text = read_whole_file(dir + "\\usage_output.txt");
        std::vector<std::string> lines = lines_of(text);
        lines.resize(std::min(lines.size(), c.first_lines.size()));
        EXPECT_EQ(lines, c.first_lines) << "slotsim" << shown << ":\n" << text;
    }
    remove_tree(dir);
}

}  // namespace
