// Crash reports written from outside: vorrin.exe under slotsim follows
// every process of its tasks and writes the report of one that crashes.
// The crash kinds of tests/fixtures/crash_kinds.h, each run a few times,
// in a program that runs the runtime's diagnostics (crashapp: its own
// report would be written inside it, and must not be) and in one that
// links nothing of them (vorrin_fixture); a batch file's program and a
// task's child; debug-output strings; <no_debugger/>; a task that throws
// often.
#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/run.h"
#include "tests/runner_harness.h"

namespace {

std::string crashapp_exe() { return windows_path(CRASHAPP_EXE); }

// A task of crashapp in one of its modes.
JOB_TASK crashapp_task(const std::string& mode) { return app(crashapp_exe(), mode); }

int count_of(const std::string& s, const std::string& part) {
    int n = 0;
    for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) n++;
    return n;
}

// The seconds of the line vorrin writes after a report ("the crash report
// of WHO took S s; ..."), -1 without one.
double report_seconds(const std::string& log) {
    size_t at = log.find(" took ", log.find("vorrin: the crash report of "));
    if (at == std::string::npos) return -1;
    return atof(log.c_str() + at + 6);
}

// Twice the goal of 5 s, for a machine busy with the rest of the suite:
// a report that waits for something would take its deadline of 120 s.
const double REPORT_SECONDS_BOUND = 10.0;
const int TRIES = 3;

struct KIND_CASE {
    const char* kind;     // crash_kinds.h's name
    bool runtime;         // crashapp (the runtime's diagnostics run in it), else vorrin_fixture
    unsigned long status; // how the process ends ("app exit status")
    const char* reason;   // the report's reason line's start
    const char* frame;    // a frame of the faulting thread, without its module
};

void PrintTo(const KIND_CASE& c, std::ostream* os) { *os << (c.runtime ? "crashapp_" : "plain_") << c.kind; }

const char AV[] = "Reason: Access Violation (0xc0000005) at address 0x";
const char ABORT[] = "Reason: Abort Signal (SIGABRT) (0x40000015) at address 0x";

// The kinds of the issue, both ways.  Where the two programs differ it is
// how they crash, not how the report is written: a program without the
// diagnostics has no handler of pure virtual calls (mingw-w64's C++
// runtime leaves the slot empty: a call to address 0), and its uncaught
// C++ exception ends in the C++ runtime's abort().
const KIND_CASE KIND_CASES[] = {
    {"worker_av", true, 0xC0000005, AV, "!crash_read_null+0x"},
    {"worker_av", false, 0xC0000005, AV, "!crash_read_null+0x"},
    {"heap_lock_av", true, 0xC0000005, AV, "!worker_heap_lock_crash+0x"},
    {"heap_lock_av", false, 0xC0000005, AV, "!worker_heap_lock_crash+0x"},
    {"heap_busy_av", true, 0xC0000005, AV, "!crash_read_null+0x"},
    {"heap_busy_av", false, 0xC0000005, AV, "!crash_read_null+0x"},
    {"heap_churn_av", true, 0xC0000005, AV, "!crash_read_null+0x"},
    {"heap_churn_av", false, 0xC0000005, AV, "!crash_read_null+0x"},
    {"heap_overrun_free", true, 0xC0000005, AV, "!overrun_and_free+0x"},
    {"heap_overrun_free", false, 0xC0000005, AV, "!overrun_and_free+0x"},
    {"number_threads_av", true, 0xC0000005, AV, "!crash_read_null+0x"},
    {"number_threads_av", false, 0xC0000005, AV, "!crash_read_null+0x"},
    {"abort", true, 3, ABORT, "!call_abort+0x"},
    {"abort", false, 3, ABORT, "!call_abort+0x"},
    {"abort_worker", true, 3, ABORT, "!worker_abort+0x"},
    {"abort_worker", false, 3, ABORT, "!worker_abort+0x"},
    {"sigabrt", true, 3, ABORT, "!call_raise_sigabrt+0x"},
    {"sigabrt", false, 3, ABORT, "!call_raise_sigabrt+0x"},
    {"pure_virtual", true, 3, "Reason: Pure Virtual Function Call (0x40000015) at address 0x", "!call_value+0x"},
    {"pure_virtual", false, 0xC0000005, "Reason: Access Violation (0xc0000005) at address 0x0000000000000000 ",
     "!call_value+0x"},
    {"foreign_stack", true, 0xC0000005, AV, "!fault_on_foreign_stack+0x"},
    {"foreign_stack", false, 0xC0000005, AV, "!fault_on_foreign_stack+0x"},
    {"smash_worker", true, 0xC0000005, AV, "!smash_own_stack+0x"},
    {"smash_worker", false, 0xC0000005, AV, "!smash_own_stack+0x"},
    {"stack_overflow_main", true, 0xC00000FD, "Reason: Stack Overflow (0xc00000fd) at address 0x", "!deep_recursion+0x"},
    {"stack_overflow_main", false, 0xC00000FD, "Reason: Stack Overflow (0xc00000fd) at address 0x",
     "!deep_recursion+0x"},
    {"cpp_runtime_error_worker", true, 0xE06D7363, "Reason: Unhandled C++ Exception (0xe06d7363) at address 0x",
     "!throw_runtime_error+0x"},
    {"cpp_runtime_error_worker", false, 3, ABORT, "!throw_runtime_error+0x"},
};

