// Process-tree control with real process trees of vorrin_fixture under
// Wine: this test program is the runner R, the fixture its task T with
// children and grandchildren.  Process ids are the system's, so expectations
// are built from the ids the processes report.  CPU time is read from the
// system process list: Wine's GetProcessTimes of another process returns the
// caller's own times, the process list has the right ones (10 ms steps).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/processes.h"
#include "tests/fixtures/fixture_launch.h"

namespace {

const double START_TIMEOUT = 30;

// Scratch directory and the processes started in it; the job is declared
// last so that its processes are gone before the directory is removed.
struct TREE_TEST {
    std::string dir = make_temp_dir("proc");
    FIXTURE_JOB job;
    ~TREE_TEST() {
        job.kill_all();
        remove_tree(dir);
    }
    std::string path(const std::string& name) const { return dir + "\\" + name; }
    // Every process of a test runs in dir (children inherit it), so file
    // names on command lines are relative and need no quoting.
    static std::string pid_action(const std::string& name) { return "pid " + name; }
};

std::string list_text(const std::vector<unsigned int>& pids) {
    std::ostringstream s;
    for (unsigned int p : pids) s << p << " ";
    return s.str();
}

// Pre-order of a known tree: each child (ascending id) followed by its own.
void expected_preorder(const std::map<unsigned int, std::vector<unsigned int>>& children, unsigned int pid,
                       std::vector<unsigned int>& out) {
    auto it = children.find(pid);
    if (it == children.end()) return;
    std::vector<unsigned int> kids = it->second;
    std::sort(kids.begin(), kids.end());
    for (unsigned int k : kids) {
        out.push_back(k);
        expected_preorder(children, k, out);
    }
}

double table_cpu(const PROCESS_TABLE& table, unsigned int pid) {
    auto it = table.find(pid);
    return it == table.end() ? -1 : it->second.user_seconds + it->second.kernel_seconds;
}

double cpu_now(unsigned int pid) {
    PROCESS_TABLE table;
    build_process_table(table);
    return table_cpu(table, pid);
}

HANDLE open_for_wait(DWORD pid) {
    return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
}

bool all_exempt(unsigned long) { return true; }

// CPU figures grow in 10 ms steps and only while the process gets the
// processor, which a machine busy with other tests hands out late.  So a
// process that must run is waited for until it has used `by` more seconds,
// with a deadline far beyond any load; one that must be stopped is waited
// for until its figure stands still, and then watched for a while.
const double CPU_DEADLINE = 60;

template <class CPU>
bool cpu_grows(CPU cpu, double by) {
    double start = cpu();
    return wait_until([&] { return cpu() >= start + by; }, CPU_DEADLINE);
}

// True once two readings half a second apart are equal; the value is left in
// *still.
template <class CPU>
bool cpu_stands_still(CPU cpu, double* still) {
    return wait_until(
        [&] {
            double before = cpu();
            Sleep(500);
            *still = cpu();
            return *still == before;
        },
        CPU_DEADLINE, 0);
}

}  // namespace

