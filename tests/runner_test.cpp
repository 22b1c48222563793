// Scenario tests of vorrin.exe: every case makes a fresh slot directory,
// writes job.xml (and whatever else the case needs), runs the real runner
// under slotsim.exe as a real child process with the fixture program as its
// tasks and daemons, and then reads slotsim's JSON record and the slot's
// files.  The cases bound to real timing are runner_slow_test.cpp, the
// kill-and-restart run runner_reliability_test.cpp.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/processes.h"
#include "support/utf8.h"

#include "tests/runner_harness.h"

// ---------------------------------------------------------------------------
// The program image.

TEST(RunnerImage, HoldsTheRuntimeInterfaceVersionText) {
    // Readers of the file (the client's tools) look for the runtime's
    // interface version in the program image itself.
    std::string image = read_whole_file(vorrin_exe());
    ASSERT_GT(image.size(), 1000u);
    EXPECT_NE(image.find("API_VERSION_7.2.4"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Scenarios

// How a run ends for a given checkpoint or a task that cannot start: one
// table, each case its own test.
struct OUTCOME_CASE {
    const char* name;
    std::vector<JOB_TASK> tasks;
    const char* checkpoint;     // vorrin_checkpoint.txt before the run; null: none
    const char* not_a_program;  // a file of this name holding text; null: none
    long long code;             // exit status
    bool finish_called;
    std::vector<std::string> in_stderr;  // lines (or line ends) that stderr.txt holds
    std::vector<std::string> ran_once;   // run-count files with exactly one line
    std::vector<std::string> never_ran;  // run-count files that must not exist
    int checkpoint_after = -1;           // the task count recorded afterwards; -1: not checked
    double first_fraction = -1;          // fraction of the first status; -1: not checked
    double first_checkpoint_cpu = -1;    // checkpoint CPU of the first status; -1: not checked
};

void PrintTo(const OUTCOME_CASE& c, std::ostream* os) { *os << c.name; }

static OUTCOME_CASE outcome(const char* name, std::vector<JOB_TASK> tasks, long long code, bool finish_called,
                            std::vector<std::string> in_stderr) {
    OUTCOME_CASE c;
    c.name = name;
    c.tasks = std::move(tasks);
    c.checkpoint = nullptr;
    c.not_a_program = nullptr;
    c.code = code;
    c.finish_called = finish_called;
    c.in_stderr = std::move(in_stderr);
    return c;
}

static std::vector<OUTCOME_CASE> outcome_cases() {
    std::vector<OUTCOME_CASE> cases;
    OUTCOME_CASE c = outcome("checkpoint_2_of_3",
                             {fx("count runs0.txt", 1), fx("count runs1.txt", 2), fx("count runs2.txt sleep 2.5", 3)},
                             0, true, {});
    c.checkpoint = "2 123.5\n";
    c.in_stderr = {" vorrin: resuming at task 3 of 3, 123.5 s CPU from the checkpoint\n"};
    c.ran_once = {"runs2.txt"};
    c.never_ran = {"runs0.txt", "runs1.txt"};
    c.checkpoint_after = 3;
    // (1 + 2) / 6 at the start, the checkpointed CPU time reported as is.
    c.first_fraction = 0.5;
    c.first_checkpoint_cpu = 123.5;
    cases.push_back(c);

    // The daemon may be ended before it could write a file: its start shows
    // in the log.
    c = outcome("checkpoint_3_of_3",
                {fx_daemon("count daemon.txt sleep forever"), fx("count runs0.txt"), fx("count runs1.txt"),
                 fx("count runs2.txt")},
                0, true,
                {"(count daemon.txt sleep forever)\n",
                 " vorrin: resuming with all 3 tasks done, 10.0 s CPU from the checkpoint\n"});
    c.checkpoint = "3 10.0\n";
    c.never_ran = {"runs0.txt", "runs1.txt", "runs2.txt"};
    cases.push_back(c);

    c = outcome("checkpoint_4_of_3", {fx("count runs0.txt"), fx("count runs1.txt"), fx("count runs2.txt")}, 1,
                false, {" Checkpoint file: ntasks_completed too large: 4 > 3\n"});
    c.checkpoint = "4 0\n";
    c.never_ran = {"runs0.txt"};
    cases.push_back(c);

    cases.push_back(outcome("missing_application",
                            {fx_daemon("pid daemon.pid sleep forever"), app("no_such_worker.exe")}, 1, false,
                            {"\napplication no_such_worker.exe missing\n", "(pid daemon.pid sleep forever)\n"}));

    cases.push_back(outcome("overlong_application_name", {app(std::string(300, 'w') + ".exe")}, 1, false,
                            {" vorrin: a name in the application path " + std::string(300, 'w') +
                             ".exe is 304 characters long, more than the system's limit of 255 for one name\n"}));

    c = outcome("process_not_created", {fx_daemon("sleep forever"), app("broken.exe", "x")}, -148, false,
                {"\ncan't run app: ", "\nError: command is '\"broken.exe\" x'\n", "\nError: exec_dir is ''\n"});
    c.not_a_program = "broken.exe";
    cases.push_back(c);
    return cases;
}

class RunnerOutcome : public ::testing::TestWithParam<OUTCOME_CASE> {};

TEST_P(RunnerOutcome, EndsAsExpected) {
    const OUTCOME_CASE& c = GetParam();
    TEST_SLOT s(c.name);
    s.write("job.xml", job_xml(c.tasks));
    if (c.checkpoint) s.write("vorrin_checkpoint.txt", c.checkpoint);
    if (c.not_a_program) s.write(c.not_a_program, "this is not a program\n");
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, c.code) << r.describe();
    EXPECT_EQ(r.finish_called, c.finish_called) << r.describe();
    EXPECT_TRUE(r.nothing_left()) << "left running: " << r.stray;
    for (const std::string& line : c.in_stderr) {
        EXPECT_TRUE(contains(r.stderr_txt, line)) << "no [" << line << "] in stderr.txt:\n" << r.describe();
    }
    for (const std::string& f : c.ran_once) EXPECT_EQ(count_lines(s.read(f)), 1u) << f;
    for (const std::string& f : c.never_ran) EXPECT_FALSE(s.exists(f)) << f << " ran";
    if (c.checkpoint_after >= 0) {
        int n = 0;
        double cpu = 0;
        ASSERT_TRUE(read_slot_checkpoint(s, n, cpu)) << s.read("vorrin_checkpoint.txt");
        EXPECT_EQ(n, c.checkpoint_after);
        if (c.first_checkpoint_cpu >= 0) {
            EXPECT_GE(cpu, c.first_checkpoint_cpu);
        }
    }
    std::vector<SIM_EVENT> st = r.statuses();
    if (c.first_fraction >= 0) {
        ASSERT_FALSE(st.empty()) << r.describe();
        EXPECT_NEAR(st.front().fraction_done, c.first_fraction, 1e-6) << st.front().line;
    }
    if (c.first_checkpoint_cpu >= 0) {
        ASSERT_FALSE(st.empty()) << r.describe();
        EXPECT_NEAR(st.front().checkpoint_cpu_time, c.first_checkpoint_cpu, 1e-6) << st.front().line;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunnerOutcome, ::testing::ValuesIn(outcome_cases()),
                         [](const ::testing::TestParamInfo<OUTCOME_CASE>& info) {
                             return std::string(info.param.name);
                         });

TEST(RunnerScenario, JobWithoutTasksFinishesWithZero) {
    TEST_SLOT s("notasks");
    s.write("job.xml", job_xml({fx_daemon("count daemon.txt sleep forever")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(r.finish_called);
    EXPECT_TRUE(r.nothing_left()) << r.stray;
    for (const SIM_EVENT& e : r.events) EXPECT_FALSE(contains(e.line, "nan")) << e.line;
}

TEST(RunnerScenario, TasksOfWeightZeroReportZeroNotANumber) {
    TEST_SLOT s("weight0");
    s.write("job.xml", job_xml({fx("sleep 2.5", 0), fx("sleep 1.5", 0)}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    std::vector<SIM_EVENT> st = r.statuses();
    ASSERT_GE(st.size(), 2u) << r.describe();
    for (const SIM_EVENT& e : r.events) EXPECT_FALSE(contains(e.line, "nan")) << e.line;
    for (size_t i = 0; i + 1 < st.size(); i++) EXPECT_EQ(st[i].fraction_done, 0) << st[i].line;
    EXPECT_EQ(st.back().fraction_done, 1) << st.back().line;
}

TEST(RunnerScenario, ExitCodeThreeEndsWith195AndKeepsThePreviousCount) {
    TEST_SLOT s("exit3");
    s.write("job.xml", job_xml({fx_daemon("pid daemon.pid sleep forever"), fx("count runs0.txt"),
                                fx("count runs1.txt sleep 1 exit 3"), fx("count runs2.txt")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 195) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, " app exit status: 0x3\n")) << r.describe();
    // Each task's end has its line; the failed one comes before the status.
    EXPECT_TRUE(contains(r.stderr_txt, " vorrin: task 1 of 3 (" + fixture_exe() + ") exited with code 0; "))
        << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, " vorrin: task 2 of 3 (" + fixture_exe() + ") exited with code 3; "))
        << r.describe();
    EXPECT_LT(r.stderr_txt.find("exited with code 3; "), r.stderr_txt.find(" app exit status: 0x3\n"));
    EXPECT_FALSE(contains(r.stderr_txt, "task 3 of 3")) << r.describe();
    EXPECT_TRUE(r.nothing_left()) << "daemon left running: " << r.stray;
    EXPECT_FALSE(r.finish_called);
    EXPECT_FALSE(s.exists("runs2.txt"));
    int n = 0;
    double cpu = 0;
    ASSERT_TRUE(read_slot_checkpoint(s, n, cpu)) << s.read("vorrin_checkpoint.txt");
    EXPECT_EQ(n, 1);
}

// A line per task end in stderr.txt: how the task ended (a crash and a
// failed start by name, a time limit), its CPU and wall seconds.  The
// existing line for a non-zero code stays.
TEST(RunnerScenario, EachTaskEndHasALineThatNamesHowItEnded) {
    struct {
        const char* name;
        JOB_TASK task;
        long long code;               // the run's exit status
        std::string how;              // the end line after "task 1 of 1 (APP) "
        const char* exit_status_line; // the old line that must stay; null: none
    } cases[] = {
        {"end_crash", fx("crash"), 195, "crashed: access violation (0xc0000005); ", " app exit status: 0xc0000005\n"},
        {"end_divide", fx("exit 0xC0000094"), 195, "crashed: integer division by zero (0xc0000094); ",
         " app exit status: 0xc0000094\n"},
        {"end_dll", fx("exit 0xC0000135"), 195, "could not start: a DLL it needs was not found (0xc0000135); ",
         " app exit status: 0xc0000135\n"},
        {"end_limit", fx("sleep forever"), 0, "reached its time limit of 1 s and was ended; ", nullptr},
        {"end_burn", fx("burncpu 2.5"), 0, "exited with code 0; ", nullptr},
    };
    cases[3].task.time_limit = 1;
    for (auto& c : cases) {
        TEST_SLOT s(c.name);
        s.write("job.xml", job_xml({c.task}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << c.name << ": " << r.describe();
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.describe();
        std::string start = " vorrin: task 1 of 1 (" + fixture_exe() + ") " + c.how;
        size_t at = r.stderr_txt.find(start);
        ASSERT_NE(at, std::string::npos) << c.name << ": no [" << start << "]\n" << r.describe();
        double cpu = -1, wall = -1;
        EXPECT_EQ(sscanf(r.stderr_txt.c_str() + at + start.size(), "%lf s CPU, %lf s wall\n", &cpu, &wall), 2)
            << c.name << ": " << r.stderr_txt.substr(at);
        EXPECT_GE(cpu, 0) << c.name;
        EXPECT_GT(wall, 0) << c.name;
        // Under Wine only what the samples saw counts: at least the first two seconds.
        if (std::string(c.name) == "end_burn") {
            EXPECT_GE(cpu, 1.5) << r.describe();
        }
        if (std::string(c.name) == "end_limit") {
            EXPECT_GE(wall, 1.0) << r.describe();
        }
        if (c.exit_status_line) {
            EXPECT_TRUE(contains(r.stderr_txt, c.exit_status_line)) << c.name << r.describe();
        }
    }
}

// A task that checkpoints once after its start and is then killed keeps the
// CPU time of that checkpoint: the file's first sight, newer than the task,
// is a checkpoint.  The restart resumes from it and says so.
TEST(RunnerScenario, CheckpointWrittenOnceAfterTheStartSurvivesAKill) {
    TEST_SLOT s("ckpt_once");
    JOB_TASK t = fx("burncpu 1 touch state.chk touch checkpointed sleep forever");
    t.extra = "    <checkpoint_filename>state.chk</checkpoint_filename>\n";
    s.write("job.xml", job_xml({t}));
    // The kill comes once the runner has recorded the checkpoint; the
    // second limit only ends a run in which it never does.
    SIM_RESULT r = s.run({"--on-file", "vorrin_checkpoint.txt:kill-tree", "--kill-tree-at", "40"});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_TRUE(r.killed) << r.describe();
    int n = -1;
    double cpu = 0;
    ASSERT_TRUE(read_slot_checkpoint(s, n, cpu)) << "the one checkpoint was not recorded:\n" << r.describe();
    EXPECT_EQ(n, 0);
    EXPECT_GE(cpu, 0.8) << s.read("vorrin_checkpoint.txt");

    ASSERT_TRUE(DeleteFileA(s.path("checkpointed").c_str()));
    SIM_RESULT again = s.run({"--on-file", "checkpointed:quit"});
    ASSERT_TRUE(again.has_exit) << again.describe();
    EXPECT_EQ(again.code, 0) << again.describe();
    char line[128];
    snprintf(line, sizeof line, " vorrin: resuming at task 1 of 1, %.1f s CPU from the checkpoint\n", cpu);
    EXPECT_TRUE(contains(again.stderr_txt, line)) << "no [" << line << "]\n" << again.describe();
    std::vector<SIM_EVENT> st = again.statuses();
    ASSERT_FALSE(st.empty()) << again.describe();
    EXPECT_NEAR(st.front().checkpoint_cpu_time, cpu, 1e-5) << st.front().line;
}

// A checkpoint file that was there before the task started (an earlier
// run's) is no checkpoint until the task changes it.
TEST(RunnerScenario, CheckpointFileFromBeforeTheStartCountsFromItsNextChange) {
    TEST_SLOT s("ckpt_old");
    s.write("state.chk", "left by an earlier run\n");
    {
        // An hour old, as an earlier run would leave it.
        HANDLE h = CreateFileA(s.path("state.chk").c_str(), FILE_WRITE_ATTRIBUTES, 0, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        ULARGE_INTEGER u;
        u.LowPart = now.dwLowDateTime;
        u.HighPart = now.dwHighDateTime;
        u.QuadPart -= 3600ULL * 10000000ULL;
        FILETIME old;
        old.dwLowDateTime = u.LowPart;
        old.dwHighDateTime = u.HighPart;
        EXPECT_TRUE(SetFileTime(h, NULL, NULL, &old));
        CloseHandle(h);
    }
    JOB_TASK t = fx("burncpu 0.5 touch ready waitfor go touch state.chk waitfor done");
    t.extra = "    <checkpoint_filename>state.chk</checkpoint_filename>\n";
    s.write("job.xml", job_xml({t}));
    HANDLE h = s.start({});
    ASSERT_TRUE(h);
    // Two status reports after the task is ready: two passes that saw the
    // old file and recorded nothing.
    auto statuses_so_far = [&] {
        size_t n = 0;
        for (const std::string& line : split_lines(s.events_so_far())) n += contains(line, "\"event\":\"status\"");
        return n;
    };
    bool ready = wait_for_file(s.path("ready"), 60);
    size_t at_ready = statuses_so_far();
    bool passes = ready && wait_until([&] { return statuses_so_far() >= at_ready + 2; }, 60);
    bool recorded_early = s.exists("vorrin_checkpoint.txt");
    if (passes) s.write("go", "");
    bool recorded = passes && wait_until([&] { return s.exists("vorrin_checkpoint.txt"); }, 60);
    s.write("done", "");
    SIM_RESULT r = s.wait(h, 60);
    ASSERT_TRUE(passes) << r.describe();
    EXPECT_FALSE(recorded_early) << "the old file counted as a checkpoint: " << s.read("vorrin_checkpoint.txt");
    EXPECT_TRUE(recorded) << "its change was no checkpoint\n" << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
}

TEST(RunnerScenario, FractionDoneIsWeightedOverTheJob) {
    TEST_SLOT s("fraction");
    JOB_TASK second = fx("fraction progress.txt 8 2", 3);
    second.extra = "    <fraction_done_filename>progress.txt</fraction_done_filename>\n";
    s.write("job.xml", job_xml({fx("sleep 0.1", 1), second}));
    s.write("progress.txt", "0.9\n");  // stale: removed before the task starts
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    bool seen_0625 = false;
    double last = 0;
    for (const SIM_EVENT& e : r.statuses()) {
        if (fabs(e.fraction_done - 0.625) < 1e-6) seen_0625 = true;
        EXPECT_GE(e.fraction_done, last - 1e-9) << "fraction went back: " << e.line;
        EXPECT_LE(e.fraction_done, 1.0) << e.line;
        EXPECT_FALSE(fabs(e.fraction_done - (0.25 + 0.9 * 0.75)) < 1e-6) << "stale file read";
        last = e.fraction_done;
    }
    EXPECT_TRUE(seen_0625) << "no status with 0.5 x 3/4 + 1/4:\n" << r.describe();
}

TEST(RunnerScenario, TaskCheckpointsAreRecordedWithTheRunningIndex) {
    TEST_SLOT s("taskckpt");
    JOB_TASK t = fx("burn 3.5 exit 3");
    // The fixture rewrites the file every 1.2 s; its first sight, newer
    // than the task, and every later change are checkpoints.
    t.command_line = "checkpoint state.chk 1.2 burn 4.5 exit 3";
    t.extra = "    <checkpoint_filename>state.chk</checkpoint_filename>\n";
    s.write("job.xml", job_xml({t}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 195) << r.describe();
    int n = -1;
    double cpu = 0;
    ASSERT_TRUE(read_slot_checkpoint(s, n, cpu)) << "no checkpoint written:\n" << r.describe();
    EXPECT_EQ(n, 0);
    EXPECT_GT(cpu, 0);
    bool reported = false;
    for (const SIM_EVENT& e : r.statuses()) reported = reported || e.checkpoint_cpu_time > 0;
    EXPECT_TRUE(reported) << r.describe();
}

// The processes of a quit or abort case are all up before the request goes
// out: the test waits for the files their deepest members write, then makes
// the file on which slotsim sends the request.
static void check_end_request(const char* name, const char* request) {
    TEST_SLOT s(name);
    s.write("job.xml",
            job_xml({fx_daemon("spawn 1 \"touch daemon_child sleep forever\" sleep forever"),
                     fx("touch started spawn 2 \"spawn 1 'touch grandchild{i} sleep forever' sleep forever\" "
                        "sleep forever")}));
    HANDLE h = s.start({"--on-file", std::string("go:") + request});
    ASSERT_TRUE(h);
    bool ready = wait_for_file(s.path("daemon_child"), 60) && wait_for_file(s.path("grandchild1"), 60) &&
                 wait_for_file(s.path("grandchild2"), 60);
    if (ready) s.write("go", "");
    SIM_RESULT r = s.wait(h, ready ? 120 : 1);
    ASSERT_TRUE(ready) << "the tree never came up:\n" << r.describe();
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_FALSE(r.finish_called);
    EXPECT_TRUE(r.nothing_left()) << "left running: " << r.stray;
    double sent = -1, exited = -1;
    for (const SIM_EVENT& e : r.events) {
        if (e.event == "control_sent" && contains(e.line, request)) sent = e.t;
        if (e.event == "exit") exited = e.t;
    }
    ASSERT_GE(sent, 0) << r.describe();
    // The runner acts as soon as the runtime has taken the request (how
    // soon is runner_control_test's and bench/latency.sh's); a wide margin
    // for a busy machine still tells that apart from waiting for the task.
    EXPECT_LT(exited - sent, 15.0) << r.describe();
    for (const SIM_EVENT& e : r.statuses()) EXPECT_LT(e.fraction_done, 1) << "final status sent";
    // The log says which request ended the run and what it took with it:
    // the task, the daemon and their processes (the task's three, the
    // daemon's two, and whatever the system counts with them).
    std::string line = std::string(" vorrin: ") + request + " requested by the client: ended task 1 of 1 (" +
                       fixture_exe() + ") and 1 daemon, ";
    size_t at = r.stderr_txt.find(line);
    ASSERT_NE(at, std::string::npos) << "no [" << line << "]\n" << r.describe();
    int processes = 0;
    char rest[200] = "";
    EXPECT_EQ(sscanf(r.stderr_txt.c_str() + at + line.size(), "%d processes in all; %199[^\n]", &processes, rest), 2)
        << r.stderr_txt.substr(at);
    EXPECT_GE(processes, 5) << r.stderr_txt.substr(at);
    // An aborted job is not started again: the line says so, not where a
    // next start would resume.
    EXPECT_STREQ(rest, strcmp(request, "abort") == 0
                           ? "exiting with 0, the job is aborted: the client does not start it again"
                           : "exiting with 0, the next start resumes at task 1 of 1 with 0.0 s CPU from the checkpoint");
}

// A quit or abort that comes while a checkpoint is being written ends the
// process at the checkpoint's end, inside the runtime: the line comes
// first.  The task holds vorrin_checkpoint.txt open without sharing, so the
// runner's replacement of it retries for a few seconds (and then gives up);
// the request goes out once the runner's temporary file shows it is inside.
TEST(RunnerScenario, RequestDuringACheckpointIsLoggedBeforeTheExit) {
    const struct {
        const char* request;
        long long code;
    } cases[] = {{"quit", 0}, {"abort", 194}};
    for (const auto& c : cases) {
        TEST_SLOT s((std::string("ckpt_") + c.request).c_str());
        JOB_TASK t = fx("hold vorrin_checkpoint.txt forever burncpu 0.3 touch state.chk sleep forever");
        t.extra = "    <checkpoint_filename>state.chk</checkpoint_filename>\n";
        s.write("job.xml", job_xml({t}));
        SIM_RESULT r = s.run({"--on-file", std::string("vorrin_checkpoint_temp.txt:") + c.request});
        ASSERT_TRUE(r.has_exit) << c.request << ": " << r.describe();
        EXPECT_EQ(r.code, c.code) << c.request << ": " << r.describe();
        EXPECT_TRUE(r.nothing_left()) << c.request << ": left running: " << r.stray;
        char code[16];
        snprintf(code, sizeof code, "%lld", c.code);
        std::string start = std::string(" vorrin: ") + c.request +
                            " requested by the client during a checkpoint: ending task 1 of 1 (" + fixture_exe() +
                            ") and 0 daemons, ";
        std::string end = std::string(" in all; exiting with ") + code +
                          (c.code == 0 ? ", the checkpoint could not be written: the next start resumes from the one "
                                         "before\n"
                                       : ", the job is aborted: the client does not start it again\n");
        size_t at = r.stderr_txt.find(start);
        EXPECT_TRUE(at != std::string::npos && r.stderr_txt.find(end, at) != std::string::npos)
            << c.request << ": no [" << start << "... " << end << "]\n" << r.describe();
    }
}

TEST(RunnerScenario, QuitEndsTheWholeTreeAndTheDaemonsAtOnce) { check_end_request("quit", "quit"); }
TEST(RunnerScenario, AbortEndsLikeQuit) { check_end_request("abort", "abort"); }

// CPU seconds of each process in pids from one snapshot; -1 for one that is
// not running.
static std::vector<double> cpu_of(const std::vector<unsigned>& pids) {
    PROCESS_TABLE table;
    build_process_table(table);
    std::vector<double> out;
    for (unsigned pid : pids) {
        auto it = table.find(pid);
        out.push_back(it == table.end() ? -1 : it->second.user_seconds + it->second.kernel_seconds);
    }
    return out;
}

static unsigned read_pid(const TEST_SLOT& s, const std::string& file) {
    return (unsigned)strtoul(s.read(file).c_str(), NULL, 10);
}

// What a suspension stops (every process of the run, with or without
// multi_process) is runner_control_test's RunnerSuspend.

TEST(RunnerScenario, SoftLinkedApplicationRunsTheLinkTarget) {
    TEST_SLOT s("softlink");
    std::string target_dir = s.dir + "\\projects";
    CreateDirectoryA(target_dir.c_str(), NULL);
    ASSERT_TRUE(CopyFileA(fixture_exe().c_str(), (target_dir + "\\worker_v2.exe").c_str(), FALSE));
    s.write("worker.exe", "<soft_link>../projects/worker_v2.exe</soft_link>\n");
    JOB_TASK t = fx("count runs.txt");
    t.application = "worker.exe";
    s.write("job.xml", job_xml({t}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_EQ(count_lines(s.read("runs.txt")), 1u) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, " vorrin: running ../projects/worker_v2.exe (count runs.txt)"))
        << r.describe();
}

// UTF-8 text as the ISO-8859-1 bytes of its characters (all below U+0100).
static std::string latin1_bytes(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); i++) {
        unsigned char c = (unsigned char)utf8[i];
        if (c >= 0xC2 && c <= 0xC3 && i + 1 < utf8.size()) {
            out += (char)(((c & 0x03) << 6) | ((unsigned char)utf8[++i] & 0x3F));
        } else {
            out += (char)c;
        }
    }
    return out;
}

// job.xml is read in the encoding it declares, or in the system's code page
// (1252 under Wine) when it declares none: the application's name and the
// task's arguments reach the system whole, the arguments as the task's C
// runtime splits them.  The log names them in UTF-8.
TEST(RunnerLaunch, JobFileInItsEncodingNamesTheApplicationAndItsArgumentsWhole) {
    struct {
        const char* name;
        const char* declaration;  // before the document
        bool latin1;              // the document in ISO-8859-1 (or code page 1252) bytes
        const char* application;  // UTF-8
        const char* words;        // the arguments after the fixture's "args FILE out", UTF-8
        const char* args_file;
    } cases[] = {
        {"utf8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", false, "données_結果.exe", "résumé_😀.txt",
         "引数.txt"},
        {"latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", true, "données.exe", "résumé.txt",
         "arguments_à_lire.txt"},
        {"undeclared", "", true, "données.exe", "résumé.txt", "arguments_à_lire.txt"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("encoding_") + c.name).c_str());
        s.copy_fixture(c.application);
        JOB_TASK t = app(c.application, std::string("args ") + c.args_file + " out " + c.words);
        std::string job = c.declaration + job_xml({t});
        s.write("job.xml", c.latin1 ? latin1_bytes(job) : job);
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_EQ(s.read(c.args_file), std::string("args\n") + c.args_file + "\nout\n" + c.words + "\n") << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, std::string(" vorrin: running ") + c.application + " (args " + c.args_file +
                                               " out " + c.words + ")\n"))
            << r.describe();
    }
}

// A job file that declares UTF-8 but was saved in Latin-1: its text names
// nothing it means, so the job does not run (-112), and stderr.txt, made
// all the same, says on which line and column.  (Such a name once reached
// the input archives' checks, whose uncaught std::out_of_range ended vorrin
// with status 3 and no stderr.txt.)
TEST(RunnerLaunch, JobTextThatIsNotItsDeclaredUtf8StartsNothing) {
    TEST_SLOT s("encoding_broken");
    s.write("job.xml", std::string(UTF8_DECLARATION) +
                           "<job_desc>\n"
                           "  <unzip_input>\n"
                           "    <zipfilename>r\xE9sultats.zip</zipfilename>\n"
                           "  </unzip_input>\n"
                           "  <task>\n"
                           "    <application>" + xml_escape(fixture_exe()) + "</application>\n"
                           "    <command_line>touch ran.txt</command_line>\n"
                           "  </task>\n"
                           "</job_desc>\n");
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, -112) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, " job.xml:4:19: text that is not UTF-8, as the file declares\n")) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, " can't parse job file: -112\n")) << r.describe();
    EXPECT_FALSE(contains(r.stderr_txt + r.early_stderr, "terminate called")) << r.describe();
    EXPECT_FALSE(s.exists("ran.txt")) << r.describe();
}

