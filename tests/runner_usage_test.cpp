// Scenario tests of vorrin.exe started by hand: outside a slot it answers
// --help and --version and writes nothing, also without standard handles;
// in a slot its words are the job's.  The real runner, alone or under
// slotsim.exe, in a fresh directory per case (tests/runner_harness.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/utf8.h"
#include "tests/runner_harness.h"

// vorrin started by hand: a question where there is no job, the job's words
// in a slot.

// The names in dir (UTF-8), for "the directory is as it was".
static std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(wide_name(dir + "\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return {"(cannot list " + dir + ")"};
    do {
        std::string name = utf8_name(data.cFileName);
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(h, &data));
    FindClose(h);
    return names;
}

// Outside a slot (no job.xml) the usage or the version goes to standard
// output, vorrin ends with 0, and the directory stays empty: no stderr.txt,
// no lock, no checkpoint.
TEST(RunnerUsage, OutsideASlotTheQuestionIsAnsweredAndNothingIsWritten) {
    const std::vector<std::string> usage = {"vorrin " VORRIN_VERSION ": the job runner of a volunteer-computing client",
                                            "in a slot directory that holds job.xml",
                                            "  --nthreads N   ",
                                            "  --help, -h     ",
                                            "slotsim.exe check JOBDIR",
                                            "slotsim.exe run JOBDIR",
                                            "job-file.md",
                                            "running.md"};
    struct {
        const char* name;
        const char* words;
        std::vector<std::string> printed;  // parts of the output; exact when `whole`
        bool whole;
    } cases[] = {
        {"help", "--help", usage, false},
        {"h", "-h", usage, false},
        {"after_nthreads", "--nthreads 2 -h", usage, false},
        {"version", "--version", {"vorrin " VORRIN_VERSION "\r\n"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir((std::string("usage_") + c.name).c_str());
        std::string out = dir + "_output.txt";
        std::string cmd = "\"" + vorrin_exe() + "\" " + c.words;
        COMMAND_RUN run = run_with_output(cmd, out, 60, INVALID_HANDLE_VALUE, dir);
        std::string printed = read_whole_file(out);
        std::string seen = cmd + " in " + dir + ": " + run.error + " exit " + std::to_string(run.code) +
                           ", printed:\n" + printed;
        ASSERT_TRUE(run.started && run.ended) << seen;
        EXPECT_EQ(run.code, 0u) << seen;
        if (c.whole) {
            EXPECT_EQ(printed, c.printed[0]) << seen;
        }
        for (const std::string& part : c.printed) EXPECT_TRUE(contains(printed, part)) << "missing [" << part << "]: " << seen;
        EXPECT_EQ(names_in(dir), std::vector<std::string>()) << seen;
        remove_tree(dir);
        DeleteFileW(wide_name(out).c_str());
    }
}

// Started with no standard handles at all (as from a console window, where
// a windowless program gets none): vorrin looks for its parent's console,
// and whether it finds one or not, ends with 0 and writes nothing.
TEST(RunnerUsage, WithoutStandardHandlesTheAnswerStillEndsWithZero) {
    std::string dir = make_temp_dir("usage_nohandles");
    std::wstring cmd = wide_name("\"" + vorrin_exe() + "\" --help");
    std::vector<wchar_t> buf(cmd.begin(), cmd.end());
    buf.push_back(0);
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;  // all three null
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcessW(NULL, buf.data(), NULL, NULL, FALSE, 0, NULL, wide_name(dir).c_str(), &si, &pi))
        << "cannot start vorrin.exe: error " << GetLastError();
    CloseHandle(pi.hThread);
    DWORD code = 99;
    bool ended = wait_for_exit(pi.hProcess, 60, &code);
    if (!ended) TerminateProcess(pi.hProcess, 99);
    CloseHandle(pi.hProcess);
    EXPECT_TRUE(ended) << "vorrin.exe --help without standard handles did not end within 60 s";
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>()) << dir;
    remove_tree(dir);
}

// In a slot the same words are the job's: vorrin runs the job, and a task
// that asks for vorrin's words (append_cmdline_args) gets them.  job.xml
// counts as the run reads it, also as a soft link to the real file.
TEST(RunnerUsage, InASlotTheWordsGoToTheJobsTask) {
    struct {
        const char* name;
        const char* word;
        bool soft_link;  // job.xml is a soft link to job_v2.xml
    } cases[] = {
        {"help", "--help", false},
        {"h", "-h", false},
        {"version_soft_link", "--version", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("usage_slot_") + c.name).c_str());
        // argv ends the fixture's actions: the words after its file are data.
        JOB_TASK t = fx("argv words.txt");
        t.append_cmdline_args = true;
        if (c.soft_link) {
            s.write("job_v2.xml", job_xml({t}));
            s.write("job.xml", "<soft_link>job_v2.xml</soft_link>\n");
        } else {
            s.write("job.xml", job_xml({t}));
        }
        SIM_RESULT r = s.run({}, {c.word});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_TRUE(r.finish_called) << r.describe();
        EXPECT_EQ(argv_lines(s, "words.txt"), (std::vector<std::string>{"argv", "words.txt", c.word}))
            << s.read("words.txt") << r.describe();
        EXPECT_FALSE(contains(r.early_stderr, "usage: vorrin.exe")) << r.describe();
    }
}