TEST(ProcessesTree, DescendantsInPreOrderThenTerminatedWithCodeZero) {
    TREE_TEST t;
    // R -> T -> {A -> C, B}
    std::string c = t.pid_action("c.pid") + " sleep forever";
    std::string a = t.pid_action("a.pid") + " spawn 1 \"" + c + "\" sleep forever";
    std::string b = t.pid_action("b.pid") + " sleep forever";
    // A is started before B; the expectation follows the ids actually given.
    std::string args = t.pid_action("t.pid") + " spawn 1 '" + a + "' spawn 1 '" + b + "' sleep forever";
    ASSERT_NE(nullptr, t.job.start(args, t.dir)) << args;
    DWORD T = wait_for_pid_file(t.path("t.pid"), START_TIMEOUT);
    DWORD A = wait_for_pid_file(t.path("a.pid"), START_TIMEOUT);
    DWORD B = wait_for_pid_file(t.path("b.pid"), START_TIMEOUT);
    DWORD C = wait_for_pid_file(t.path("c.pid"), START_TIMEOUT);
    ASSERT_TRUE(T && A && B && C) << "T " << T << " A " << A << " B " << B << " C " << C << " from " << args;

    std::map<unsigned int, std::vector<unsigned int>> children = {
        {GetCurrentProcessId(), {T}}, {T, {A, B}}, {A, {C}}, {B, {}}, {C, {}}};
    std::vector<unsigned int> expected;
    expected_preorder(children, GetCurrentProcessId(), expected);

    PROCESS_TABLE table;
    EXPECT_EQ(0, build_process_table(table));
    ASSERT_TRUE(table.count(T) && table.count(A) && table.count(B) && table.count(C));
    EXPECT_EQ(T, table[A].parent_pid);
    EXPECT_EQ(A, table[C].parent_pid);
    EXPECT_TRUE(std::is_sorted(table[T].child_pids.begin(), table[T].child_pids.end()));
    EXPECT_FALSE(table[T].visited);

    std::vector<unsigned int> got;
    collect_descendants(table, GetCurrentProcessId(), got);
    EXPECT_EQ(list_text(expected), list_text(got)) << "T " << T << " A " << A << " B " << B << " C " << C;
    std::vector<unsigned int> again;
    collect_descendants(table, T, again);
    EXPECT_TRUE(again.empty()) << "a visited entry is not walked again: " << list_text(again);

    HANDLE handles[4] = {open_for_wait(T), open_for_wait(A), open_for_wait(C), open_for_wait(B)};
    for (HANDLE h : handles) ASSERT_NE(nullptr, h);
    terminate_descendants();
    const char* names[4] = {"T", "A", "C", "B"};
    for (int i = 0; i < 4; i++) {
        DWORD code = 12345;
        EXPECT_TRUE(wait_for_exit(handles[i], 10, &code)) << names[i] << " still runs";
        EXPECT_EQ(0u, code) << names[i] << " was not ended by terminate_descendants";
        CloseHandle(handles[i]);
    }
}

TEST(ProcessesTree, ChildThatOutlivesItsParentIsOutOfReach) {
    TREE_TEST t;
    // D outlives T; it answers the file "ping" with "pong" once everything
    // below has been done to the tree, which it can only while it neither
    // was terminated nor is suspended.
    std::string args = "spawn 1 \"" + t.pid_action("d.pid") + " waitfor ping touch pong sleep forever\" " +
                       t.pid_action("t.pid") + " waitfor go exit 0";
    DWORD T = 0;
    HANDLE task = t.job.start(args, t.dir, &T);
    ASSERT_NE(nullptr, task);
    DWORD D = wait_for_pid_file(t.path("d.pid"), START_TIMEOUT);
    ASSERT_NE(0u, D);
    ASSERT_TRUE(write_whole_file(t.path("go"), ""));
    ASSERT_TRUE(wait_for_exit(task, 20)) << "the task did not exit";
    // A live child of this process, which the calls below must reach: its
    // end shows that they have taken effect.
    DWORD X = 0;
    HANDLE child = t.job.start(t.pid_action("x.pid") + " sleep forever", t.dir, &X);
    ASSERT_NE(nullptr, child);
    ASSERT_EQ(X, wait_for_pid_file(t.path("x.pid"), START_TIMEOUT));

    EXPECT_EQ(0.0, tree_cpu_seconds(T)) << "an id that is not running";
    EXPECT_EQ(0.0, tree_cpu_seconds(0xFFFFFFF0u));
    PROCESS_TABLE table;
    build_process_table(table);
    std::vector<unsigned int> got;
    collect_descendants(table, GetCurrentProcessId(), got);
    EXPECT_EQ(got.end(), std::find(got.begin(), got.end(), D)) << list_text(got);
    EXPECT_NE(got.end(), std::find(got.begin(), got.end(), X)) << list_text(got);
    terminate_descendants();
    suspend_descendants();  // must not reach D either
    EXPECT_TRUE(wait_for_exit(child, 20)) << "the live child was not terminated";
    ASSERT_TRUE(write_whole_file(t.path("ping"), ""));
    EXPECT_TRUE(wait_for_file(t.path("pong"), START_TIMEOUT))
        << "a process whose parent exited was terminated or suspended";
    EXPECT_TRUE(process_is_running(D)) << "a process whose parent exited was terminated";
}