// What the job file's reader says comes before the runtime opens
// stderr.txt; it still opens the run's part of the file, ahead of the
// runtime's first line, so that it comes back from a volunteer's host.
TEST(RunnerLaunch, JobFileMessagesOpenTheRunsPartOfStderrTxt) {
    TEST_SLOT s("job_messages");
    s.write("stderr.txt", "a line of an earlier run\n");
    std::string job = job_xml({fx("touch ran.txt")});
    job.insert(job.find("</job_desc>"), "<zip_ouput><zipfilename>r.zip</zipfilename></zip_ouput>\n");
    s.write("job.xml", job);
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    size_t earlier = r.stderr_txt.find("a line of an earlier run\n");
    size_t message = r.stderr_txt.find(": unexpected tag in job.xml: zip_ouput\n");
    size_t starting = r.stderr_txt.find(": vorrin: starting\n");
    ASSERT_NE(earlier, std::string::npos) << r.describe();
    ASSERT_NE(message, std::string::npos) << r.describe();
    ASSERT_NE(starting, std::string::npos) << r.describe();
    EXPECT_LT(earlier, message) << r.describe();
    EXPECT_LT(message, starting) << r.describe();
    EXPECT_TRUE(contains(r.early_stderr, ": unexpected tag in job.xml: zip_ouput\n")) << r.describe();
}

