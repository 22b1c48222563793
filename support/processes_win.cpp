// Process-tree control and accounting on 64-bit Windows: a snapshot of the
// system process list, descendant walks, CPU time of a tree, suspension of
// threads and termination.  Nothing is cached except the caller's own id.
//
// Wine 8: the system process list has correct, growing CPU times and parent
// ids (kept after the parent exits) for every process, while GetProcessTimes
// on another process returns the caller's own times.  Tree CPU time is
// therefore read from the process list, never from GetProcessTimes.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "support/log.h"
#include "support/processes.h"
#include "support/strings.h"
#include "support/system_lists.h"

namespace {

const ULONG FIRST_BUFFER_BYTES = 0x20000;
// Far beyond any real process list; stops the doubling on a broken answer.
const ULONG MAX_BUFFER_BYTES = 0x10000000;
const DWORD OPEN_FOR_TERMINATE = READ_CONTROL | PROCESS_TERMINATE;  // 0x20001

std::atomic<THREAD_EXEMPT_CHECK> exempt_check{nullptr};

unsigned int own_pid() {
    static const unsigned int pid = (unsigned int)GetCurrentProcessId();
    return pid;
}

void fill_entry(const SYSTEM_PROCESS_RECORD* info, PROCESS_ENTRY& e) {
    e.pid = (unsigned int)info->UniqueProcessId;
    e.parent_pid = (unsigned int)info->InheritedFromUniqueProcessId;
    e.pagefile_bytes = (double)info->PagefileUsage;
    e.working_set_bytes = (double)info->WorkingSetSize;
    e.page_faults = info->PageFaultCount;
    e.user_seconds = (double)info->UserTime * 1e-7;
    e.kernel_seconds = (double)info->KernelTime * 1e-7;
    e.low_priority = info->BasePriority <= 4;
    e.image_name[0] = 0;
    if (info->ImageName.Buffer && info->ImageName.Length > 0) {
        int n = WideCharToMultiByte(CP_UTF8, 0, info->ImageName.Buffer, info->ImageName.Length / 2,
                                    e.image_name, (int)sizeof e.image_name - 1, NULL, NULL);
        // A name that does not fit is left empty rather than half converted.
        if (n <= 0 || n >= (int)sizeof e.image_name) n = 0;
        e.image_name[n] = 0;
    }
    char lower[sizeof e.image_name];
    strlcpy(lower, e.image_name, sizeof lower);
    ascii_lowercase(lower);
    e.is_quorl_process = e.pid == own_pid() || strstr(lower, "quorl") != nullptr;
    e.create_time = info->CreateTime;
    e.visited = false;
    e.child_pids.clear();
    e.thread_ids.clear();
}

}  // namespace

int build_process_table(PROCESS_TABLE& table) {
    own_pid();
    HANDLE heap = GetProcessHeap();
    ULONG size = FIRST_BUFFER_BYTES;
    void* buffer = nullptr;
    int status;
    for (;;) {
        buffer = HeapAlloc(heap, HEAP_ZERO_MEMORY, size);
        if (!buffer) return 0;
        unsigned long needed = 0;
        status = read_system_process_list(buffer, size, &needed);
        if (status != SYSTEM_LIST_TOO_SMALL) break;
        HeapFree(heap, 0, buffer);
        buffer = nullptr;
        ULONG larger = needed > size ? needed : size;
        if (larger > MAX_BUFFER_BYTES / 2) return 0;
        size = larger * 2;
    }
    if (status == 0) {
        for (const SYSTEM_PROCESS_RECORD* info = first_process_record(buffer, size); info;
             info = next_process_record(buffer, size, info)) {
            PROCESS_ENTRY e;
            fill_entry(info, e);
            const SYSTEM_THREAD_RECORD* threads = nullptr;
            size_t n = process_thread_records(buffer, size, info, &threads);
            for (size_t i = 0; i < n; i++) e.thread_ids.push_back((unsigned int)threads[i].UniqueThread);
            table.emplace(e.pid, e);  // the first entry for a pid wins
        }
    }
    HeapFree(heap, 0, buffer);
    link_process_children(table);
    return 0;
}

// Ascending pid order makes every child list ascending.  An entry whose
// parent is itself (the idle process) becomes its own child; the walks'
// visited marks keep that finite.
//
// The creation-time check matters: Windows (and Wine, quickly) reuses the id
// of an ended process, and the parent id of its children stays as it was.
// Without the check, a runner that got such an id would count those
// strangers as its descendants and terminate them with its own tree (under
// Wine, the prefix's service processes).
void link_process_children(PROCESS_TABLE& table) {
    for (auto& kv : table) kv.second.child_pids.clear();
    for (auto& kv : table) {
        auto parent = table.find(kv.second.parent_pid);
        if (parent == table.end()) continue;
        long long child_born = kv.second.create_time;
        long long parent_born = parent->second.create_time;
        if (child_born != 0 && parent_born != 0 && child_born < parent_born) continue;
        parent->second.child_pids.push_back(kv.first);
    }
}

