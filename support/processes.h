// Process-tree control and accounting (Windows tree only): a snapshot of
// every process on the machine keyed by id, the descendants of a process,
// CPU time of a process tree, suspension and termination; process groups
// (the system's job objects), which hold a group of processes whatever
// becomes of their parents; and a CPU
// account that keeps the time of processes that have ended.  The tree
// operations take a fresh snapshot and discard it; nothing is cached between
// calls.
#pragma once
#include <map>
#include <utility>
#include <vector>

struct PROCESS_ENTRY {
    unsigned int pid = 0;            // process id
    unsigned int parent_pid = 0;     // creator's id as the system reports it (may be reused)
    double pagefile_bytes = 0;       // private memory committed against the page file, bytes
    double working_set_bytes = 0;    // memory resident in RAM, bytes
    unsigned int page_faults = 0;    // page faults since the process started (Wine 8 reports 0)
    double user_seconds = 0;         // user-mode CPU time
    double kernel_seconds = 0;       // kernel-mode CPU time
    bool is_quorl_process = false;   // the caller itself, or "quorl" in the image name (any case)
    bool low_priority = false;       // base priority 4 or lower
    char image_name[256] = {0};      // executable name, UTF-8, terminated
    long long create_time = 0;       // creation time, 100-ns units since 1601; 0 when unknown
    bool visited = false;            // mark used by the tree walks
    std::vector<unsigned int> child_pids;  // children, ascending
    std::vector<unsigned int> thread_ids;  // its threads as the list gives them (none for a process that is ending)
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
// Terminates every descendant of the calling process (pre-order, exit code 0)
// and every process of the group registered with set_descendants_group, which
// also holds those whose parents have ended.
void terminate_descendants();
// Suspends every thread of every descendant of the calling process;
// resume_descendants resumes them.
void suspend_descendants();
void resume_descendants();
// Suspends the threads of the processes in pids, leaving skip_thread_id (0
// for none) and, with only_unexempt, the threads that the diagnostics mark
// exempt; resume_threads_of resumes the same set.  Each call raises or
// lowers every such thread's suspend count by one.  0, or -1 when the
// thread snapshot fails.
int suspend_threads_of(const std::vector<unsigned int>& pids, unsigned long skip_thread_id, bool only_unexempt);
int resume_threads_of(const std::vector<unsigned int>& pids, unsigned long skip_thread_id, bool only_unexempt);
// Opens each process for termination, terminates it with code 0, closes it;
// failures are skipped.
void terminate_processes(const std::vector<unsigned int>& pids);
// CPU seconds of the process behind the handle; 0, or -1 (out untouched).
int process_cpu_seconds(void* process_handle, double& out);

// ---------------------------------------------------------------------------
// Holding the threads of a set of processes that changes while it is held:
// a suspension of a job whose processes start others, even while the
// suspension is being made.  Each thread is suspended at most once, however
// often the set is looked at again, and released exactly once, so that
// two holds and one release never leave a thread stopped, nor one release
// start a thread that someone else suspended.  A held thread's handle stays
// open until the release, so its id cannot pass to another thread.

struct THREAD_HOLD {
    std::map<unsigned int, void*> threads;  // thread id -> its handle (HANDLE), opened for suspension
};

// The processes a hold covers, asked anew at every look: appends their ids
// to pids.  table is the look's snapshot of the system, just taken; a set
// that is known otherwise (a group's list) must be read after it, so that a
// process started meanwhile shows as one the snapshot does not hold.
typedef void (*HOLD_SET)(void* context, PROCESS_TABLE& table, std::vector<unsigned int>& pids);

// Suspends every thread of the processes of set that the hold does not hold
// yet, and looks again, until a look finds no new thread and every process
// of the set was in that look's snapshot (one that was not may have been
// started by a thread that ran until it was held), or until max_looks looks
// (a process that stays out of every snapshot: one that is ending).  The
// calling process's own threads are never held.  A thread is taken only
// when it still belongs to the process the snapshot named.  Returns the
// threads newly held.
int hold_threads(THREAD_HOLD& hold, HOLD_SET set, void* context, int max_looks = 50);
// Holds one thread known by its handle (a process's first thread, before
// the process runs): suspends it once and keeps a handle of its own.  True
// when it is held now (also when it was before).
bool hold_thread(THREAD_HOLD& hold, void* thread_handle);
// Resumes every held thread once (one that has ended meanwhile is passed
// over), closes the handles and empties the hold.  Returns how many it held.
int release_threads(THREAD_HOLD& hold);

// The predicate asked by suspend_threads_of and resume_threads_of with
// only_unexempt.  The diagnostics' thread registry installs it; until then
// no thread is exempt.
typedef bool (*THREAD_EXEMPT_CHECK)(unsigned long thread_id);
void set_thread_exempt_check(THREAD_EXEMPT_CHECK check);

// ---------------------------------------------------------------------------
// Process groups, made of the system's job objects (named so here, as "job"
// is the job file's word).  A process put into a group stays in it, and so
// does every process it starts, also after its parent has ended; ending,
// pausing and counting a group therefore reaches orphans that no parent
// link leads to.  A group made inside another (a process of the outer group
// put into a second, empty group) is nested: ending it ends only its own
// processes.

struct PROCESS_GROUP {
    void* handle = nullptr;  // the job object (HANDLE); null: none
};

// Creates an unnamed group, not inheritable, from which no process may break
// away.  With kill_on_close, every process still in it is ended when its
// last handle closes, also when the owner itself ends abruptly.  With a
// priority_class (IDLE_PRIORITY_CLASS, say; 0 for none), every process of
// the group runs in that class, whatever it asks for itself (Windows; Wine 8
// takes the limit and does not apply it).  0, or the system's error code
// (the group is then null).
int group_create(PROCESS_GROUP& group, bool kill_on_close, unsigned long priority_class = 0);
// Puts the process (a HANDLE) into the group: 0, or the system's error code
// (Windows before 8 refuses a process that already is in a group).
int group_assign(PROCESS_GROUP& group, void* process_handle);
// Appends the ids of the group's processes that are still alive to pids,
// every one of them (the processes of groups nested in it too).  0, or the
// system's error code (nothing appended).
int group_process_ids(const PROCESS_GROUP& group, std::vector<unsigned int>& pids);
// Number of processes in the group that have not ended; -1 when unknown.
int group_active_processes(const PROCESS_GROUP& group);
// What the system accounts for the group in one query: every process that was
// ever in it (*total) and those alive now (*active), whose change tells that
// processes came or went, and the CPU seconds of group_accounted_seconds
// (*seconds).  0, or the system's error code (nothing set).
int group_accounting(const PROCESS_GROUP& group, unsigned long* total, unsigned long* active, double* seconds);
// Ends every process of the group with exit_code and waits until none is
// left, at most wait_seconds.  True when the group is empty.
bool group_terminate(PROCESS_GROUP& group, unsigned int exit_code, double wait_seconds);
// User + kernel seconds that the system accounts for every process that
// was ever in the group, ended ones included.  Windows keeps this figure;
// Wine 8 always answers 0.
double group_accounted_seconds(const PROCESS_GROUP& group);
// Closes the handle (a kill-on-close group then ends its processes); a group
// without handle is left alone.
void group_close(PROCESS_GROUP& group);

// The group that terminate_descendants also ends (the runner's own, so that
// the runtime's exit reaches the group's orphans); null for none.
void set_descendants_group(void* group_handle);

// ---------------------------------------------------------------------------
// CPU time of a changing set of processes, ended ones included.  The system
// list only holds live processes, so the account keeps the largest figure
// seen for each process, named by id and creation time (an id is reused once
// its process has ended).  A process that is no longer among those sampled
// has ended: its figure moves into ended_seconds and its entry is dropped, so
// the account holds only the live ones.

struct CPU_ACCOUNT {
    std::map<std::pair<unsigned int, long long>, double> live;   // (pid, creation time) -> largest seconds seen
    std::map<std::pair<unsigned int, long long>, double> ended;  // the last ended ones, for late notes; bounded
    double ended_seconds = 0;  // the figures of every process that has ended
};

// Takes a new sample: the processes in pids, with their figures from table.
// Processes of the account that are not in the sample are taken as ended.
void cpu_account_sample(CPU_ACCOUNT& account, const PROCESS_TABLE& table, const std::vector<unsigned int>& pids);
// Raises one process's figure to seconds when that is larger (a figure read
// from the process itself after its end, where the system gives one).
void cpu_account_note(CPU_ACCOUNT& account, unsigned int pid, long long create_time, double seconds);
// The same for the latest process of that id (the one created last among
// those the account knows, live or ended) when the caller knows no creation
// time: a figure read from one of its threads, say.  A process never
// sampled is counted as ended.
void cpu_account_note_latest(CPU_ACCOUNT& account, unsigned int pid, double seconds);
// Everything counted so far, in seconds; never decreases.
double cpu_account_total(const CPU_ACCOUNT& account);
