// Scenario tests of the client's control over a run of the real vorrin.exe
// under slotsim, with the fixture as tasks and daemons: a suspension holds
// every process of the run (daemons, earlier tasks' orphans, what a task
// starts while it is being made, children started with vorrin named as
// their parent) and a resume releases exactly that; the reported CPU time
// stands still meanwhile; requests take effect well within a pass; a quit
// stops the unpacking of input archives.  Each case waits for the events
// it needs (the processes up, a request sent, a figure standing still),
// each with a deadline, and says what it saw.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/zip.h"
#include "support/processes.h"
#include "tests/runner_harness.h"

namespace {

std::string pid_list(const std::vector<unsigned>& pids, const std::vector<double>& cpu) {
    std::string s;
    for (size_t i = 0; i < pids.size(); i++) {
        char one[64];
        snprintf(one, sizeof one, " %u:%.2f", pids[i], i < cpu.size() ? cpu[i] : -1.0);
        s += one;
    }
    return s;
}

// True once two snapshots half a second apart show every process of pids
// alive with the same figure; *stood gets it.
bool all_stand_still(const std::vector<unsigned>& pids, std::vector<double>* stood, double timeout_s = 30) {
    return wait_until(
        [&] {
            std::vector<double> a = cpu_of(pids);
            Sleep(500);
            *stood = cpu_of(pids);
            for (size_t i = 0; i < pids.size(); i++) {
                if (a[i] < 0 || a[i] != (*stood)[i]) return false;
            }
            return true;
        },
        timeout_s, 0);
}

// True once every process of pids has used `by` seconds more than in from.
bool all_grow(const std::vector<unsigned>& pids, const std::vector<double>& from, double by, double timeout_s = 60) {
    return wait_until(
        [&] {
            std::vector<double> now = cpu_of(pids);
            for (size_t i = 0; i < pids.size(); i++) {
                if (now[i] < from[i] + by) return false;
            }
            return true;
        },
        timeout_s);
}

// The wall clock in seconds since 1970, as the fixture's stamps and
// slotsim's start event give it.
double wall_now() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    return (double)u.QuadPart * 1e-7 - 11644473600.0;
}

// slotsim's events so far, with their times on the wall clock.
struct TIMED_EVENTS {
    double wall0 = -1;  // the start event's wall clock
    std::vector<SIM_EVENT> events;
};

TIMED_EVENTS events_of(const TEST_SLOT& s) {
    TIMED_EVENTS out;
    for (const std::string& line : split_lines(s.events_so_far())) {
        SIM_EVENT e;
        e.line = line;
        e.event = json_string(line, "event");
        e.t = json_number(line, "t", 0);
        e.current_cpu_time = json_number(line, "current_cpu_time", -1);
        if (e.event == "start") out.wall0 = json_number(line, "wall", -1);
        out.events.push_back(e);
    }
    return out;
}

size_t count_sent(const TEST_SLOT& s, const char* tag) {
    size_t n = 0;
    for (const SIM_EVENT& e : events_of(s).events) {
        if (e.event == "control_sent" && contains(e.line, tag)) n++;
    }
    return n;
}

void kill_pid(unsigned pid) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!h) return;
    TerminateProcess(h, 0);
    WaitForSingleObject(h, 10000);
    CloseHandle(h);
}

}  // namespace