// Depth first, pre-order: each child is appended, then its own descendants.
// A child reached a second time is appended again but not walked again.  An
// explicit stack keeps a deep chain of processes off the C stack.
void collect_descendants(PROCESS_TABLE& table, unsigned int pid, std::vector<unsigned int>& out) {
    auto root = table.find(pid);
    if (root == table.end() || root->second.visited) return;
    root->second.visited = true;
    struct FRAME {
        PROCESS_ENTRY* entry;
        size_t next;
    };
    std::vector<FRAME> stack;
    stack.push_back({&root->second, 0});
    while (!stack.empty()) {
        FRAME& top = stack.back();
        if (top.next >= top.entry->child_pids.size()) {
            stack.pop_back();
            continue;
        }
        unsigned int child = top.entry->child_pids[top.next++];
        out.push_back(child);
        auto it = table.find(child);
        if (it == table.end() || it->second.visited) continue;
        it->second.visited = true;
        stack.push_back({&it->second, 0});
    }
}

// Every process reached from pid through child links counts once.  (A
// process reached twice, which only a parent link to a reused id can cause,
// is skipped alone; its later siblings still count.)
double tree_cpu_seconds(unsigned int pid) {
    PROCESS_TABLE table;
    build_process_table(table);
    if (table.find(pid) == table.end()) return 0;
    std::vector<unsigned int> ignored;
    collect_descendants(table, pid, ignored);
    double user = 0, kernel = 0;
    for (const auto& kv : table) {
        if (!kv.second.visited) continue;
        user += kv.second.user_seconds;
        kernel += kv.second.kernel_seconds;
    }
    return kernel + user;
}

void terminate_processes(const std::vector<unsigned int>& pids) {
    for (unsigned int pid : pids) {
        HANDLE h = OpenProcess(OPEN_FOR_TERMINATE, FALSE, pid);
        if (!h) continue;  // already gone or not ours: skipped
        TerminateProcess(h, 0);
        CloseHandle(h);
    }
}

void terminate_descendants_group();  // process_groups_win.cpp

namespace {

// The descendants of the calling process, pre-order, from a fresh snapshot.
std::vector<unsigned int> own_descendants() {
    std::vector<unsigned int> pids;
    PROCESS_TABLE table;
    build_process_table(table);
    collect_descendants(table, own_pid(), pids);
    return pids;
}

// What change_threads_of does to each thread it reaches.
enum THREAD_CHANGE { THREADS_SUSPEND, THREADS_RESUME };

// Each call raises (suspend) or lowers (resume) the suspend count of every
// affected thread by one; a thread runs again only at count zero.  The
// calling thread is never suspended: a caller that suspended itself would
// never come back to resume anything.
struct THREAD_CHANGE_WALK {
    const std::vector<unsigned int>* pids;  // the processes whose threads change
    unsigned long skip_thread_id;           // a thread left alone; 0: none
    THREAD_CHANGE change;                   // what is done to each thread
    THREAD_EXEMPT_CHECK check;              // threads it names are left alone; null: none
    DWORD self_thread;                      // the calling thread, never suspended
};

bool change_thread(void* context, unsigned int owner, unsigned int tid) {
    const THREAD_CHANGE_WALK& w = *(const THREAD_CHANGE_WALK*)context;
    bool listed = false;
    for (unsigned int pid : *w.pids) {
        if (pid == owner) {
            listed = true;
            break;
        }
    }
    // Membership first: the exemption predicate takes the diagnostics'
    // lock and is only worth asking for threads that would be touched.
    if (!listed) return true;
    if (tid == w.skip_thread_id || tid == w.self_thread) return true;
    if (w.check && w.check(tid)) return true;
    HANDLE t = OpenThread(THREAD_SUSPEND_RESUME, FALSE, tid);
    if (!t) return true;
    if (w.change == THREADS_RESUME) {
        ResumeThread(t);
    } else {
        SuspendThread(t);
    }
    CloseHandle(t);
    return true;
}

int change_threads_of(const std::vector<unsigned int>& pids, unsigned long skip_thread_id, THREAD_CHANGE change,
                      bool only_unexempt) {
    if (pids.empty()) return 0;
    THREAD_CHANGE_WALK walk = {&pids, skip_thread_id, change, only_unexempt ? exempt_check.load() : nullptr,
                               GetCurrentThreadId()};
    const char* failed = "";
    if (walk_system_threads(change_thread, &walk, &failed) != 0) {
        log_printf("%s failed\n", failed);
        return -1;
    }
    return 0;
}

}  // namespace