TEST(ProcessesCpu, TreeSumsLiveBurningProcesses) {
    TREE_TEST t;
    std::string args =
        t.pid_action("t.pid") + " spawn 1 \"" + t.pid_action("a.pid") + " burn 30\" burn 30";
    ASSERT_NE(nullptr, t.job.start(args, t.dir));
    DWORD T = wait_for_pid_file(t.path("t.pid"), START_TIMEOUT);
    DWORD A = wait_for_pid_file(t.path("a.pid"), START_TIMEOUT);
    ASSERT_TRUE(T && A);
    ASSERT_TRUE(cpu_grows([&] { return cpu_now(A); }, 0.05)) << "the child never ran";
    PROCESS_TABLE first;
    build_process_table(first);
    double t1 = table_cpu(first, T), a1 = table_cpu(first, A);
    double tree = tree_cpu_seconds(T);
    PROCESS_TABLE second;
    build_process_table(second);
    double t2 = table_cpu(second, T), a2 = table_cpu(second, A);
    ASSERT_GT(a1, 0.0) << "the child never ran";
    // CPU times only grow, so the sum taken between two snapshots lies
    // between their sums; leaving out A would fall below the first.
    EXPECT_LE(t1 + a1, tree + 1e-9) << "T " << t1 << " A " << a1 << " tree " << tree;
    EXPECT_LE(tree, t2 + a2 + 1e-9) << "T " << t2 << " A " << a2 << " tree " << tree;

    double own = -1;
    EXPECT_EQ(0, process_cpu_seconds(GetCurrentProcess(), own));
    EXPECT_GE(own, 0.0);
    double untouched = 7.5;
    EXPECT_EQ(-1, process_cpu_seconds(NULL, untouched));
    EXPECT_EQ(7.5, untouched);
}

TEST(ProcessesSuspend, TwiceSuspendedOnceResumedStaysSuspended) {
    TREE_TEST t;
    std::string args =
        t.pid_action("t.pid") + " spawn 1 \"" + t.pid_action("a.pid") + " burn 120\" burn 120";
    ASSERT_NE(nullptr, t.job.start(args, t.dir));
    DWORD T = wait_for_pid_file(t.path("t.pid"), START_TIMEOUT);
    DWORD A = wait_for_pid_file(t.path("a.pid"), START_TIMEOUT);
    ASSERT_TRUE(T && A);
    auto tree = [&] { return tree_cpu_seconds(T); };

    // An empty list touches nothing: the tree keeps burning.
    EXPECT_EQ(0, suspend_threads_of(std::vector<unsigned int>(), 0, false));
    EXPECT_TRUE(cpu_grows(tree, 0.1)) << "not burning before the suspension";

    suspend_descendants();
    suspend_descendants();
    resume_descendants();
    double still = -1;
    ASSERT_TRUE(cpu_stands_still(tree, &still)) << "suspended twice, resumed once, yet it kept burning";
    Sleep(1500);  // a window in which a running tree would burn
    EXPECT_EQ(still, tree()) << "suspended twice, resumed once, yet it used CPU";

    resume_descendants();
    EXPECT_TRUE(cpu_grows(tree, 0.1)) << "did not run again after the second resume";
}

TEST(ProcessesSuspend, ExemptThreadsAreLeftRunning) {
    TREE_TEST t;
    DWORD A = 0;
    ASSERT_NE(nullptr, t.job.start(t.pid_action("a.pid") + " burn 120", t.dir, &A));
    ASSERT_EQ(A, wait_for_pid_file(t.path("a.pid"), START_TIMEOUT));
    std::vector<unsigned int> pids(1, A);
    auto cpu = [&] { return cpu_now(A); };

    set_thread_exempt_check(all_exempt);
    EXPECT_EQ(0, suspend_threads_of(pids, 0, true));
    EXPECT_TRUE(cpu_grows(cpu, 0.3)) << "an exempt thread was suspended";
    set_thread_exempt_check(nullptr);

    // Without the exemption (and with the predicate gone) the same call stops it.
    EXPECT_EQ(0, suspend_threads_of(pids, 0, true));
    double still = -1;
    EXPECT_TRUE(cpu_stands_still(cpu, &still)) << "not suspended";
    EXPECT_EQ(0, resume_threads_of(pids, 0, false));
    EXPECT_TRUE(cpu_grows(cpu, 0.1)) << "not resumed";
}