class OutsideReport : public ::testing::TestWithParam<KIND_CASE> {};

TEST_P(OutsideReport, OfEveryKindInSeconds) {
    const KIND_CASE& c = GetParam();
    std::string program = c.runtime ? "crashapp" : "vorrin_fixture";
    JOB_TASK task = c.runtime ? crashapp_task(c.kind) : fx(std::string("fault ") + c.kind);
    std::string who = "task 1 of 1 (" + task.application + ")";
    char status[32];
    snprintf(status, sizeof status, " app exit status: 0x%lx\n", c.status);
    for (int i = 0; i < TRIES; i++) {
        TEST_SLOT s((std::string("outside_") + program + "_" + c.kind).c_str());
        s.write("job.xml", job_xml({task}));
        SIM_RESULT r = s.run({});
        std::string seen = std::string(c.kind) + " in " + program + ", try " + std::to_string(i + 1) + ": " +
                           r.describe();
        ASSERT_TRUE(r.has_exit) << seen;
        EXPECT_EQ(r.code, RUNNER_EXIT_TASK_FAILED) << seen;
        const std::string& log = r.stderr_txt;
        // One report, vorrin's: the in-process one stays out under a
        // debugger.
        EXPECT_EQ(1, count_of(log, "Unhandled Exception Detected...")) << seen;
        EXPECT_EQ(1, count_of(log, "Written By        : vorrin.exe (pid ")) << seen;
        EXPECT_TRUE(contains(log, "Program: " + program + ".exe, vorrin " VORRIN_VERSION "\n")) << seen;
        EXPECT_TRUE(contains(log, "Task              : " + who + ", its own process\n")) << seen;
        EXPECT_TRUE(contains(log, "vorrin: the crash report of " + who + " follows (")) << seen;
        EXPECT_TRUE(contains(log, c.reason)) << "missing [" << c.reason << "] in " << seen;
        std::string frame = program + c.frame;
        EXPECT_TRUE(contains(faulting_block(log), frame)) << "missing [" << frame << "] in the faulting thread's block:\n"
                                                          << faulting_block(log) << "\n" << seen;
        EXPECT_TRUE(contains(log, "Exiting...\n")) << seen;
        double seconds = report_seconds(log);
        EXPECT_GE(seconds, 0) << seen;
        EXPECT_LT(seconds, REPORT_SECONDS_BOUND) << seen;
        EXPECT_TRUE(contains(log, status)) << "missing [" << status << "] in " << seen;
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Kind, OutsideReport, ::testing::ValuesIn(KIND_CASES));

// A batch file's program is not the task's own process: the report names
// it, its task and the process that started it.
TEST(OutsideReportOf, ABatchFilesProgram) {
    TEST_SLOT s("outside_batch");
    s.write("run.bat", "@\"" + fixture_exe() + "\" fault worker_av\r\n");
    s.write("job.xml", job_xml({app("run.bat")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, RUNNER_EXIT_TASK_FAILED) << r.describe();
    const std::string& log = r.stderr_txt;
    EXPECT_EQ(1, count_of(log, "Unhandled Exception Detected...")) << r.describe();
    EXPECT_TRUE(contains(log, "Program: vorrin_fixture.exe, vorrin ")) << r.describe();
    EXPECT_TRUE(contains(log, "Task              : task 1 of 1 (run.bat), whose process ")) << r.describe();
    EXPECT_TRUE(contains(log, "vorrin: the crash report of process ")) << r.describe();
    EXPECT_TRUE(contains(log, " (vorrin_fixture.exe) of task 1 of 1 (run.bat) follows (Access Violation, 0xc0000005)"))
        << r.describe();
    EXPECT_TRUE(contains(faulting_block(log), "vorrin_fixture!crash_read_null+0x")) << r.describe();
}

// A child that crashes is reported; the task that started it goes on and
// ends the job as it ends (here with success).
TEST(OutsideReportOf, AChildWhileItsTaskGoesOn) {
    TEST_SLOT s("outside_child");
    s.write("job.xml", job_xml({fx("spawn 1 \"fault worker_av\" sleep 4")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(r.finish_called) << r.describe();
    const std::string& log = r.stderr_txt;
    EXPECT_EQ(1, count_of(log, "Unhandled Exception Detected...")) << r.describe();
    EXPECT_TRUE(contains(log, "Task              : task 1 of 1 (" + fixture_exe() + "), whose process ")) << r.describe();
    EXPECT_TRUE(contains(log, "the process ends with 0xc0000005\n")) << r.describe();
    EXPECT_TRUE(contains(log, "exited with code 0; ")) << r.describe();
}

// Debug-output strings of a task become lines of stderr.txt, and the last
// ones are kept for its report's message dump.
TEST(OutsideReportOf, DebugOutputOfATask) {
    TEST_SLOT s("outside_ods");
    s.write("job.xml", job_xml({fx("ods \"first line of output\" ods 'second' fault worker_av")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    const std::string& log = r.stderr_txt;
    std::string who = "task 1 of 1 (" + fixture_exe() + ")";
    EXPECT_TRUE(contains(log, " vorrin: debug output of " + who + ": first line of output\n")) << r.describe();
    EXPECT_TRUE(contains(log, " vorrin: debug output of " + who + ": second\n")) << r.describe();
    size_t dump = log.find("*** Debug Message Dump ****\n");
    ASSERT_NE(dump, std::string::npos) << r.describe();
    std::string messages = log.substr(dump, log.find("*** Foreground Window Data", dump) - dump);
    EXPECT_TRUE(contains(messages, "] first line of output")) << messages;
    EXPECT_TRUE(contains(messages, "] second")) << messages;
}

// <no_debugger/>: the task runs as without vorrin's debugger (it sees none),
// and a crash of it gets no report from outside, only its end line.
TEST(OutsideReportOf, NoneForATaskWithNoDebugger) {
    TEST_SLOT s("outside_none");
    JOB_TASK left_alone = fx("debugged alone.txt");
    left_alone.extra = "    <no_debugger/>\n";
    JOB_TASK followed = fx("debugged followed.txt");
    JOB_TASK crashing = fx("fault worker_av");
    crashing.extra = "    <no_debugger/>\n";
    s.write("job.xml", job_xml({left_alone, followed, crashing}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, RUNNER_EXIT_TASK_FAILED) << r.describe();
    EXPECT_EQ("0\n", without_cr(s.read("alone.txt"))) << r.describe();
    EXPECT_EQ("1\n", without_cr(s.read("followed.txt"))) << r.describe();
    EXPECT_FALSE(contains(r.stderr_txt, "Unhandled Exception Detected")) << r.describe();
    EXPECT_TRUE(contains(r.stderr_txt, "(" + fixture_exe() + ") crashed: access violation (0xc0000005); "))
        << r.describe();
}

// A task that throws and catches C++ exceptions over and over runs to its
// end under the debugger (on Wine each raise is dispatched as without one,
// see process_debugger_win.cpp), and every throw is caught.
TEST(OutsideReportOf, NothingForATaskThatThrowsAndCatches) {
    TEST_SLOT s("outside_throws");
    s.write("job.xml", job_xml({fx("throw 300 seconds.txt")}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_GT(atof(s.read("seconds.txt").c_str()), 0.0) << r.describe();
    EXPECT_FALSE(contains(r.stderr_txt, "Unhandled Exception Detected")) << r.describe();
}

}  // namespace
