// Scenario tests of what ends with the job: a quit or an abort takes the
// whole tree and the daemons, orphans end with the job, a time limit ends
// a task's tree, an abrupt end of the runner leaves nothing, a suspension
// reaches the program a batch file runs, and the fallback without job
// objects.  The real runner under slotsim.exe in a fresh slot per case
// (tests/runner_harness.h); slotsim's stray list names what is left.
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/runner_harness.h"

// ---------------------------------------------------------------------------
// Containment: every process the job starts ends with it, whatever became of
// its parent.  Each case waits for the processes it starts to be up (the
// files they write), then lets slotsim act; slotsim's stray list, taken from
// its own job object, names anything left of the job.

static bool pid_gone(DWORD pid, double timeout_s) {
    return wait_until([&] { return !process_is_running(pid); }, timeout_s);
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

TEST(RunnerScenario, QuitEndsTheWholeTreeAndTheDaemonsAtOnce) { check_end_request("quit", "quit"); }
TEST(RunnerScenario, AbortEndsLikeQuit) { check_end_request("abort", "abort"); }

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