// A suspension stops every process of the run, whatever started it: the
// running task and its child, an earlier task's orphan and a daemon, with
// and without multi_process; the CPU time that vorrin reports stands still
// until the resume, and everything runs again after it.
TEST(RunnerSuspend, EveryProcessOfTheRunStopsAndTheReportedCpuStandsStill) {
    for (bool multi_process : {false, true}) {
        SCOPED_TRACE(multi_process ? "with multi_process" : "without multi_process");
        TEST_SLOT s(multi_process ? "hold_multi" : "hold_single");
        JOB_TASK task = fx("pid task.pid spawn 1 \"pid child.pid burn forever\" burn forever");
        task.multi_process = multi_process;
        s.write("job.xml", job_xml({fx_daemon("pid daemon.pid burn forever"),
                                    fx("spawn 1 \"pid orphan.pid burn forever\" waitfor orphan.pid exit 0"), task}));
        HANDLE h = s.start({"--on-file", "go_suspend:suspend", "--on-file", "go_resume:resume", "--on-file",
                            "go_quit:quit"});
        ASSERT_TRUE(h);
        const char* names[] = {"daemon", "orphan", "task", "child"};
        bool ready = true;
        for (const char* n : names) ready = ready && wait_for_file(s.path(std::string(n) + ".pid"), 60);
        std::vector<unsigned> pids;
        std::vector<double> stood, later;
        bool sent = false, still = false, flat_seen = false, ran_again = false;
        double held_at = 0, resumed_at = 0;
        if (ready) {
            for (const char* n : names) pids.push_back(read_pid(s, std::string(n) + ".pid"));
            s.write("go_suspend", "");
            sent = wait_until([&] { return count_sent(s, "<suspend/>") == 1; }, 60);
            still = sent && all_stand_still(pids, &stood);
            held_at = wall_now();
            Sleep(4000);  // several passes, each with a report
            later = cpu_of(pids);
            resumed_at = wall_now();
            s.write("go_resume", "");
            ran_again = still && all_grow(pids, later, 0.2);
            s.write("go_quit", "");
        }
        SIM_RESULT r = s.wait(h, 60);
        ASSERT_TRUE(ready) << r.describe();
        ASSERT_TRUE(sent) << r.describe();
        ASSERT_TRUE(still) << "not every process stood still (daemon, orphan, task, child):"
                           << pid_list(pids, stood) << "\n" << r.describe();
        EXPECT_EQ(stood, later) << "a process ran while suspended:" << pid_list(pids, later);
        EXPECT_TRUE(ran_again) << "not every process ran again after the resume:" << pid_list(pids, cpu_of(pids));
        // The reports of the suspended time: from a pass after every
        // process stood still to the resume, one figure.
        double wall0 = -1;
        std::vector<double> reported;
        for (const std::string& line : split_lines(read_whole_file(s.json))) {
            if (json_string(line, "event") == "start") wall0 = json_number(line, "wall", -1);
            double at = wall0 + json_number(line, "t", 0);
            double cpu = json_number(line, "current_cpu_time", -1);
            if (json_string(line, "event") == "status" && cpu >= 0 && at > held_at + 1.5 && at < resumed_at)
                reported.push_back(cpu);
        }
        ASSERT_GE(reported.size(), 2u) << "too few reports while suspended\n" << r.describe();
        flat_seen = std::all_of(reported.begin(), reported.end(), [&](double c) { return c == reported[0]; });
        std::string figures;
        for (double c : reported) figures += " " + std::to_string(c);
        EXPECT_TRUE(flat_seen) << "the reported CPU time grew while suspended:" << figures;
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_TRUE(r.nothing_left()) << "left running: " << r.stray;
    }
}

// A multi_process task that ends while the run is suspended (here the test
// ends it) hands the suspension on: the next task starts suspended, and
// the resume lets the daemon run again, not only the new task.  (The
// daemon used to get two suspensions and one resume, and stayed frozen
// until the quit.)
TEST(RunnerSuspend, DaemonRunsAgainAfterATaskEndedWhileSuspended) {
    TEST_SLOT s("frozen_daemon");
    JOB_TASK first = fx("pid first.pid sleep forever");
    first.multi_process = true;
    s.write("job.xml", job_xml({fx_daemon("pid daemon.pid burn forever"), first, fx("pid second.pid burn forever")}));
    HANDLE h = s.start({"--on-file", "go_suspend:suspend", "--on-file", "go_resume:resume", "--on-file",
                        "go_quit:quit"});
    ASSERT_TRUE(h);
    bool ready = wait_for_file(s.path("daemon.pid"), 60) && wait_for_file(s.path("first.pid"), 60);
    std::vector<unsigned> daemon;
    std::vector<double> stood, later;
    bool still = false, second_began = false, second_held = false, daemon_runs = false, second_runs = false;
    if (ready) {
        daemon.push_back(read_pid(s, "daemon.pid"));
        s.write("go_suspend", "");
        still = wait_until([&] { return count_sent(s, "<suspend/>") == 1; }, 60) && all_stand_still(daemon, &stood);
        kill_pid(read_pid(s, "first.pid"));
        second_began = wait_until([&] { return contains(s.read("stderr.txt"), " vorrin: task 1 of 2 ("); }, 30);
        Sleep(2000);  // a second task that ran would write its id
        second_held = second_began && !s.exists("second.pid");
        later = cpu_of(daemon);
        s.write("go_resume", "");
        daemon_runs = all_grow(daemon, later, 0.3);
        second_runs = wait_for_file(s.path("second.pid"), 30);
        s.write("go_quit", "");
    }
    SIM_RESULT r = s.wait(h, 60);
    ASSERT_TRUE(ready) << r.describe();
    ASSERT_TRUE(still) << "the daemon did not stop:" << pid_list(daemon, stood) << "\n" << r.describe();
    ASSERT_TRUE(second_began) << "the first task's end was not seen\n" << r.describe();
    EXPECT_EQ(stood, later) << "the daemon ran while suspended";
    EXPECT_TRUE(second_held) << "the second task ran while the run was suspended\n" << r.describe();
    EXPECT_TRUE(daemon_runs) << "the daemon stayed frozen after the resume:" << pid_list(daemon, cpu_of(daemon));
    EXPECT_TRUE(second_runs) << "the second task did not run after the resume\n" << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(r.nothing_left()) << "left running: " << r.stray;
}