TEST(ProcessesTable, QuorlInImageNameInAnyCaseIsMarked) {
    TREE_TEST t;
    std::string copy = t.path("MyQuorlTool.exe");
    ASSERT_TRUE(CopyFileA(fixture_path().c_str(), copy.c_str(), FALSE)) << GetLastError();
    DWORD Q = 0, F = 0;
    ASSERT_NE(nullptr, t.job.start(t.pid_action("q.pid") + " sleep 60", t.dir, &Q, copy));
    ASSERT_NE(nullptr, t.job.start(t.pid_action("f.pid") + " sleep 60", t.dir, &F));
    ASSERT_EQ(Q, wait_for_pid_file(t.path("q.pid"), START_TIMEOUT));
    ASSERT_EQ(F, wait_for_pid_file(t.path("f.pid"), START_TIMEOUT));

    PROCESS_TABLE table;
    build_process_table(table);
    ASSERT_TRUE(table.count(Q) && table.count(F) && table.count(GetCurrentProcessId()));
    EXPECT_STREQ("MyQuorlTool.exe", table[Q].image_name);
    EXPECT_TRUE(table[Q].is_quorl_process);
    EXPECT_STREQ("vorrin_fixture.exe", table[F].image_name);
    EXPECT_FALSE(table[F].is_quorl_process);
    EXPECT_TRUE(table[GetCurrentProcessId()].is_quorl_process) << "the calling process is always marked";
    EXPECT_EQ(GetCurrentProcessId(), table[Q].parent_pid);
}

TEST(ProcessesTable, ReusedParentIdDoesNotMakeAStrangerAChild) {
    // pid 20 was the parent of 30 and ended; a later process got id 20.
    auto entry = [](unsigned pid, unsigned parent, long long born) {
        PROCESS_ENTRY e;
        e.pid = pid;
        e.parent_pid = parent;
        e.create_time = born;
        return e;
    };
    PROCESS_TABLE t;
    t[10] = entry(10, 0, 100);
    t[20] = entry(20, 10, 500);   // the reuser, created after 30
    t[30] = entry(30, 20, 300);   // child of the ended first holder of id 20
    t[40] = entry(40, 20, 600);   // a real child of the reuser
    t[50] = entry(50, 20, 0);     // creation time unknown: the parent id stands
    t[60] = entry(60, 20, 500);   // created in the same tick as its parent
    link_process_children(t);
    EXPECT_EQ((std::vector<unsigned>{20}), t[10].child_pids);
    EXPECT_EQ((std::vector<unsigned>{40, 50, 60}), t[20].child_pids);
    std::vector<unsigned> d;
    collect_descendants(t, 20, d);
    EXPECT_EQ((std::vector<unsigned>{40, 50, 60}), d);
}

TEST(ProcessesTable, CreationTimesComeFromTheSystem) {
    PROCESS_TABLE t;
    build_process_table(t);
    auto self = t.find(GetCurrentProcessId());
    ASSERT_NE(t.end(), self);
    FILETIME created, exited, kernel, user;
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
    ULARGE_INTEGER c;
    c.LowPart = created.dwLowDateTime;
    c.HighPart = created.dwHighDateTime;
    EXPECT_NE(0, self->second.create_time);
    // The same clock: within a second of what the process itself reads.
    EXPECT_LT(std::llabs(self->second.create_time - (long long)c.QuadPart), 10000000LL);
}

TEST(ProcessesCpuAccount, EndedProcessesKeepTheirLargestFigure) {
    auto entry = [](unsigned pid, long long born, double seconds) {
        PROCESS_ENTRY e;
        e.pid = pid;
        e.create_time = born;
        e.user_seconds = seconds;
        return e;
    };
    CPU_ACCOUNT account;
    PROCESS_TABLE t;
    t[10] = entry(10, 100, 1.0);
    t[20] = entry(20, 200, 2.0);
    cpu_account_sample(account, t, {10, 20});
    EXPECT_DOUBLE_EQ(3.0, cpu_account_total(account));
    // 20 has ended: it is no longer listed, its 2.5 s stay.
    t[20] = entry(20, 200, 2.5);
    cpu_account_sample(account, t, {10, 20});
    t.erase(20);
    t[10] = entry(10, 100, 4.0);
    cpu_account_sample(account, t, {10});
    EXPECT_DOUBLE_EQ(6.5, cpu_account_total(account));
    EXPECT_EQ(1u, account.live.size()) << "only live processes are held";
    // A later process that got id 20 is another process.
    t[20] = entry(20, 900, 0.5);
    cpu_account_sample(account, t, {10, 20});
    EXPECT_DOUBLE_EQ(7.0, cpu_account_total(account));
    // A figure that went down (a list that lags) never lowers the account.
    t[10] = entry(10, 100, 3.0);
    cpu_account_sample(account, t, {10, 20});
    EXPECT_DOUBLE_EQ(7.0, cpu_account_total(account));
    // A listed id missing from the process table has just ended: it counts
    // as ended with its last figure.
    cpu_account_sample(account, PROCESS_TABLE(), {10, 20});
    EXPECT_DOUBLE_EQ(7.0, cpu_account_total(account));
    EXPECT_TRUE(account.live.empty());
    // A final figure read from the process itself raises an ended one once,
    // and one never sampled counts as a whole.
    cpu_account_note(account, 20, 200, 3.0);
    EXPECT_DOUBLE_EQ(7.5, cpu_account_total(account));
    cpu_account_note(account, 20, 200, 2.0);
    EXPECT_DOUBLE_EQ(7.5, cpu_account_total(account));
    cpu_account_note(account, 30, 300, 1.25);
    EXPECT_DOUBLE_EQ(8.75, cpu_account_total(account));
}