// The list is in pre-order, so a process dies before its children and
// cannot start new ones behind the walk.  The registered job goes first: it
// also holds the orphans, which no parent link reaches.
void terminate_descendants() {
    terminate_descendants_group();
    terminate_processes(own_descendants());
}

void suspend_descendants() { change_threads_of(own_descendants(), 0, THREADS_SUSPEND, false); }

void resume_descendants() { change_threads_of(own_descendants(), 0, THREADS_RESUME, false); }

int suspend_threads_of(const std::vector<unsigned int>& pids, unsigned long skip_thread_id, bool only_unexempt) {
    return change_threads_of(pids, skip_thread_id, THREADS_SUSPEND, only_unexempt);
}

int resume_threads_of(const std::vector<unsigned int>& pids, unsigned long skip_thread_id, bool only_unexempt) {
    return change_threads_of(pids, skip_thread_id, THREADS_RESUME, only_unexempt);
}

// A look costs one system list (under Wine about 0.7 ms) and three calls
// per new thread; a process of 300 threads is held in some 100 ms under
// Wine, time in which its neighbours may start new processes, which the
// next look takes.
int hold_threads(THREAD_HOLD& hold, HOLD_SET set, void* context, int max_looks) {
    int added = 0;
    const unsigned int self = own_pid();
    std::vector<unsigned int> unseen_before;
    for (int look = 0; look < max_looks; look++) {
        PROCESS_TABLE table;
        build_process_table(table);
        std::vector<unsigned int> pids;
        set(context, table, pids);
        int now = 0;
        std::vector<unsigned int> unseen;
        for (unsigned int pid : pids) {
            if (pid == self) continue;
            auto it = table.find(pid);
            if (it == table.end() || it->second.thread_ids.empty()) {
                unseen.push_back(pid);
                continue;
            }
            for (unsigned int tid : it->second.thread_ids) {
                if (hold.threads.count(tid)) continue;
                HANDLE t = OpenThread(THREAD_SUSPEND_RESUME | THREAD_QUERY_LIMITED_INFORMATION, FALSE, tid);
                if (!t) continue;  // ended since the snapshot
                // The id may have passed to a thread of another process
                // since the snapshot; that one is not the hold's.
                if (GetProcessIdOfThread(t) != pid || SuspendThread(t) == (DWORD)-1) {
                    CloseHandle(t);
                    continue;
                }
                hold.threads[tid] = t;
                now++;
            }
        }
        added += now;
        if (now == 0 && unseen.empty()) break;
        // Nothing new, and only processes that stayed out of the last look
        // too: they are ending, not starting (a starting one's first thread
        // is in the next snapshot).
        if (now == 0) {
            std::sort(unseen.begin(), unseen.end());
            bool same = std::includes(unseen_before.begin(), unseen_before.end(), unseen.begin(), unseen.end());
            if (same && look > 0) break;
        }
        std::sort(unseen.begin(), unseen.end());
        unseen_before.swap(unseen);
    }
    return added;
}

bool hold_thread(THREAD_HOLD& hold, void* thread_handle) {
    DWORD tid = GetThreadId((HANDLE)thread_handle);
    if (tid == 0) return false;
    if (hold.threads.count(tid)) return true;
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), (HANDLE)thread_handle, GetCurrentProcess(), &own,
                         THREAD_SUSPEND_RESUME, FALSE, 0))
        return false;
    if (SuspendThread(own) == (DWORD)-1) {
        CloseHandle(own);
        return false;
    }
    hold.threads[tid] = own;
    return true;
}

int release_threads(THREAD_HOLD& hold) {
    int n = 0;
    for (auto& kv : hold.threads) {
        ResumeThread((HANDLE)kv.second);  // fails for a thread that has ended: nothing to undo
        CloseHandle((HANDLE)kv.second);
        n++;
    }
    hold.threads.clear();
    return n;
}

void set_thread_exempt_check(THREAD_EXEMPT_CHECK check) {
    exempt_check.store(check);
}

// Wine 8 answers GetProcessTimes on another process with the caller's own
// times; use this for the calling process, tree_cpu_seconds for others.
int process_cpu_seconds(void* process_handle, double& out) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes((HANDLE)process_handle, &created, &exited, &kernel, &user)) return -1;
    ULARGE_INTEGER k, u;
    k.LowPart = kernel.dwLowDateTime;
    k.HighPart = kernel.dwHighDateTime;
    u.LowPart = user.dwLowDateTime;
    u.HighPart = user.dwHighDateTime;
    out = (double)(k.QuadPart + u.QuadPart) * 1e-7;
    return 0;
}