// A relay of short-lived processes (each starts the next and ends) beside
// a process of 300 threads, whose suspension takes long enough for the
// relay to move on meanwhile: every suspension stops the relay, and every
// resume lets it go on.
TEST(RunnerSuspend, RelayBesideManyThreadsStopsAtEverySuspension) {
    // Wine's server crashes (a segmentation fault: every process of the
    // prefix then hangs) now and then when vorrin's debugger follows this
    // relay through repeated suspensions: seen in one run of five with the
    // debugger, never in twelve without it.  The suspension is what this
    // test is about, so it runs without the debugger (docs/wine.md).
    SCOPED_ENV no_debugger("VORRIN_NO_DEBUGGER", "1");
    TEST_SLOT s("relay");
    s.write("job.xml", job_xml({fx("threads 300 spawn 1 \"relay relay.txt 0.06\" sleep forever")}));
    const int cycles = 5;
    std::vector<std::string> options;
    for (int i = 0; i < cycles; i++) {
        options.push_back("--on-file");
        options.push_back("go_suspend" + std::to_string(i) + ":suspend");
        options.push_back("--on-file");
        options.push_back("go_resume" + std::to_string(i) + ":resume");
    }
    options.push_back("--on-file");
    options.push_back("go_quit:quit");
    HANDLE h = s.start(options);
    ASSERT_TRUE(h);
    auto relayed = [&] { return count_lines(s.read("relay.txt")); };
    bool ready = wait_until([&] { return relayed() >= 5; }, 60);
    std::vector<std::string> failures;
    for (int i = 0; ready && i < cycles && failures.size() < 3; i++) {
        s.write("go_suspend" + std::to_string(i), "");
        if (!wait_until([&] { return count_sent(s, "<suspend/>") == (size_t)i + 1; }, 60)) {
            failures.push_back("suspend " + std::to_string(i) + " never sent");
            break;
        }
        Sleep(600);  // time for the suspension to be made, far beyond its figure
        size_t held = relayed();
        Sleep(1500);  // some twelve members of the relay, were it running
        size_t after = relayed();
        if (after != held)
            failures.push_back("suspension " + std::to_string(i) + ": the relay went on from " +
                               std::to_string(held) + " to " + std::to_string(after) + " members");
        s.write("go_resume" + std::to_string(i), "");
        if (!wait_until([&] { return relayed() > after; }, 30))
            failures.push_back("resume " + std::to_string(i) + ": the relay did not go on");
    }
    s.write("go_quit", "");
    SIM_RESULT r = s.wait(h, 60);
    ASSERT_TRUE(ready) << "the relay never ran\n" << r.describe();
    for (const std::string& f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(r.nothing_left()) << "left running: " << r.stray;
}

// A child that a task starts with vorrin named as its parent lands in
// vorrin's own jobs, not the task's: vorrin keeps itself in a job whose
// other processes are the run's, so such a child is counted, suspended
// and ended with the run all the same.
TEST(RunnerContainment, ChildStartedWithVorrinAsItsParentStaysInTheRun) {
    TEST_SLOT s("adopted");
    s.write("job.xml", job_xml({fx("adopt parent \"pid adopted.pid burn forever\" sleep forever")}));
    HANDLE h = s.start({"--on-file", "go_suspend:suspend", "--on-file", "go_quit:quit"});
    ASSERT_TRUE(h);
    bool ready = wait_for_file(s.path("adopted.pid"), 60);
    std::vector<unsigned> adopted;
    std::vector<double> stood, later;
    bool counted = false, still = false;
    if (ready) {
        adopted.push_back(read_pid(s, "adopted.pid"));
        // The task sleeps: what the reports count beyond a second is the
        // adopted child's.
        counted = wait_until(
            [&] {
                for (const SIM_EVENT& e : events_of(s).events) {
                    if (e.event == "status" && e.current_cpu_time > 1.0) return true;
                }
                return false;
            },
            60);
        s.write("go_suspend", "");
        still = wait_until([&] { return count_sent(s, "<suspend/>") == 1; }, 60) && all_stand_still(adopted, &stood);
        Sleep(1500);
        later = cpu_of(adopted);
        s.write("go_quit", "");
    }
    SIM_RESULT r = s.wait(h, 60);
    ASSERT_TRUE(ready) << "no adopted child\n" << r.describe();
    EXPECT_TRUE(counted) << "the adopted child's CPU time was not reported\n" << r.describe();
    EXPECT_TRUE(still) << "the adopted child ran on while suspended:" << pid_list(adopted, stood);
    EXPECT_EQ(stood, later);
    EXPECT_EQ(r.code, 0) << r.describe();
    EXPECT_TRUE(r.nothing_left()) << "left running: " << r.stray;
    EXPECT_TRUE(wait_until([&] { return !process_is_running(adopted[0]); }, 10))
        << "the adopted child " << adopted[0] << " survived the quit";
}

// Suspend, resume and quit take effect well within a pass, whatever the
// pass's phase: the task stamps the clock every 10 ms, and its stamps show
// when it stopped and ran again.  The bound is wide (the goal, 0.15 s, is
// bench/latency.sh's); a request applied at the next pass would miss it
// again and again, as it did once (0.05 to 1.05 s).
TEST(RunnerRequests, TakeEffectWellWithinAPass) {
    TEST_SLOT s("latency");
    s.write("job.xml", job_xml({fx("stamps trace.txt 0.01")}));
    SIM_RESULT r = s.run({"--at", "2.0:suspend", "--at", "3.3:resume", "--at", "4.55:suspend", "--at", "5.9:resume",
                          "--at", "7.2:suspend", "--at", "8.45:resume", "--at", "9.8:quit"});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 0) << r.describe();
    double wall0 = -1;
    for (const SIM_EVENT& e : r.events) {
        if (e.event == "start") wall0 = json_number(e.line, "wall", -1);
    }
    ASSERT_GT(wall0, 0) << "no wall clock in the start event";
    std::vector<double> stamps;
    for (const std::string& l : split_lines(s.read("trace.txt"))) {
        if (!l.empty()) stamps.push_back(strtod(l.c_str(), NULL));
    }
    std::sort(stamps.begin(), stamps.end());
    ASSERT_FALSE(stamps.empty()) << r.describe();
    std::vector<std::pair<std::string, double>> sent;
    for (const SIM_EVENT& e : r.events) {
        if (e.event == "control_sent") sent.push_back({json_string(e.line, "text"), wall0 + e.t});
    }
    ASSERT_EQ(sent.size(), 7u) << r.describe();
    const double BOUND = 0.5;
    std::string seen;
    for (size_t i = 0; i < sent.size(); i++) {
        const std::string& what = sent[i].first;
        double at = sent[i].second;
        double next = i + 1 < sent.size() ? sent[i + 1].second : 1e300;
        double took = -1;
        if (contains(what, "suspend") || contains(what, "quit")) {
            // The last stamp before the next request: the task's last moment.
            double last = -1;
            for (double st : stamps) {
                if (st < next) last = st;
            }
            took = last - at;
            if (next < 1e300 && next - last < 0.05) took = next - at;  // it never stopped
        } else {
            for (double st : stamps) {
                if (st >= at - 0.02) {
                    took = st - at;
                    break;
                }
            }
        }
        char one[96];
        snprintf(one, sizeof one, " %s %.3f s;", what.c_str(), took);
        seen += one;
        EXPECT_TRUE(took >= -0.02 && took < BOUND) << what << " took effect " << took << " s after it was sent";
    }
    RecordProperty("latencies", seen);
    EXPECT_FALSE(HasFailure()) << "all:" << seen;
}