TEST(ProcessGroup, NestedGroupEndsItsOrphansAndNothingElse) {
    TREE_TEST t;
    PROCESS_GROUP outer, inner;
    ASSERT_EQ(0, group_create(outer, true));
    ASSERT_EQ(0, group_create(inner, false));
    // Two fixtures in the outer job, one of them nested in the inner job as
    // well; its child outlives it there.
    DWORD keep = 0, parent = 0;
    HANDLE keeper = t.job.start(t.pid_action("keep.pid") + " sleep forever", t.dir, &keep);
    HANDLE p = t.job.start("spawn 1 \"" + t.pid_action("orphan.pid") + " sleep forever\" waitfor orphan.pid exit 0",
                           t.dir, &parent);
    ASSERT_TRUE(keeper && p);
    // The test's own job holds them already: the outer job nests in it.
    ASSERT_EQ(0, group_assign(outer, keeper));
    ASSERT_EQ(0, group_assign(outer, p));
    ASSERT_EQ(0, group_assign(inner, p));
    DWORD orphan = wait_for_pid_file(t.path("orphan.pid"), START_TIMEOUT);
    ASSERT_NE(0u, orphan);
    ASSERT_TRUE(wait_for_exit(p, 20));
    std::vector<unsigned int> ids;
    ASSERT_EQ(0, group_process_ids(inner, ids));
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), orphan)) << "the orphan is still in the job: " << list_text(ids);
    EXPECT_EQ(1, group_active_processes(inner));

    EXPECT_TRUE(group_terminate(inner, 0, 10));
    EXPECT_FALSE(process_is_running(orphan));
    EXPECT_TRUE(process_is_running(keep)) << "ending the nested job ended a process outside it";
    group_close(inner);
    // Closing the last handle of a kill-on-close job ends the rest.
    group_close(outer);
    EXPECT_TRUE(wait_for_exit(keeper, 10)) << "kill-on-close left a process running";
}

namespace {

// The processes a hold of the tests covers: each root and its descendants
// by parent id, from the look's own snapshot.
struct HOLD_ROOTS {
    std::vector<unsigned int> roots;
};

void roots_and_descendants(void* context, PROCESS_TABLE& table, std::vector<unsigned int>& pids) {
    for (unsigned int root : ((HOLD_ROOTS*)context)->roots) {
        pids.push_back(root);
        collect_descendants(table, root, pids);
    }
}

}  // namespace

