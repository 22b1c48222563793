// Scenario tests of vorrin.exe: every case makes a fresh slot directory,
// writes job.xml (and whatever else the case needs), runs the real runner
// under slotsim.exe as a real child process with the fixture program as its
// tasks and daemons, and then reads slotsim's JSON record and the slot's
// files.  This program holds the scenarios of a whole run (how it ends, its
// progress, checkpoints, streams, environment and log); how a task is
// launched is runner_launch_test.cpp, what ends with the job
// runner_containment_test.cpp, the words and checkpoints from outside the
// job file runner_arguments_test.cpp, vorrin started by hand
// runner_usage_test.cpp, texts past their buffers runner_limits_test.cpp.
// The cases bound to real timing are runner_slow_test.cpp, the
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
