// Process-tree control and accounting (Windows tree only): a snapshot of
// every process on the machine keyed by id, the descendants of a process,
// CPU time of a process tree, suspension and termination.  Every operation
// takes a fresh snapshot and discards it; nothing is cached between calls.
#pragma once
#include <map>
#include <vector>

struct PROCESS_ENTRY {
    unsigned int pid = 0;            // process id
    unsigned int parent_pid = 0;     // creator's id as the system reports it (may be reused)
    double pagefile_bytes = 0;       // page-file usage
    double working_set_bytes = 0;    // working set
    unsigned int page_faults = 0;    // page-fault count
    double user_seconds = 0;         // user-mode CPU time
    double kernel_seconds = 0;       // kernel-mode CPU time
    bool is_quorl_process = false;   // the caller itself, or "quorl" in the image name (any case)
    bool low_priority = false;       // base priority 4 or lower
    char image_name[256] = {0};      // executable name, ANSI, terminated
    long long create_time = 0;       // creation time, 100-ns units since 1601; 0 when unknown
    bool visited = false;            // mark used by the tree walks
    std::vector<unsigned int> child_pids;  // children, ascending
};

// Ordered by pid.
typedef std::map<unsigned int, PROCESS_ENTRY> PROCESS_TABLE;

// Fills table from the system process list; always 0 (a failed query leaves
// the table empty).
int build_process_table(PROCESS_TABLE& table);
// Fills every entry's child_pids from the parent ids, in ascending pid
// order.  A process id is reused once its process has ended, so an entry
// whose parent id names a process created after it (a later process that got
// the id) is not that process's child; with an unknown creation time the
// parent id is taken as it stands.  build_process_table calls it.
void link_process_children(PROCESS_TABLE& table);
// Appends the descendants of pid to out, depth first, pre-order.
void collect_descendants(PROCESS_TABLE& table, unsigned int pid, std::vector<unsigned int>& out);
// User + kernel seconds of pid and every live descendant reachable through
// parent links; 0 when pid is not running.
double tree_cpu_seconds(unsigned int pid);
// Terminates every descendant of the calling process (pre-order, exit code 0).
void terminate_descendants();
// Suspends (resume false) or resumes every thread of every descendant.
void suspend_descendants(bool resume);
// Suspends or resumes every thread of one process.
void suspend_process(unsigned int pid, bool resume);
// Suspends or resumes the threads of the processes in pids, leaving
// skip_thread_id (0 for none) and, with only_unexempt, the threads that the
// diagnostics mark exempt.  0, or -1 when the thread snapshot fails.
int suspend_threads_of(const std::vector<unsigned int>& pids, unsigned long skip_thread_id,
                       bool resume, bool only_unexempt);
// Opens each process for termination, terminates it with code 0, closes it;
// failures are skipped.
void terminate_processes(const std::vector<unsigned int>& pids);
// CPU seconds of the process behind the handle; 0, or -1 (out untouched).
int process_cpu_seconds(void* process_handle, double& out);

// The predicate asked by suspend_threads_of(..., only_unexempt = true).  The
// diagnostics' thread registry installs it; until then no thread is exempt.
typedef bool (*THREAD_EXEMPT_CHECK)(unsigned long thread_id);
void set_thread_exempt_check(THREAD_EXEMPT_CHECK check);