// A hold suspends each thread once however often it looks, takes what
// joins the set later, and its release resumes exactly what it held: one
// release after two holds lets everything run, and a thread that someone
// else suspended stays suspended.
TEST(ProcessesHold, EachThreadIsHeldOnceAndReleasedOnce) {
    TREE_TEST t;
    DWORD T = 0;
    ASSERT_NE(nullptr, t.job.start(t.pid_action("t.pid") + " threads 50 spawn 1 \"" + t.pid_action("a.pid") +
                                       " burn 120\" burn 120",
                                   t.dir, &T));
    DWORD A = wait_for_pid_file(t.path("a.pid"), START_TIMEOUT);
    ASSERT_TRUE(wait_for_pid_file(t.path("t.pid"), START_TIMEOUT) == T && A);
    auto t_cpu = [&] { return cpu_now(T); };
    auto a_cpu = [&] { return cpu_now(A); };
    HOLD_ROOTS roots;
    roots.roots.push_back(T);

    THREAD_HOLD hold;
    int first = hold_threads(hold, roots_and_descendants, &roots);
    EXPECT_GE(first, 52) << "T's main thread, its 50 threads and A's";
    double still = -1;
    EXPECT_TRUE(cpu_stands_still(t_cpu, &still)) << "T ran on while held";
    EXPECT_TRUE(cpu_stands_still(a_cpu, &still)) << "A ran on while held";
    EXPECT_EQ(0, hold_threads(hold, roots_and_descendants, &roots)) << "a second look held threads again";

    // A process that joins the set while it is held is held at the next look.
    DWORD B = 0;
    ASSERT_NE(nullptr, t.job.start(t.pid_action("b.pid") + " burn 120", t.dir, &B));
    ASSERT_EQ(B, wait_for_pid_file(t.path("b.pid"), START_TIMEOUT));
    roots.roots.push_back(B);
    EXPECT_GE(hold_threads(hold, roots_and_descendants, &roots), 1);
    EXPECT_TRUE(cpu_stands_still([&] { return cpu_now(B); }, &still)) << "B ran on while held";

    int held = (int)hold.threads.size();
    EXPECT_EQ(held, release_threads(hold));
    EXPECT_TRUE(hold.threads.empty());
    EXPECT_TRUE(cpu_grows(t_cpu, 0.1)) << "T stayed stopped: a thread was held twice";
    EXPECT_TRUE(cpu_grows(a_cpu, 0.1)) << "A stayed stopped";
    EXPECT_TRUE(cpu_grows([&] { return cpu_now(B); }, 0.1)) << "B stayed stopped";

    // A's suspension from elsewhere outlives a hold and its release.
    suspend_threads_of(std::vector<unsigned int>(1, A), 0, false);
    EXPECT_TRUE(cpu_stands_still(a_cpu, &still));
    hold_threads(hold, roots_and_descendants, &roots);
    release_threads(hold);
    EXPECT_TRUE(cpu_grows(t_cpu, 0.5)) << "T did not run after the release";
    EXPECT_EQ(still, a_cpu()) << "the release resumed a thread that it had not suspended";
    resume_threads_of(std::vector<unsigned int>(1, A), 0, false);
    EXPECT_TRUE(cpu_grows(a_cpu, 0.1));
}

// A job's list is read whole, however many processes it holds (the reader
// starts with room for 32 and grows).
TEST(ProcessGroup, ProcessListIsReadWhole) {
    TREE_TEST t;
    PROCESS_GROUP group;
    ASSERT_EQ(0, group_create(group, true));
    std::vector<unsigned int> started;
    for (int i = 0; i < 40; i++) {
        DWORD pid = 0;
        HANDLE h = t.job.start("sleep forever", t.dir, &pid);
        ASSERT_TRUE(h) << "process " << i;
        ASSERT_EQ(0, group_assign(group, h));
        started.push_back(pid);
    }
    std::vector<unsigned int> ids;
    ASSERT_EQ(0, group_process_ids(group, ids));
    for (unsigned int pid : started)
        EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), pid)) << pid << " missing from " << list_text(ids);
    unsigned long total = 0, active = 0;
    double seconds = -1;
    ASSERT_EQ(0, group_accounting(group, &total, &active, &seconds));
    EXPECT_EQ(40u, total);
    EXPECT_EQ(40u, active);
    EXPECT_GE(seconds, 0.0);
    group_close(group);
}

// The run's job holds its processes in the idle priority class.  Windows
// reports a job's limits back; Wine 8 takes every limit and reports none
// (a kill-on-close job reads back without it), so there only the setting
// itself is checked.
TEST(ProcessGroup, PriorityClassLimitIsSet) {
    PROCESS_GROUP limited, control;
    ASSERT_EQ(0, group_create(limited, false, IDLE_PRIORITY_CLASS));
    ASSERT_EQ(0, group_create(control, true));
    JOBOBJECT_BASIC_LIMIT_INFORMATION info, control_info;
    memset(&info, 0, sizeof info);
    memset(&control_info, 0, sizeof control_info);
    ASSERT_TRUE(QueryInformationJobObject((HANDLE)limited.handle, JobObjectBasicLimitInformation, &info, sizeof info,
                                          NULL));
    ASSERT_TRUE(QueryInformationJobObject((HANDLE)control.handle, JobObjectBasicLimitInformation, &control_info,
                                          sizeof control_info, NULL));
    if (control_info.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) {
        EXPECT_TRUE(info.LimitFlags & JOB_OBJECT_LIMIT_PRIORITY_CLASS) << std::hex << info.LimitFlags;
        EXPECT_EQ((DWORD)IDLE_PRIORITY_CLASS, info.PriorityClass);
    } else {
        RecordProperty("limits", "this system reports no job limits (Wine 8); only their setting was checked");
    }
    group_close(limited);
    group_close(control);
}