namespace {

// An input archive of n small members, all in its root, made from files in
// folders of a hundred (creating many files in one folder is slow under
// Wine; the unpacking of such an archive is, which the cases want).
void make_many_member_archive(const TEST_SLOT& s, const std::string& archive, int n) {
    std::vector<std::string> files;
    for (int i = 0; i < n; i++) {
        char folder[64], name[64];
        snprintf(folder, sizeof folder, "%s\\src%02d", s.dir.c_str(), i / 100);
        snprintf(name, sizeof name, "m%04d.txt", i);
        if (i % 100 == 0) CreateDirectoryA(folder, NULL);
        std::string path = std::string(folder) + "\\" + name;
        write_whole_file(path, "member " + std::to_string(i) + "\n");
        files.push_back(path);
    }
    ZIP_OPTIONS options = {};
    ASSERT_EQ(zip_create(s.path(archive), files, options), 0);
}

// How many members of that archive are in the slot.
size_t count_members(const TEST_SLOT& s) {
    size_t n = 0;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(wide_name(s.path("m*.txt")).c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return 0;
    do {
        n++;
    } while (FindNextFileW(h, &data));
    FindClose(h);
    return n;
}

}  // namespace

// A quit while the input archive is unpacked (before the runtime has
// started) stops the unpacking between two members and ends the run as a
// quit ends it later: status 0, no task started, the line of the request;
// the restart unpacks again and runs the job.  A suspend that comes then is
// kept: the task starts suspended and runs only after the resume.
TEST(RunnerRequests, QuitDuringTheUnpackingStopsItAndSuspendIsKept) {
    const int members = 3000;
    {
        TEST_SLOT s("unpack_quit");
        make_many_member_archive(s, "in.zip", members);
        s.write("job.xml", job_xml({fx("touch task_ran")}));
        std::string x = s.read("job.xml");
        x.insert(x.find("</job_desc>"), "  <unzip_input>\n    <zipfilename>in.zip</zipfilename>\n  </unzip_input>\n");
        s.write("job.xml", x);
        // Members go largest first, in archive order among equals: m1000 to
        // m2999 (one digit more in their text) before m0000 to m0999.
        SIM_RESULT r = s.run({"--on-file", "m1100.txt:quit"});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_FALSE(r.finish_called);
        EXPECT_FALSE(s.exists("task_ran")) << "the task ran after the quit";
        size_t unpacked = count_members(s);
        EXPECT_EQ(unpacked, 0u) << "the stopped archive left part of itself (or the unpacking went on to its end)";
        EXPECT_TRUE(s.exists("in.zip")) << "the archive was deleted: a restart would not unpack it";
        EXPECT_FALSE(s.exists("vorrin_checkpoint.txt")) << "a checkpoint would make the restart skip the unpacking";
        EXPECT_TRUE(contains(r.stderr_txt, " vorrin: unpacking of in.zip stopped between two members: the client "
                                           "asked to quit; what it unpacked is taken back, and the next start "
                                           "unpacks the input archives again\n"))
            << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, " vorrin: quit requested by the client during the unpacking of the input "
                                           "archives: ended no task and 0 daemons, 0 processes in all; exiting with "
                                           "0, the next start unpacks the input archives again\n"))
            << r.describe();
        double seen = -1, exited = -1;
        for (const SIM_EVENT& e : r.events) {
            if (e.event == "control_sent") seen = e.t;
            if (e.event == "exit") exited = e.t;
        }
        EXPECT_LT(exited - seen, 5.0) << "the quit waited for the unpacking\n" << r.describe();