// A slot (and project folder) whose path holds Latin-1 letters, CJK and an
// emoji: slotsim makes it and starts the runner there, the init data names
// it (declared UTF-8), and everything of a job works in it: an application
// by $PROJECT_DIR, the task's working directory, progress, its checkpoint,
// stderr.txt and the output archive.
TEST(RunnerScenario, SlotPathWithCharactersInEveryLanguage) {
    TEST_SLOT s("slot_é_結果_😀");
    s.copy_fixture("app.exe");
    JOB_TASK t = app("$PROJECT_DIR\\app.exe", "cwd cwd.txt checkpoint app.chk 0.2 fraction progress.txt 1.2 4 touch made.out");
    t.extra = "    <fraction_done_filename>progress.txt</fraction_done_filename>\n"
              "    <checkpoint_filename>app.chk</checkpoint_filename>\n";
    std::string job = job_xml({t});
    job.insert(job.find("</job_desc>"), "  <zip_output>\n    <zipfilename>out.zip</zipfilename>\n"
                                        "    <filename>\\.out$</filename>\n  </zip_output>\n");
    s.write("job.xml", job);
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(r.finish_called) << r.describe();
    EXPECT_EQ(s.read("cwd.txt"), s.slot + "\n") << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, " vorrin: running " + s.slot + "\\app.exe (cwd cwd.txt")) << r.describe();
    std::vector<SIM_EVENT> statuses = r.statuses();
    ASSERT_FALSE(statuses.empty()) << r.describe();
    EXPECT_EQ(statuses.back().fraction_done, 1.0) << r.describe();
    EXPECT_TRUE(s.exists("out.zip")) << r.describe();
    EXPECT_TRUE(s.exists("app.chk")) << r.describe();
}

TEST(RunnerScenario, ProjectDirApplicationAndBatchFileWithQuotedArgument) {
    // A project directory with a blank in it, a batch file started through
    // cmd.exe /c, and an argument that is itself quoted.
    TEST_SLOT s("projdir");
    std::string project = s.dir + "\\my project";
    CreateDirectoryA(project.c_str(), NULL);
    CreateDirectoryA((project + "\\bin").c_str(), NULL);
    ASSERT_TRUE(CopyFileA(fixture_exe().c_str(), (project + "\\bin\\fx.exe").c_str(), FALSE));
    FILE* f = fopen((project + "\\bin\\run task.bat").c_str(), "wb");
    ASSERT_TRUE(f);
    fputs("@echo [%~1] [%2] [%3]> bat_args.txt\r\n@exit /b 0\r\n", f);
    fclose(f);
    JOB_TASK exe = fx("count runs.txt");
    exe.application = "$PROJECT_DIR/bin/fx.exe";
    JOB_TASK bat;
    bat.application = "$PROJECT_DIR/bin/run task.bat";
    bat.command_line = "\"quoted arg\" plain";
    s.write("job.xml", job_xml({exe, bat}));
    SIM_RESULT r = s.run({"--set", "\"project_dir=" + project + "\""});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_EQ(count_lines(s.read("runs.txt")), 1u) << r.describe();
    EXPECT_EQ(s.read("bat_args.txt"), "[quoted arg] [plain] []\r\n") << r.describe();
}