        SIM_RESULT again = s.run({});
        ASSERT_TRUE(again.has_exit) << again.describe();
        EXPECT_EQ(again.code, 0) << again.describe();
        EXPECT_TRUE(again.finish_called) << again.describe();
        EXPECT_TRUE(s.exists("task_ran"));
        EXPECT_EQ(count_members(s), (size_t)members) << "the restart did not unpack the archive again";
    }
    {
        TEST_SLOT s("unpack_suspend");
        make_many_member_archive(s, "in.zip", members);
        s.write("job.xml", job_xml({fx("touch task_ran")}));
        std::string x = s.read("job.xml");
        x.insert(x.find("</job_desc>"), "  <unzip_input>\n    <zipfilename>in.zip</zipfilename>\n  </unzip_input>\n");
        s.write("job.xml", x);
        HANDLE h = s.start({"--on-file", "m1100.txt:suspend", "--on-file", "go_resume:resume"});
        ASSERT_TRUE(h);
        bool started = wait_until([&] { return contains(s.read("stderr.txt"), " vorrin: running "); }, 120);
        Sleep(2000);  // a task that ran would have made its file
        bool held = started && !s.exists("task_ran");
        s.write("go_resume", "");
        bool ran = wait_for_file(s.path("task_ran"), 30);
        SIM_RESULT r = s.wait(h, 60);
        ASSERT_TRUE(started) << "the task never started\n" << r.describe();
        EXPECT_TRUE(held) << "the task ran while the run was suspended\n" << r.describe();
        EXPECT_TRUE(ran) << "the task did not run after the resume\n" << r.describe();
        EXPECT_EQ(r.code, 0) << r.describe();
        EXPECT_TRUE(r.finish_called) << r.describe();
    }
}