TEST(RunnerScenario, UpperCaseBatNameIsStartedDirectly) {
    TEST_SLOT s("upperbat");
    s.write("RUN.BAT", "@echo ran> ran.txt\r\n");
    JOB_TASK t;
    t.application = "RUN.BAT";
    s.write("job.xml", job_xml({t}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(contains(s.read("ran.txt"), "ran")) << r.describe();
}

TEST(RunnerScenario, AppendedArgumentsAndNthreads) {
    TEST_SLOT s("appendargs");
    s.write("args.bat", "@echo %*> args.txt\r\n");
    JOB_TASK t;
    t.application = "args.bat";
    t.command_line = "a n=$NTHREADS";
    t.append_cmdline_args = true;
    s.write("job.xml", job_xml({t}));
    SIM_RESULT r = s.run({}, {"--nthreads", "2", "-x"});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_EQ(s.read("args.txt"), "a n=2 --nthreads 2 -x\r\n") << r.describe();
}

TEST(RunnerScenario, NthreadsWithoutItsValueOrJoinedByEqualsIsIgnored) {
    // Only "--nthreads N" as two words sets $NTHREADS; the runner's own
    // words are not appended here.
    struct {
        const char* name;
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {"nthreadslast", {"--nthreads"}, "n=1\r\n"},
        {"nthreadsjoined", {"--nthreads=8"}, "n=1\r\n"},
        {"nthreadstwice", {"--nthreads", "3", "--nthreads", "5"}, "n=5\r\n"},
    };
    for (const auto& c : cases) {
        TEST_SLOT s(c.name);
        s.write("args.bat", "@echo %*> args.txt\r\n");
        JOB_TASK t;
        t.application = "args.bat";
        t.command_line = "n=$NTHREADS";
        s.write("job.xml", job_xml({t}));
        SIM_RESULT r = s.run({}, c.args);
        ASSERT_TRUE(r.has_exit) << c.name << ": " << r.describe();
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.describe();
        EXPECT_EQ(s.read("args.txt"), c.expected) << c.name << ": " << r.describe();
    }
}

TEST(RunnerScenario, SetenvGivesExactlyTheseVariables) {
    TEST_SLOT s("setenv");
    JOB_TASK t = fx("env env.txt");
    t.extra = "    <setenv>A=1</setenv>\n    <setenv>B=2</setenv>\n";
    s.write("job.xml", job_xml({t}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    std::vector<std::string> own;
    for (const std::string& line : split_lines(s.read("env.txt"))) {
        // Wine adds its own WINE... variables and the system-root pair.
        if (line.empty() || line.rfind("WINE", 0) == 0 || line.rfind("SystemRoot=", 0) == 0 ||
            line.rfind("SystemDrive=", 0) == 0) {
            continue;
        }
        own.push_back(line);
    }
    EXPECT_EQ(own, (std::vector<std::string>{"A=1", "B=2"})) << s.read("env.txt");
}

// An empty setenv element used to end the environment block where it
// stood, and every variable after it was lost.
TEST(RunnerScenario, EmptySetenvEntryIsSkippedWithAMessage) {
    TEST_SLOT s("setenvempty");
    JOB_TASK t = fx("env env.txt");
    t.extra = "    <setenv>A=1</setenv>\n    <setenv></setenv>\n    <setenv>B=2</setenv>\n";
    s.write("job.xml", job_xml({t}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    std::vector<std::string> lines = split_lines(s.read("env.txt"));
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "A=1") != lines.end()) << s.read("env.txt");
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "B=2") != lines.end()) << s.read("env.txt");
    EXPECT_TRUE(contains(r.stderr_txt, " vorrin: 1 empty setenv entry of " + fixture_exe() + " skipped\n"))
        << r.describe();
}

TEST(RunnerScenario, StandardStreamsAndInput) {
    TEST_SLOT s("streams");
    JOB_TASK plain = fx("out plain-stdout err plain-stderr cwd cwd.txt");
    JOB_TASK named = fx("stdin in_copy.txt out named-stdout err named-stderr");
    named.extra =
        "    <stdin_filename>in.txt</stdin_filename>\n"
        "    <stdout_filename>out.txt</stdout_filename>\n"
        "    <stderr_filename>err.txt</stderr_filename>\n";
    s.write("in.txt", "line one\nline two\n");
    s.write("out.txt", "before\n");
    s.write("job.xml", job_xml({plain, named}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    // Without a file of its own, a task's output lands in stderr.txt.
    EXPECT_TRUE(contains(r.stderr_txt, "\nplain-stdout\n")) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, "\nplain-stderr\n")) << r.describe();
    // (Its command line, in the runner's "running" line, names them.)
    EXPECT_FALSE(contains(r.stderr_txt, "\nnamed-std")) << r.describe();
    EXPECT_EQ(s.read("out.txt"), "before\nnamed-stdout\r\n");
    EXPECT_EQ(s.read("err.txt"), "named-stderr\r\n");
    EXPECT_EQ(s.read("in_copy.txt"), "line one\nline two\n");
    // Without an exec_dir the task runs in the slot.
    EXPECT_EQ(s.read("cwd.txt"), s.slot + "\n");
}

TEST(RunnerScenario, ExecDirIsTheTasksWorkingDirectory) {
    TEST_SLOT s("execdir");
    CreateDirectoryA(s.path("work").c_str(), NULL);
    JOB_TASK t = fx("cwd cwd.txt touch made_here");
    t.extra = "    <exec_dir>work</exec_dir>\n";
    s.write("job.xml", job_xml({t}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_EQ(s.read("work\\cwd.txt"), s.slot + "\\work\n") << r.describe();
    EXPECT_TRUE(s.exists("work\\made_here"));
    EXPECT_FALSE(s.exists("made_here")) << "the task ran in the slot";
}

// A named stream file that cannot be opened (its folder does not exist)
// refuses the launch: the task would write its results nowhere, or read no
// input, and the job would still end as a success.  The line of the null
// handle stays, and one more names the file and the system's reason.
TEST(RunnerScenario, StreamFileThatCannotBeOpenedRefusesTheLaunch) {
    struct {
        const char* element;
        const char* null_line;
    } cases[] = {
        {"stdout_filename", "\nError: startup_info.hStdOutput is NULL\n"},
        {"stderr_filename", "\nError: startup_info.hStdError is NULL\n"},
        {"stdin_filename", "\nError: startup_info.hStdInput is NULL\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        TEST_SLOT s((std::string("streamnull_") + c.element).c_str());
        JOB_TASK t = fx("out lost count runs.txt");
        t.extra = std::string("    <") + c.element + ">no_such_dir/f.txt</" + c.element + ">\n";
        s.write("job.xml", job_xml({fx_daemon("sleep forever"), fx("count first.txt"), t}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        EXPECT_FALSE(r.finish_called);
        EXPECT_TRUE(contains(r.stderr_txt, c.null_line)) << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, std::string(" vorrin: cannot open ") + c.element +
                                               " no_such_dir/f.txt (no_such_dir/f.txt): "))
            << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, "; the task is not started\n")) << r.describe();
        EXPECT_EQ(count_lines(s.read("first.txt")), 1u) << "the task before it ran";
        EXPECT_FALSE(s.exists("runs.txt")) << "the task ran without its " << c.element;
        EXPECT_FALSE(contains(r.stderr_txt, "\nlost\n")) << "the output went to stderr.txt instead";
        EXPECT_TRUE(r.nothing_left()) << r.stray;
    }
}

// A task without stdin_filename reads the NUL device: its input ends at
// once.  It used to inherit the runner's, which under Wine is a console
// that a reading task waits on for ever (slotsim's timeout would end it).
TEST(RunnerScenario, TaskWithoutStdinFileReadsAnEmptyInput) {
    TEST_SLOT s("stdinnul");
    s.write("job.xml", job_xml({fx("stdin copy.txt count runs.txt")}));
    SIM_RESULT r = s.run({"--timeout", "60"});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_FALSE(r.timed_out) << "the task waited for input: " << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(s.exists("copy.txt")) << r.describe();
    EXPECT_EQ(s.read("copy.txt"), "");
    EXPECT_EQ(count_lines(s.read("runs.txt")), 1u);
}

TEST(RunnerScenario, DaemonThatCannotStartEndsTheRunWithItsCode) {
    TEST_SLOT s("baddaemon");
    s.write("broken.exe", "this is not a program\n");
    JOB_TASK bad = app("broken.exe");
    bad.daemon = true;
    s.write("job.xml", job_xml({fx_daemon("pid daemon.pid sleep forever"), bad, fx("count runs.txt")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, -148) << r.describe();
    EXPECT_FALSE(r.finish_called);
    EXPECT_TRUE(contains(r.stderr_txt, " start_daemons(): -148\n")) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, "(pid daemon.pid sleep forever)\n")) << r.describe();
    EXPECT_FALSE(s.exists("runs.txt")) << "a task ran without its daemons";
    EXPECT_TRUE(r.nothing_left()) << "the first daemon was left running: " << r.stray;
}

// ---------------------------------------------------------------------------
// Launch details: shared stream files, batch files with exec_dir, which file
// a bare name starts, and a runtime that cannot start.

TEST(RunnerLaunch, StreamsSharingOneFileAllLand) {
    // The task's two streams in one file, and a daemon writing to it too,
    // each handle opened when that file was still empty.
    TEST_SLOT s("sharedlog");
    JOB_TASK daemon = fx_daemon("waitfor go out daemon-line touch daemon_done sleep forever");
    daemon.extra = "    <stdout_filename>log.txt</stdout_filename>\n";
    JOB_TASK task = fx("out first err second out third touch go waitfor daemon_done err fourth");
    task.extra = "    <stdout_filename>log.txt</stdout_filename>\n    <stderr_filename>log.txt</stderr_filename>\n";
    s.write("job.xml", job_xml({daemon, task}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_EQ(without_cr(s.read("log.txt")), "first\nsecond\nthird\ndaemon-line\nfourth\n");
}

TEST(RunnerLaunch, BatchFileRunsInItsExecDir) {
    TEST_SLOT s("batchexecdir");
    CreateDirectoryA(s.path("work").c_str(), NULL);
    s.write("hello.bat", "@cd> where.txt\r\n");
    JOB_TASK t = app("hello.bat");
    t.extra = "    <exec_dir>work</exec_dir>\n";
    s.write("job.xml", job_xml({t}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_EQ(s.read("work\\where.txt"), s.slot + "\\work\r\n") << r.describe();
}

TEST(RunnerLaunch, BareNameStartsTheSlotsFileNotOneBesideTheRunner) {
    // A worker.exe beside vorrin.exe (here slotsim, which refuses the
    // fixture's words with status 2) and the real one in the slot.
    TEST_SLOT s("barename");
    std::string bin = s.dir + "\\bin";
    CreateDirectoryA(bin.c_str(), NULL);
    ASSERT_TRUE(CopyFileA(vorrin_exe().c_str(), (bin + "\\vorrin.exe").c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(slotsim_exe().c_str(), (bin + "\\worker.exe").c_str(), FALSE));
    s.copy_fixture("worker.exe");
    s.runner = bin + "\\vorrin.exe";
    s.write("job.xml", job_xml({app("worker.exe", "count runs.txt")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << "the file beside the runner ran: " << r.describe();
    EXPECT_EQ(count_lines(s.read("runs.txt")), 1u) << r.describe();
}

TEST(RunnerLaunch, RuntimeThatCannotStartRunsNothingAndEndsWithOne) {
    // stderr.txt is a folder: the runtime cannot redirect standard error.
    TEST_SLOT s("noruntime");
    CreateDirectoryA(s.path("stderr.txt").c_str(), NULL);
    s.write("job.xml", job_xml({fx_daemon("count daemon.txt sleep forever"), fx("count runs.txt")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 1) << r.describe();
    EXPECT_FALSE(r.finish_called);
    EXPECT_FALSE(s.exists("runs.txt")) << "a task ran without the runtime";
    EXPECT_FALSE(s.exists("daemon.txt")) << "a daemon ran without the runtime";
    EXPECT_TRUE(contains(r.early_stderr, " vorrin: the client runtime could not start: -108\n")) << r.describe();
    EXPECT_TRUE(r.nothing_left()) << r.stray;
}

// ---------------------------------------------------------------------------
// Containment: every process the job starts ends with it, whatever became of
// its parent.  Each case waits for the processes it starts to be up (the
// files they write), then lets slotsim act; slotsim's stray list, taken from
// its own job object, names anything left of the job.

static bool pid_gone(DWORD pid, double timeout_s) {
    return wait_until([&] { return !process_is_running(pid); }, timeout_s);
}

// Sets an environment variable of this test process (which slotsim and the
// runner inherit) for the lifetime of the object.
struct SCOPED_ENV {
    std::string name;
    SCOPED_ENV(const char* n, const char* value) : name(n) { SetEnvironmentVariableA(n, value); }
    ~SCOPED_ENV() { SetEnvironmentVariableA(name.c_str(), NULL); }
};

// A task that ended on its own left an orphan (its parent has ended); the
// next task runs when the quit comes.
static void check_orphan_ends_with_quit(const char* name) {
    TEST_SLOT s(name);
    s.write("job.xml", job_xml({fx("spawn 1 \"pid orphan.pid sleep forever\" waitfor orphan.pid exit 0"),
                                fx("touch second sleep forever")}));
    HANDLE h = s.start({"--on-file", "go:quit"});
    ASSERT_TRUE(h);
    bool ready = wait_for_file(s.path("second"), 60) && wait_for_file(s.path("orphan.pid"), 60);
    DWORD orphan = ready ? (DWORD)read_pid(s, "orphan.pid") : 0;
    bool alive_before = orphan && process_is_running(orphan);
    if (ready) s.write("go", "");
    SIM_RESULT r = s.wait(h, ready ? 120 : 1);
    ASSERT_TRUE(ready) << r.describe();
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_TRUE(alive_before) << "the orphan had ended before the quit";
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(r.nothing_left()) << "left running: " << r.stray;
    EXPECT_TRUE(pid_gone(orphan, 10)) << "the orphan " << orphan << " survived the quit";
}

TEST(RunnerContainment, OrphanOfAnEarlierTaskEndsWithAQuit) { check_orphan_ends_with_quit("orphan_quit"); }

TEST(RunnerContainment, OrphanEndsWithTheJobsNormalEnd) {
    TEST_SLOT s("orphan_end");
    s.write("job.xml", job_xml({fx("spawn 1 \"pid orphan.pid sleep forever\" waitfor orphan.pid exit 0"),
                                fx("count runs.txt")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(r.finish_called);
    EXPECT_TRUE(r.nothing_left()) << "left running: " << r.stray;
    EXPECT_EQ(count_lines(s.read("runs.txt")), 1u);
}

TEST(RunnerContainment, TimeLimitEndsTheTasksOrphansAndKeepsTheDaemons) {
    TEST_SLOT s("limit_orphan");
    // The orphan's parent (a middle process) ends at once; the task itself
    // sleeps until its limit.
    JOB_TASK limited = fx("spawn 1 \"spawn 1 'pid orphan.pid sleep forever' waitfor orphan.pid exit 0\" "
                          "waitfor orphan.pid sleep forever");
    limited.time_limit = 2;
    s.write("job.xml", job_xml({fx_daemon("pid daemon.pid sleep forever"), limited,
                                fx("touch second waitfor go")}));
    HANDLE h = s.start({});
    ASSERT_TRUE(h);
    bool second = wait_for_file(s.path("second"), 90);
    DWORD orphan = (DWORD)read_pid(s, "orphan.pid");
    DWORD daemon = (DWORD)read_pid(s, "daemon.pid");
    bool orphan_gone = second && orphan && pid_gone(orphan, 30);
    bool daemon_alive = second && daemon && process_is_running(daemon);
    s.write("go", "");
    SIM_RESULT r = s.wait(h, 120);
    ASSERT_TRUE(second) << "the second task never started:\n" << r.describe();
    EXPECT_TRUE(orphan_gone) << "the limited task's orphan " << orphan << " outlived its time limit";
    EXPECT_TRUE(daemon_alive) << "the time limit ended the daemon " << daemon;
    EXPECT_TRUE(contains(r.stderr_txt, " reached time limit 2\n")) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(r.finish_called);
    EXPECT_TRUE(r.nothing_left()) << "left running: " << r.stray;
}

TEST(RunnerContainment, DaemonsChildrenAndABatchFileDaemonsProgramEndWithTheJob) {
    TEST_SLOT s("daemon_children");
    s.write("daemon.bat", "@\"" + fixture_exe() + "\" pid batchprog.pid sleep forever\r\n");
    JOB_TASK batch = app("daemon.bat");
    batch.daemon = true;
    s.write("job.xml", job_xml({fx_daemon("spawn 1 \"pid dchild.pid sleep forever\" sleep forever"), batch,
                                fx("waitfor dchild.pid waitfor batchprog.pid")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(r.finish_called);
    EXPECT_TRUE(r.nothing_left()) << "left running: " << r.stray;
    for (const char* f : {"dchild.pid", "batchprog.pid"}) {
        DWORD pid = (DWORD)read_pid(s, f);
        EXPECT_TRUE(pid && pid_gone(pid, 10)) << f << ": " << pid << " still runs";
    }
}

TEST(RunnerContainment, AbruptEndOfTheRunnerLeavesNothing) {
    // As a crash or the client would end it: the runner alone is
    // terminated, nothing else is touched by slotsim.
    TEST_SLOT s("abrupt");
    s.write("job.xml", job_xml({fx_daemon("spawn 1 \"pid dchild.pid sleep forever\" pid daemon.pid sleep forever"),
                                fx("spawn 1 \"pid child.pid burn forever\" pid task.pid sleep forever")}));
    HANDLE h = s.start({"--on-file", "go:kill"});
    ASSERT_TRUE(h);
    bool ready = wait_for_file(s.path("dchild.pid"), 60) && wait_for_file(s.path("daemon.pid"), 60) &&
                 wait_for_file(s.path("child.pid"), 60) && wait_for_file(s.path("task.pid"), 60);
    if (ready) s.write("go", "");
    SIM_RESULT r = s.wait(h, ready ? 120 : 1);
    ASSERT_TRUE(ready) << r.describe();
    EXPECT_TRUE(r.killed) << r.describe();
    EXPECT_TRUE(r.nothing_left()) << "left running after the runner's end: " << r.stray;
    for (const char* f : {"dchild.pid", "daemon.pid", "child.pid", "task.pid"}) {
        DWORD pid = (DWORD)read_pid(s, f);
        EXPECT_TRUE(pid && pid_gone(pid, 10)) << f << ": " << pid << " still runs";
    }
}

// Suspending a batch-file task stops the program that cmd.exe runs, with
// job objects and without them (then through the parent ids, which reach
// the program while cmd.exe lives; the fallback once stopped cmd.exe alone).
static void check_suspended_batch_file(bool jobs) {
    SCOPED_ENV off("VORRIN_NO_JOB_OBJECTS", jobs ? "" : "1");
    TEST_SLOT s(jobs ? "suspend_batch" : "suspend_batch_nojobs");
    s.write("burn.bat", "@\"" + fixture_exe() + "\" pid prog.pid burn forever\r\n");
    s.write("job.xml", job_xml({app("burn.bat")}));
    HANDLE h = s.start({"--on-file", "go_suspend:suspend", "--on-file", "go_quit:quit"});
    ASSERT_TRUE(h);
    bool ready = wait_for_file(s.path("prog.pid"), 60);
    std::vector<unsigned> pids;
    bool sent = false, stood_still = false;
    std::vector<double> stood, later;
    if (ready) {
        pids = {read_pid(s, "prog.pid")};
        s.write("go_suspend", "");
        sent = wait_until([&] { return contains(s.events_so_far(), "<suspend/>"); }, 60);
        stood_still = sent && wait_until(
                                  [&] {
                                      std::vector<double> a = cpu_of(pids);
                                      Sleep(500);
                                      stood = cpu_of(pids);
                                      return a[0] >= 0 && a[0] == stood[0];
                                  },
                                  60, 0);
        Sleep(1500);  // a window in which the program would burn
        later = cpu_of(pids);
        s.write("go_quit", "");
    }
    SIM_RESULT r = s.wait(h, 60);
    ASSERT_TRUE(ready && sent) << r.describe();
    ASSERT_TRUE(stood_still) << "the batch file's program kept burning while suspended\n" << r.describe();
    EXPECT_EQ(later[0], stood[0]) << "the program ran while suspended";
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(r.nothing_left()) << "left running: " << r.stray;
}

TEST(RunnerContainment, SuspendedBatchFileTaskStopsTheProgramItRuns) { check_suspended_batch_file(true); }
TEST(RunnerContainment, SuspendedBatchFileTaskStopsItsProgramWithoutJobObjects) { check_suspended_batch_file(false); }

TEST(RunnerContainment, WithoutJobObjectsOneLineSaysSoAndTheTreeStillEnds) {
    // The fallback for systems that refuse job objects: the tree is
    // followed through parent ids, which reach a tree whose members live.
    SCOPED_ENV off("VORRIN_NO_JOB_OBJECTS", "1");
    check_end_request("fallback_quit", "quit");
    TEST_SLOT s("fallback_log");
    s.write("job.xml", job_xml({fx("count runs.txt")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt,
                         " vorrin: job objects are switched off (VORRIN_NO_JOB_OBJECTS=1); processes are followed "
                         "through their parent ids instead: a process whose parent has ended is out of reach of "
                         "suspensions, time limits and the run's end, and an abrupt end of vorrin leaves every "
                         "process of the job running that the debugger does not follow\n"))
        << r.describe();
}

// ---------------------------------------------------------------------------
// Arguments, paths and checkpoints from outside the job file: what the
// client passes on, what a slot holds after someone else wrote into it.

// The C runtime's split of a task's command line, from the fixture's argv
// action: one "[ARG]" line per word, the program's name first.
static std::vector<std::string> argv_lines(const TEST_SLOT& s, const std::string& file) {
    std::vector<std::string> words;
    for (const std::string& line : split_lines(s.read(file))) {
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') words.push_back(line.substr(1, line.size() - 2));
    }
    if (!words.empty()) words.erase(words.begin());
    return words;
}

// A slot directory whose own name the ANSI code page cannot spell (CJK, an
// emoji; Wine's code page 1252 turns each into "??"): the runner still
// knows a fraction-done file in it as one of the slot's, named relative to
// it or by its full path, and deletes the old one before the task starts;
// and the runner's own words all reach a task that appends them, also one
// whose ANSI form splits differently (the fullwidth quotation mark U+FF02
// becomes '"' there).
TEST(RunnerScenario, SlotNamedBeyondTheAnsiCodePage) {
    for (const char* name : {"結果", "😀"}) {
        SCOPED_TRACE(name);
        TEST_SLOT s("ansi_slot", name);
        JOB_TASK relative = fx("sleep 0.3");  // neither task writes a fraction of its own
        relative.extra = "    <fraction_done_filename>progress.txt</fraction_done_filename>\n";
        JOB_TASK full = fx("sleep 0.3");
        full.extra = "    <fraction_done_filename>" + xml_escape(s.path("progress_full.txt")) +
                     "</fraction_done_filename>\n";
        // args writes the words as the task's C runtime splits them; argv
        // ends the action list, so the appended words are only data.
        JOB_TASK words = fx("args args.txt argv argv.txt");
        words.append_cmdline_args = true;
        s.write("job.xml", UTF8_DECLARATION + job_xml({relative, full, words}));
        s.write("progress.txt", "0.9\n");  // an earlier run's
        s.write("progress_full.txt", "0.9\n");
        SIM_RESULT r = s.run({}, {"結果", "\"a＂b c\"", "😀"});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_FALSE(s.exists("progress.txt")) << "the old fraction-done file was not deleted\n" << r.describe();
        EXPECT_FALSE(s.exists("progress_full.txt")) << "the old fraction-done file was not deleted\n" << r.describe();
        EXPECT_FALSE(contains(r.stderr_txt, "is outside the slot")) << r.describe();
        for (const SIM_EVENT& e : r.statuses()) {
            EXPECT_FALSE(fabs(e.fraction_done - 0.3) < 1e-6) << "an old fraction was reported: " << e.line;
            EXPECT_FALSE(fabs(e.fraction_done - 0.6) < 1e-6) << "an old fraction was reported: " << e.line;
        }
        EXPECT_EQ(s.read("args.txt"), "args\nargs.txt\nargv\nargv.txt\n結果\na＂b c\n😀\n") << r.describe();
    }
}

// The runner's own words reach a program each as one argument, unchanged:
// a path with a blank, a word with a quote character and a blank, the
// empty word, and characters that only a shell would act on.  (The words
// pass slotsim's C runtime split and quoting on the way to the runner; a
// word with a double quote cannot, and is covered by task_test.)
TEST(RunnerArguments, AppendedWordsReachAProgramUnchanged) {
    TEST_SLOT s("appendquoted");
    JOB_TASK t = fx("argv args.txt");
    t.command_line = "argv args.txt first";
    t.append_cmdline_args = true;
    s.write("job.xml", job_xml({t}));
    SIM_RESULT r = s.run({}, {"\"C:\\My Data\\in.dat\"", "\"it's here\"", "\"\"", "50%OS%", "a&b|c", "tail\\"});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_EQ(argv_lines(s, "args.txt"), (std::vector<std::string>{"argv", "args.txt", "first", "C:\\My Data\\in.dat",
                                                                   "it's here", "", "50%OS%", "a&b|c", "tail\\"}))
        << s.read("args.txt") << r.describe();
}

// Through cmd.exe: the characters it acts on outside quotes reach the batch
// file as text inside them (%1 keeps the quotes, as for any quoted word), and
// no command hidden in a word runs.
TEST(RunnerArguments, AppendedWordsReachABatchFileAsTextAndRunNothing) {
    TEST_SLOT s("appendbatch");
    s.write("args.bat", "@echo [%1] [%2] [%3] [%4] [%5] [%6] [%~7]> args.txt\r\n");
    JOB_TASK t = app("args.bat", "plain");
    t.append_cmdline_args = true;
    s.write("job.xml", job_xml({t}));
    SIM_RESULT r = s.run({}, {"\"x&echo INJECTED>injected.txt\"", "a|b", "\"c<d e>f\"", "semi;colon=x", "e^f",
                              "\"C:\\My Data\\x\""});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_EQ(s.read("args.txt"),
              "[plain] [\"x&echo INJECTED>injected.txt\"] [\"a|b\"] [\"c<d e>f\"] [\"semi;colon=x\"] [\"e^f\"] "
              "[C:\\My Data\\x]\r\n")
        << r.describe();
    EXPECT_FALSE(s.exists("injected.txt")) << "a command in an argument ran";
}

// What cmd.exe acts on even between quotes cannot be passed to a batch
// file: the run is refused before anything starts, and what cmd.exe would
// have expanded (50%OS% became 50Windows_NT) or run never reaches it.
TEST(RunnerArguments, WordsCmdWouldExpandAreRefusedForABatchFile) {
    struct {
        const char* name;
        std::string word;
        const char* what;
    } cases[] = {
        {"percent", "50%OS%", "%"},
        {"bang", "!OS!", "!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("batchrefused_") + c.name).c_str());
        s.write("args.bat", "@echo [%1]> args.txt\r\n");
        JOB_TASK t = app("args.bat");
        t.append_cmdline_args = true;
        s.write("job.xml", job_xml({fx_daemon("count daemon.txt sleep forever"), fx("count runs.txt"), t}));
        SIM_RESULT r = s.run({}, {c.word});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        EXPECT_FALSE(r.finish_called);
        EXPECT_TRUE(contains(r.stderr_txt, " vorrin: argument 1 of the runner's command line (" + c.word +
                                               ") cannot be passed to the batch file " + s.slot +
                                               "\\args.bat: cmd.exe would act on its " + c.what + "\n"))
            << r.describe();
        EXPECT_FALSE(s.exists("args.txt"));
        EXPECT_FALSE(s.exists("runs.txt")) << "a task ran before the refusal";
        EXPECT_FALSE(s.exists("daemon.txt")) << "a daemon ran before the refusal";
    }
}

// A batch file reached through a soft link whose path holds %OS%: cmd.exe
// would have run dWindows_NT\run.bat instead.
TEST(RunnerArguments, BatchFilePathThatCmdWouldExpandIsRefused) {
    TEST_SLOT s("batchpath");
    for (const char* d : {"d%OS%", "dWindows_NT"}) {
        CreateDirectoryA((s.dir + "\\" + d).c_str(), NULL);
        write_whole_file(s.dir + "\\" + d + "\\run.bat", std::string("@echo ran> ..\\slot\\ran_") + d + ".txt\r\n");
    }
    s.write("run.bat", "<soft_link>../d%OS%/run.bat</soft_link>\n");
    s.write("job.xml", job_xml({app("run.bat")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 1) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, " vorrin: the batch file " + s.dir +
                                           "\\d%OS%\\run.bat cannot be run: cmd.exe would act on the % in its path\n"))
        << r.describe();
    EXPECT_FALSE(s.exists("ran_dWindows_NT.txt")) << "cmd.exe ran the file that the expanded path names";
    EXPECT_FALSE(s.exists("ran_d%OS%.txt"));
}

// What the system would cut or refuse only when the launch comes is
// refused before anything of the job runs: a daemon and a first task
// precede the one that cannot start.
TEST(RunnerArguments, LaunchThatCannotWorkIsRefusedBeforeAnythingRuns) {
    std::string long_dir(250, 'd');  // with the slot's own path, past every limit
    std::vector<std::string> many;
    for (int i = 0; i < 120; i++) many.push_back("w" + std::to_string(i));
    struct CASE {
        const char* name;
        JOB_TASK task;
        std::vector<std::string> vorrin_args;
        std::string line;  // the message, after the log prefix
    };
    std::vector<CASE> cases;
    {
        JOB_TASK t = fx("argv args.txt");
        t.append_cmdline_args = true;
        cases.push_back({"words", t, many,
                         "vorrin: the runner's command line holds 120 words after the program's name, more than the 98 "
                         "that can be appended to the task's (append_cmdline_args)\n"});
    }
    {
        JOB_TASK t = fx("out lost");
        t.extra = "    <stdout_filename>out.txt</stdout_filename>\n";
        cases.push_back({"longlink", t, {},
                         "vorrin: stdout_filename out.txt is a soft link that cannot be followed: its first line ends "
                         "before the end of its path (at most 511 characters are read)\n"});
    }
    {
        JOB_TASK t = fx("count never.txt");
        t.extra = "    <exec_dir>" + long_dir + "</exec_dir>\n";
        cases.push_back({"execdir", t, {}, " characters, longer than the system's limit of 258: "});
    }
    {
        // A short name, through a soft link to a path the system cannot take.
        JOB_TASK t = app("worker.exe", "count never.txt");
        cases.push_back({"apppath", t, {}, " characters, longer than the system's limit of 259: "});
    }
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("precheck_") + c.name).c_str());
        s.write("out.txt", "<soft_link>../" + std::string(600, 'p') + "/out.txt</soft_link>\n");
        s.write("worker.exe", "<soft_link>../" + long_dir + "/fx.exe</soft_link>\n");
        std::string link_before = s.read("out.txt");
        s.write("job.xml", job_xml({fx_daemon("count daemon.txt sleep forever"), fx("count runs.txt"), c.task}));
        SIM_RESULT r = s.run({}, c.vorrin_args);
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        EXPECT_FALSE(r.finish_called);
        EXPECT_TRUE(contains(r.stderr_txt, c.line)) << "no [" << c.line << "]\n" << r.describe();
        EXPECT_FALSE(s.exists("runs.txt")) << "the first task ran";
        EXPECT_FALSE(s.exists("daemon.txt")) << "the daemon ran";
        EXPECT_EQ(s.read("out.txt"), link_before) << "the link file was written to";
        EXPECT_TRUE(r.nothing_left()) << r.stray;
    }
}

// A checkpoint that someone else wrote or cut short is damage: it is
// logged, the job starts again from its first task at 0 s, and nothing that
// is no finite number of seconds >= 0 is reported to the client.  (A task
// count larger than the job's stays the "too large" failure.)
TEST(RunnerCheckpoint, DamagedCheckpointStartsOverAndReportsOnlySoundTimes) {
    struct {
        const char* name;
        const char* content;
        const char* damage;
    } cases[] = {
        {"nan", "0 nan\n", "CPU time not a finite number of seconds >= 0"},
        {"negative", "0 -1e9\n", "CPU time not a finite number of seconds >= 0"},
        {"overflow", "1 1e400\n", "CPU time not a finite number of seconds >= 0"},
        {"hugecount", "99999999999 0\n", "task count out of range"},
        {"empty", "", "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("ckdamage_") + c.name).c_str());
        s.write("vorrin_checkpoint.txt", c.content);
        s.write("job.xml", job_xml({fx("count runs0.txt sleep 1.5"), fx("count runs1.txt sleep 1.5")}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_TRUE(r.finish_called);
        EXPECT_TRUE(contains(r.early_stderr, std::string(" vorrin: vorrin_checkpoint.txt is damaged (") + c.damage +
                                                 "); the job starts again from its first task\n"))
            << r.describe();
        EXPECT_EQ(count_lines(s.read("runs0.txt")), 1u);
        EXPECT_EQ(count_lines(s.read("runs1.txt")), 1u);
        std::vector<SIM_EVENT> st = r.statuses();
        ASSERT_FALSE(st.empty()) << r.describe();
        for (const SIM_EVENT& e : st) {
            EXPECT_TRUE(isfinite(e.current_cpu_time) && e.current_cpu_time >= 0) << e.line;
            EXPECT_TRUE(isfinite(e.checkpoint_cpu_time) && e.checkpoint_cpu_time >= 0) << e.line;
            EXPECT_LT(e.checkpoint_cpu_time, 1e6) << e.line;
            EXPECT_FALSE(contains(e.line, "nan") || contains(e.line, "inf")) << e.line;
        }
        int n = -1;
        double cpu = -1;
        ASSERT_TRUE(read_slot_checkpoint(s, n, cpu)) << s.read("vorrin_checkpoint.txt");
        EXPECT_EQ(n, 2);
        EXPECT_TRUE(cpu >= 0 && cpu < 1e6) << cpu;
    }
}

// ---------------------------------------------------------------------------
// The log: from a volunteer's host only stderr.txt and the exit status come
// back, so every line of the run is there, also those written before the
// runtime opens the file (they stay on vorrin's own standard error too).
// Each case names the line it must find; a run that goes on has it at the
// head of the run's part of the file, before "vorrin: starting".

TEST(RunnerLog, LinesWrittenBeforeTheRuntimeReachStderrTxt) {
    const std::string task = "  <task>\n    <application>" + xml_escape(fixture_exe()) +
                             "</application>\n    <command_line>exit 0</command_line>\n";
    const struct {
        const char* name;
        std::string job;
        const char* checkpoint;  // vorrin_checkpoint.txt before the start; null: none
        long long code;
        std::string line;  // in stderr.txt after the log prefix, whole
        bool goes_on;      // the runtime starts after the line
    } cases[] = {
        // One </task> written <task>: nothing runs, and the place is named.
        {"unclosed", "<job_desc>\n" + task + "  <task>\n" + task + "  </task>\n</job_desc>\n", nullptr, -112,
         "job.xml:5:3: <task> opened here is never closed", false},
        // A misspelt element passes for success: its line says so.
        {"misspelt", "<job_desc>\n" + task + "    <checkpoint_file>state.chk</checkpoint_file>\n  </task>\n</job_desc>\n",
         nullptr, 0,
         "job.xml:5:5: unknown element <checkpoint_file> inside <task>, passed over: did you mean "
         "<checkpoint_filename>?",
         true},
        {"missing_archive",
         "<job_desc>\n  <unzip_input><zipfilename>missing.zip</zipfilename></unzip_input>\n" + task +
             "  </task>\n</job_desc>\n",
         nullptr, 1, "vorrin: input archive missing.zip is missing at the job's first start", false},
        {"damaged_checkpoint", "<job_desc>\n" + task + "  </task>\n</job_desc>\n", "x\n", 0,
         "vorrin: vorrin_checkpoint.txt is damaged (no task count); the job starts again "
         "from its first task",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("log_") + c.name).c_str());
        s.write("job.xml", c.job);
        if (c.checkpoint) s.write("vorrin_checkpoint.txt", c.checkpoint);
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, c.code) << r.describe();
        std::string line = "): " + c.line + "\n";
        EXPECT_TRUE(contains(r.early_stderr, line)) << "not on vorrin's standard error: " << c.line << "\n"
                                                    << r.describe();
        size_t at = r.stderr_txt.find(line);
        ASSERT_NE(at, std::string::npos) << "not in stderr.txt: " << c.line << "\n" << r.describe();
        size_t starting = r.stderr_txt.find(" vorrin: starting\n");
        if (c.goes_on) {
            EXPECT_NE(starting, std::string::npos) << r.describe();
            EXPECT_LT(at, starting) << "the line comes after the runtime's start\n" << r.describe();
        } else {
            EXPECT_EQ(starting, std::string::npos) << r.describe();
        }
    }
}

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

// ---------------------------------------------------------------------------
// Texts of more than one byte a character: every limit is the system's, in
// its own UTF-16 units, and no buffer sized for bytes cuts or drops a value
// on the way.  What does not fit a buffer that remains refuses the run with
// a line that names the field.

static std::string repeat(const std::string& unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += unit;
    return out;
}

// The variables of the fixture's env file, Wine's own left out.
static std::string env_value(const TEST_SLOT& s, const std::string& file, const std::string& name) {
    for (const std::string& line : split_lines(s.read(file))) {
        if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    }
    return "(not set)";
}

// A command line of 1 500 CJK words is 4 500 UTF-16 units and 10 500 bytes
// of UTF-8: it used to be dropped (the task ran with no arguments) or cut
// at 8 191 bytes.  A setenv value of 3 000 CJK characters, an application
// whose name is 105 characters (307 bytes), a project folder of 90 Hangul
// letters and a batch file's command of 8 200 bytes (some 2 800 units, far
// below cmd.exe's 8 191) all reach the system whole.
TEST(RunnerLimits, TextsPastTheirByteCountReachTheTaskWhole) {
    std::vector<std::string> words;
    std::string line;
    for (int i = 0; i < 1500; i++) {
        words.push_back(i % 2 ? "結果" : "字体");
        line += (line.empty() ? "" : " ") + words.back();
    }
    ASSERT_GT(line.size(), 8191u);
    {
        SCOPED_TRACE("command line");
        TEST_SLOT s("limits_cmdline");
        // args writes the words as the system's parser gives them (argv
        // would give the C runtime's, in the code page); argv then ends the
        // action list, so the words after it are data.
        s.write("job.xml", UTF8_DECLARATION + job_xml({fx("args args.txt argv unused.txt " + line)}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        std::vector<std::string> want = {"args", "args.txt", "argv", "unused.txt"};
        want.insert(want.end(), words.begin(), words.end());
        EXPECT_EQ(split_lines(s.read("args.txt")), want) << r.describe();
    }
    {
        SCOPED_TRACE("setenv");
        TEST_SLOT s("limits_setenv");
        std::string value = repeat("値", 3000);
        JOB_TASK t = fx("env env.txt");
        t.extra = "    <setenv>LONG=" + value + "</setenv>\n";
        s.write("job.xml", UTF8_DECLARATION + job_xml({t}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_EQ(env_value(s, "env.txt", "LONG"), value) << r.describe();
    }
    {
        SCOPED_TRACE("application path");
        TEST_SLOT s("limits_app");
        std::string name = repeat("応", 101) + ".exe";
        s.copy_fixture(name);
        s.write("job.xml", UTF8_DECLARATION + job_xml({app(name, "touch ran.txt")}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_TRUE(s.exists("ran.txt")) << r.describe();
    }
    {
        SCOPED_TRACE("project folder");
        TEST_SLOT s("limits_project");
        std::string project = s.dir + "\\" + repeat("프", 90);
        ASSERT_TRUE(CreateDirectoryW(wide_name(project).c_str(), NULL));
        ASSERT_TRUE(CopyFileW(wide_name(fixture_exe()).c_str(), wide_name(project + "\\app.exe").c_str(), FALSE));
        s.write("job.xml", job_xml({app("$PROJECT_DIR\\app.exe", "touch ran.txt")}));
        SIM_RESULT r = s.run({"--set", "\"project_dir=" + project + "\""});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_TRUE(s.exists("ran.txt")) << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, " vorrin: running " + project + "\\app.exe (touch ran.txt)\n"))
            << r.describe();
    }
    {
        SCOPED_TRACE("batch file");
        TEST_SLOT s("limits_batch");
        s.write("run.bat", "@echo ran> ran.txt\r\n");
        // 8 160 bytes: the value fits any buffer, the whole command
        // (cmd.exe, the quoted path) is past 8 191 bytes and 2 800 units.
        s.write("job.xml", UTF8_DECLARATION + job_xml({app("run.bat", repeat("字", 2720))}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_TRUE(contains(s.read("ran.txt"), "ran")) << r.describe();
    }
}

// Past the system's own limit the launch is refused before anything runs,
// the length counted as the system counts it: an emoji is two units, a CJK
// character one, whatever their bytes.
TEST(RunnerLimits, CommandLinesPastTheSystemsLimitAreRefusedByItsCount) {
    struct {
        const char* name;
        const char* application;  // in the slot: a copy of the fixture, or a batch file
        std::string command_line;
        const char* limit;
    } cases[] = {
        {"batch", "run.bat", repeat("字", 8200), "cmd.exe's limit of 8191"},
        {"program", "app.exe", repeat("😀", 16400), "system's limit of 32766"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("limits_refused_") + c.name).c_str());
        if (std::string(c.application) == "app.exe") {
            s.copy_fixture(c.application);
        } else {
            s.write(c.application, "@echo ran> ran.txt\r\n");
        }
        s.write("job.xml", UTF8_DECLARATION + job_xml({fx("count runs.txt"), app(c.application, c.command_line)}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        // cmd.exe gets a batch file's full path; a program is named as
        // written.
        bool batch = std::string(c.application) == "run.bat";
        std::string path = batch ? s.slot + "\\" + c.application : std::string(c.application);
        size_t units = batch ? strlen("cmd.exe /c \"\"") + path.size() + strlen("\" ") + 8200 + strlen("\"")
                             : strlen("\"") + path.size() + strlen("\" ") + 2 * 16400;
        EXPECT_TRUE(contains(r.stderr_txt, " vorrin: the command line of " + path + " is " + std::to_string(units) +
                                               " characters long, more than the " + c.limit + "\n"))
            << r.describe();
        EXPECT_FALSE(s.exists("runs.txt")) << "the first task ran";
    }
}

// A pattern of 158 Hangul letters (474 bytes) used to be dropped by its
// 256-byte buffer: the archive got nothing and the run ended with 1.
TEST(RunnerLimits, LongHangulPatternSelectsItsFile) {
    TEST_SLOT s("limits_pattern");
    // A name of 158 Hangul letters would be 478 bytes, more than a Linux
    // name holds (255 bytes), so Wine cannot make it: the pattern's 158
    // letters are two alternatives, and the name is the first.
    std::string name = repeat("한", 80) + ".out";
    std::string job = job_xml({fx("touch " + name + " touch other.txt")});
    job.insert(job.find("</job_desc>"), "  <zip_output>\n    <zipfilename>out.zip</zipfilename>\n"
                                        "    <filename>^(" + repeat("한", 80) + "|" + repeat("국", 78) +
                                            ")\\.out$</filename>\n"
                                        "  </zip_output>\n");
    s.write("job.xml", UTF8_DECLARATION + job);
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, " vorrin: packed out.zip: 1 member, 0 bytes")) << r.describe();
    EXPECT_TRUE(contains(s.read("out.zip"), name)) << "the member is not named " << name;
}

// A value longer than the buffer that holds it is refused, never cut or
// dropped: the run ends before anything of the job runs, and the line in
// stderr.txt names the file, the place and the field.  In job.xml the
// document is refused (-112, as any job file that is not a complete job
// document); in init_data.xml the runtime does not start (1).
TEST(RunnerLimits, ValueLongerThanItsBufferIsRefusedWithItsFieldNamed) {
    struct {
        const char* name;
        std::string command_line;
        std::vector<std::string> sim_args;
        long long code;
        std::string line;
    } cases[] = {
        {"job file", repeat("c", 98304), {}, -112,
         "job.xml:8:5: <command_line> is 98304 bytes long, more than the 98303 it may hold"},
        {"init data", "count never.txt", {"--set", "wu_name=" + repeat("w", 300)}, 1,
         "init_data.xml:9:1: <wu_name> is 300 bytes long, more than the 255 it may hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("limits_buffer_") + (c.code == 1 ? "init" : "job")).c_str());
        s.write("job.xml", job_xml({fx("count runs.txt"), fx(c.command_line)}));
        SIM_RESULT r = s.run(c.sim_args);
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, c.code) << r.describe();
        EXPECT_FALSE(r.finish_called);
        EXPECT_TRUE(contains(r.stderr_txt, c.line + "\n")) << "no [" << c.line << "]\n" << r.describe();
        EXPECT_FALSE(s.exists("runs.txt")) << "a task ran";
        EXPECT_FALSE(s.exists("never.txt")) << "a task ran";
    }
}

// Names in messages are UTF-8 text: Latin-1 bytes in a file that declared
// UTF-8 are refused where they stand, for what they are (not for a length),
// and stderr.txt stays UTF-8.  Two spellings of one name that look alike (é composed, and e
// with a combining accent) are told apart by their code points where a file
// is missing and where a pattern does not take a name.
TEST(RunnerLimits, NamesAreShownAsReadableUtf8AndLookAlikesByTheirCodePoints) {
    {
        SCOPED_TRACE("not UTF-8");
        TEST_SLOT s("names_latin1");
        s.write("job.xml", UTF8_DECLARATION + job_xml({fx("count runs.txt"), app("caf\xE9.exe")}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, -112) << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, ": job.xml:8:21: text that is not UTF-8, as the file declares\n"))
            << r.describe();
        EXPECT_TRUE(utf8_valid(r.stderr_txt)) << r.describe();
        EXPECT_FALSE(s.exists("runs.txt"));
    }
    const std::string composed = "caf\xC3\xA9.exe";      // U+00E9
    const std::string decomposed = "cafe\xCC\x81.exe";   // U+0065 U+0301
    {
        SCOPED_TRACE("application missing");
        TEST_SLOT s("names_nfd_app");
        s.copy_fixture(decomposed);
        s.write("job.xml", UTF8_DECLARATION + job_xml({app(composed, "touch ran.txt")}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, "application " + composed + " missing (there is " + decomposed +
                                               ": U+0065 U+0301 where the job has U+00E9)\n"))
            << r.describe();
        EXPECT_FALSE(s.exists("ran.txt"));
    }
    {
        SCOPED_TRACE("pattern");
        TEST_SLOT s("names_nfd_out");
        std::string name = "re\xCC\x81sume\xCC\x81.out";
        std::string job = job_xml({fx("touch " + name)});
        job.insert(job.find("</job_desc>"), "  <zip_output>\n    <zipfilename>out.zip</zipfilename>\n"
                                            "    <filename>^r\xC3\xA9sum\xC3\xA9\\.out$</filename>\n"
                                            "  </zip_output>\n");
        s.write("job.xml", UTF8_DECLARATION + job);
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, " vorrin: " + name +
                                               " matches no filename pattern as it is spelt (U+0065 U+0301 U+0073 "
                                               "U+0075 U+006D U+0065 U+0301), but its composed form (U+00E9 U+0073 "
                                               "U+0075 U+006D U+00E9) matches \"^r\xC3\xA9sum\xC3\xA9\\.out$\"; "
                                               "not packed\n"))
            << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, "quorl_zip() failed: 12\n")) << r.describe();
    }
}

// ---------------------------------------------------------------------------
// Values that make no sense

// The job file's numbers that make no sense refuse the job before anything
// runs, with a line at their place: a time limit of 1e-300 or NaN ended the
// task at the first look and the job "succeeded" with no work, a NaN weight
// sent nan to the client, a negative one more than 100 %.  A negative time
// limit, a common way to write "none", is none: the task does its work.
TEST(RunnerValues, JobNumbersThatMakeNoSense) {
    struct {
        const char* name;
        const char* element;  // of the task, raw
        long long code;
        const char* line;     // after "job.xml:3:5: "
    } cases[] = {
        {"negative_limit", "<time_limit>-1</time_limit>", 0,
         "<time_limit> -1 is negative: the task runs without a time limit"},
        {"tiny_limit", "<time_limit>1e-300</time_limit>", -112,
         "<time_limit> 1e-300 is less than a second: the task would be ended at the runner's first look and count "
         "as finished; write 0 for no limit"},
        {"nan_limit", "<time_limit>nan</time_limit>", -112,
         "<time_limit> NaN is no finite number of seconds; write 0 for no limit"},
        {"nan_weight", "<weight>nan</weight>", -112,
         "<weight> NaN is no share of the job's progress: a weight is a finite number of at least 0"},
        {"inf_weight", "<weight>inf</weight>", -112,
         "<weight> infinity is no share of the job's progress: a weight is a finite number of at least 0"},
        {"negative_weight", "<weight>-1</weight>", -112,
         "<weight> -1 is no share of the job's progress: a weight is a finite number of at least 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("values_") + c.name).c_str());
        JOB_TASK t = fx("sleep 1.5 touch done.txt");
        t.extra = std::string("    ") + c.element + "\n";
        s.write("job.xml", job_xml({t, fx("count runs.txt", 1)}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, c.code) << r.describe();
        std::string line = std::string(" job.xml:5:5: ") + c.line + "\n";
        EXPECT_TRUE(contains(r.stderr_txt, line)) << "no [" << line << "]\n" << r.describe();
        EXPECT_EQ(c.code == 0, s.exists("done.txt")) << "the task did its work only in a job that runs";
        EXPECT_EQ(c.code == 0, s.exists("runs.txt"));
        if (c.code != 0) EXPECT_TRUE(contains(r.stderr_txt, " can't parse job file: -112\n")) << r.describe();
        for (const SIM_EVENT& e : r.statuses()) {
            EXPECT_TRUE(e.fraction_done >= 0 && e.fraction_done <= 1) << e.line;
            EXPECT_FALSE(contains(e.line, "nan") || contains(e.line, "inf")) << e.line;
        }
    }
}

// The client's numbers that make no sense are taken as absent, with a line,
// and every figure the client is told is a finite number (fractions within
// 0 and 1): wu_cpu_time "nan" gave <current_cpu_time>nan in the final
// status, the figure the client records, and fraction_done_start "nan"
// made every fraction NaN.
TEST(RunnerValues, ClientNumbersThatMakeNoSenseNeverReachTheClient) {
    struct {
        const char* name;
        std::vector<std::string> sets;
        std::vector<std::string> lines;
    } cases[] = {
        {"nan", {"wu_cpu_time=nan", "fraction_done_start=nan"},
         {"<wu_cpu_time> is no finite number; the value is not taken",
          "<fraction_done_start> is no finite number; the value is not taken"}},
        {"out_of_range", {"wu_cpu_time=-5", "fraction_done_end=3", "ncpus=inf"},
         {"init_data.xml: <wu_cpu_time> is negative; the value is not taken",
          "init_data.xml: <fraction_done_end> is not within 0 to 1; the value is not taken",
          "<ncpus> is no finite number; the value is not taken"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("client_values_") + c.name).c_str());
        JOB_TASK t = fx("fraction progress.txt 0.4 4 burncpu 0.2");
        t.extra = "    <fraction_done_filename>progress.txt</fraction_done_filename>\n";
        s.write("job.xml", job_xml({t}));
        std::vector<std::string> args;
        for (const std::string& set : c.sets) {
            args.push_back("--set");
            args.push_back(set);
        }
        SIM_RESULT r = s.run(args);
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_TRUE(r.finish_called) << r.describe();
        for (const std::string& line : c.lines) EXPECT_TRUE(contains(r.stderr_txt, line)) << line << "\n" << r.describe();
        std::vector<SIM_EVENT> statuses = r.statuses();
        ASSERT_FALSE(statuses.empty()) << r.describe();
        for (const SIM_EVENT& e : statuses) {
            EXPECT_TRUE(e.fraction_done >= 0 && e.fraction_done <= 1) << e.line;
            EXPECT_TRUE(e.current_cpu_time >= 0 && e.current_cpu_time < 1000) << e.line;
            EXPECT_TRUE(e.checkpoint_cpu_time >= 0) << e.line;
            EXPECT_FALSE(contains(e.line, "nan") || contains(e.line, "inf")) << e.line;
        }
        // The final status: the whole result done, a CPU time that is one.
        EXPECT_EQ(statuses.back().fraction_done, 1) << statuses.back().line;
        EXPECT_TRUE(contains(statuses.back().line, "<current_cpu_time>")) << statuses.back().line;
    }
}

// A folder named as the application is said to be one at once: it used to
// take some 22 s of soft-link read retries before "can't run app: Invalid
// handle. (0x6)".  The run ends with 1 before anything runs.
TEST(RunnerLaunch, ApplicationThatIsAFolderIsRefusedAtOnce) {
    TEST_SLOT s("app_folder");
    ASSERT_TRUE(CreateDirectoryW(wide_name(s.path("worker.exe")).c_str(), NULL));
    s.write("job.xml", job_xml({fx("count runs.txt"), app("worker.exe")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 1) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, " vorrin: application worker.exe is a directory, not a program\n"))
        << r.describe();
    EXPECT_FALSE(contains(r.stderr_txt, "can't run app")) << r.describe();
    EXPECT_FALSE(s.exists("runs.txt")) << "a task ran";
    double exited = -1;
    for (const SIM_EVENT& e : r.events)
        if (e.event == "exit") exited = e.t;
    // Retries would take many seconds; a wide bound for a busy machine.
    EXPECT_LT(exited, 10.0) << r.describe();
}

// The launches of a job of 100 000 tasks are checked before any runs; a
// quit that comes meanwhile ends the run there, with nothing started (it
// used to be acted on only once a task was polled, after minutes of
// checks).  The tasks' applications are all different (and missing: they
// are left to their launch), so nothing is checked once for all of them.
TEST(RunnerLaunch, QuitDuringTheLaunchChecksEndsTheRunBeforeAnyTask) {
    TEST_SLOT s("checks_quit");
    std::string job = "<job_desc>\n<task><application>" + xml_escape(fixture_exe()) +
                      "</application><command_line>touch ran.txt sleep forever</command_line></task>\n";
    for (int i = 0; i < 100000; i++) job += "<task><application>app_" + std::to_string(i) + ".exe</application></task>\n";
    s.write("job.xml", job + "</job_desc>\n");
    // stderr.txt appears when the runtime starts, right before the checks.
    SIM_RESULT r = s.run({"--on-file", "stderr.txt:quit"}, {}, 300);
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_FALSE(r.finish_called);
    EXPECT_TRUE(contains(r.stderr_txt, " vorrin: quit requested by the client: ended no task and 0 daemons, 0 "
                                       "processes in all; exiting with 0, the next start resumes from the checkpoint\n"))
        << r.describe();
    EXPECT_FALSE(contains(r.stderr_txt, " vorrin: running ")) << r.describe();
    EXPECT_FALSE(s.exists("ran.txt")) << "a task started";
    EXPECT_TRUE(r.nothing_left()) << r.stray;
}

// Under Wine GetProcessTimes of an ended child gives the caller's own CPU
// time: the runner's reading of a large job was credited to each task of
// a tenth of a second (1.9 s CPU in 0.1 s wall, and 565 s of unpacking in
// another run).  A task's CPU never exceeds its wall time on every core;
// the runner says once that the system's figure is its own, and the run's
// samples count.  (On Windows the figure is the task's, and no line comes.)
TEST(RunnerCpu, TaskIsNeverCreditedWithTheRunnersOwnTime) {
    TEST_SLOT s("cpu_own");
    // Many tasks to read and check make the runner's own CPU time large
    // before the first task ends; the first one starts the quit.
    std::string job = job_xml({fx("touch go"), fx("exit 0"), fx("sleep forever")});
    std::string more;
    for (int i = 0; i < 200000; i++) more += "<task><application>app.exe</application></task>\n";
    job.insert(job.find("</job_desc>"), more);
    s.write("job.xml", job);
    SIM_RESULT r = s.run({"--on-file", "go:quit"}, {}, 300);
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    size_t at = r.stderr_txt.find(" vorrin: the system gives the runner's own CPU time (");
    ASSERT_NE(at, std::string::npos) << r.describe();
    double own = strtod(r.stderr_txt.c_str() + at + strlen(" vorrin: the system gives the runner's own CPU time ("),
                        nullptr);
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    int ends = 0;
    for (size_t p = r.stderr_txt.find(" vorrin: task "); p != std::string::npos;
         p = r.stderr_txt.find(" vorrin: task ", p + 1)) {
        std::string line = r.stderr_txt.substr(p, r.stderr_txt.find('\n', p) - p);
        size_t semi = line.rfind("; ");
        double cpu = -1, wall = -1;
        ASSERT_EQ(2, sscanf(line.c_str() + semi, "; %lf s CPU, %lf s wall", &cpu, &wall)) << line;
        EXPECT_LE(cpu, (wall + 0.1) * si.dwNumberOfProcessors) << line;
        // The fixture uses some milliseconds; the runner's own figure was
        // all of its reading.
        if (own > 0.2) EXPECT_LT(cpu, own / 2) << line << " (the runner's own: " << own << " s)";
        ends++;
    }
    EXPECT_GE(ends, 1) << r.describe();
    EXPECT_EQ(r.stderr_txt.find(" vorrin: the system gives the runner's own CPU time (", at + 1), std::string::npos)
        << "said more than once";
}
