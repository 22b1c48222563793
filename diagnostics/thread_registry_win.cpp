// Thread registry: see thread_registry.h.
#include <windows.h>

#include <stddef.h>
#include <stdio.h>

#include "diagnostics/diagnostics.h"
#include "diagnostics/report_output.h"
#include "diagnostics/thread_registry.h"
#include "support/format.h"
#include "support/processes.h"
#include "support/strings.h"
#include "support/system_lists.h"

PROCESS_COUNTERS process_counters;
void* hThreadListSync = nullptr;

namespace {

// Registration order is kept; entries are never removed one by one.  The
// table is static: the faulting thread registers itself from the exception
// filter, and the report adds the other threads, at a time when the heap may
// be exhausted, damaged, or locked by a thread that crashed inside it (or
// that the report has suspended), so registering never allocates.
DIAG_THREAD_ENTRY thread_table[THREAD_ENTRY_MAX];
int thread_table_used = 0;

// A wait on a null handle fails at once, which gives the "no lock" mode that
// the registry falls back to when the mutex could not be created.
void lock_list() { WaitForSingleObject(hThreadListSync, INFINITE); }
void unlock_list() { ReleaseMutex(hThreadListSync); }

void delete_entries() { thread_table_used = 0; }

// A fresh entry at the end of the table, or null when the table is full.
DIAG_THREAD_ENTRY* new_entry(uint32_t id, HANDLE handle) {
    if (thread_table_used >= THREAD_ENTRY_MAX) return nullptr;
    DIAG_THREAD_ENTRY* e = &thread_table[thread_table_used++];
    *e = DIAG_THREAD_ENTRY();
    e->thread_id = id;
    e->thread_handle = handle;
    return e;
}

// The calling thread's entry, created with a duplicate of its own handle when
// it is not registered yet.  The caller holds the lock.
DIAG_THREAD_ENTRY* own_entry() {
    DWORD id = GetCurrentThreadId();
    DIAG_THREAD_ENTRY* e = find_thread_entry(id);
    if (e) return e;
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &dup, 0,
                         FALSE, DUPLICATE_SAME_ACCESS))
        dup = nullptr;
    return new_entry(id, dup);
}

// A handle with all thread rights, or null when the thread cannot be opened
// (it may have ended since it was listed).
HANDLE open_thread_by_id(DWORD id) { return OpenThread(THREAD_ALL_ACCESS, FALSE, id); }


}  // namespace

// The scheduler's state of a thread that waits (thread_wait_reason_name
// says for what).
const int32_t THREAD_STATE_WAITING = 5;

const char* thread_state_name(int32_t state) {
    static const char* const names[] = {"Initialized", "Ready",      "Running",   "Standby",
                                        "Terminated",  "Waiting",    "Transition"};
    if (state >= 0 && state <= 6) return names[state];
    return "Unknown";
}

const char* thread_priority_name(int32_t priority) {
    switch (priority) {
        case -15: return "Idle";
        case -2: return "Lowest";
        case -1: return "Below Normal";
        case 0: return "Normal";
        case 1: return "Above Normal";
        case 2: return "Highest";
        case 15: return "Time Critical";
        default: return "Unknown";
    }
}

const char* thread_wait_reason_name(int32_t reason) {
    static const char* const first[] = {"Executive",      "FreePage",  "PageIn", "PoolAllocation",
                                        "ExecutionDelay", "Suspended", "UserRequest"};
    if (reason >= 0 && reason <= 6) return first[reason];
    if (reason >= 7 && reason <= 13) return first[reason - 7];
    switch (reason) {
        case 14: return "EventPairHigh";
        case 15: return "EventPairLow";
        case 16: return "LPCReceive";
        case 17: return "LPCReply";
        case 18: return "VirtualMemory";
        case 19: return "PageOut";
        default: return "Unknown";
    }
}

void thread_status_text(const DIAG_THREAD_ENTRY* entry, char* buf, int len) {
    if (!buf || len <= 0) return;
    if (entry->state == THREAD_STATE_WAITING) {
        format_text(buf, (size_t)len, "Wait Reason: %s, ", thread_wait_reason_name(entry->wait_reason));
    } else {
        format_text(buf, (size_t)len, "Base Priority: %s, Priority: %s, ",
                 thread_priority_name(entry->base_priority), thread_priority_name(entry->priority));
    }
}

int diagnostics_init_thread_list() {
    HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
    if (!m) {
        DWORD gle = GetLastError();
        diag_printf("diagnostics_init_thread_list(): Creating hThreadListSync failed, GLE %d\n",
                (int)gle);
        return (int)gle;
    }
    hThreadListSync = m;
    delete_entries();
    unlock_list();
    // The process-control code asks the registry before it suspends threads
    // of its own process, so the monitor threads keep running.
    set_thread_exempt_check(is_thread_exempt);
    return 0;
}

void thread_list_shutdown() {
    lock_list();
    // Thread handles stay open: a thread may still be using its own.
    delete_entries();
    HANDLE m = hThreadListSync;
    unlock_list();
    hThreadListSync = nullptr;
    if (m) CloseHandle(m);
}

DIAG_THREAD_ENTRY* find_thread_entry(uint32_t thread_id) {
    DIAG_THREAD_ENTRY* found = nullptr;
    for (int i = 0; i < thread_table_used; i++)
        if (thread_table[i].thread_id == thread_id) found = &thread_table[i];
    return found;
}

int thread_entry_count() { return thread_table_used; }

DIAG_THREAD_ENTRY* thread_entry_at(int index) {
    if (index < 0 || index >= thread_table_used) return nullptr;
    return &thread_table[index];
}

void mark_thread_exempt() {
    lock_list();
    DIAG_THREAD_ENTRY* e = own_entry();
    if (e) e->exempt = 1;
    unlock_list();
}

bool is_thread_exempt(unsigned long thread_id) {
    lock_list();
    DIAG_THREAD_ENTRY* e = find_thread_entry((uint32_t)thread_id);
    bool exempt = e && e->exempt;
    unlock_list();
    return exempt;
}

void record_thread_exception(_EXCEPTION_POINTERS* exception) {
    lock_list();
    DIAG_THREAD_ENTRY* e = own_entry();
    if (e) e->exception = exception;
    unlock_list();
}

namespace {

// Registers a thread of the own process that is not registered yet.  The
// caller holds the lock.
bool register_listed_thread(void* context, unsigned int owner, unsigned int tid) {
    if (owner != *(const DWORD*)context || find_thread_entry(tid)) return true;
    new_entry(tid, open_thread_by_id(tid));
    return true;
}

}  // namespace

// The snapshot form: every thread of the own process, no statistics.
int refresh_thread_list_snapshot() {
    DWORD own = GetCurrentProcessId();
    lock_list();
    int error = walk_system_threads(register_listed_thread, &own);
    unlock_list();
    return error;
}

// Reads the system's process list into pages from VirtualAlloc (zeroed);
// null when it cannot be read.  *size is the buffer's size; the caller
// frees it with VirtualFree.  Pages straight from the system, not the heap:
// the report of this process reads the list while the faulting thread may
// hold the heap's lock.
static void* read_process_list(ULONG* size_out) {
    ULONG size = 32768;
    for (;;) {
        void* buf = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (!buf) return nullptr;
        int status = read_system_process_list(buf, size, nullptr);
        if (status == SYSTEM_LIST_TOO_SMALL && size < 0x40000000UL) {
            VirtualFree(buf, 0, MEM_RELEASE);
            size *= 2;
            continue;
        }
        if (status != 0) {
            VirtualFree(buf, 0, MEM_RELEASE);
            return nullptr;
        }
        *size_out = size;
        return buf;
    }
}

// Calls take(thread record) for each thread of the process pid in the list
// buf, after storing its counters in counters; false when pid is not
// listed.  Records the system hands back are trusted only inside the
// buffer.
template <typename TAKE>
static bool walk_process_record(const void* buf, ULONG size, DWORD pid, PROCESS_COUNTERS& counters, TAKE take) {
    for (const SYSTEM_PROCESS_RECORD* p = first_process_record(buf, size); p; p = next_process_record(buf, size, p)) {
        if ((DWORD)p->UniqueProcessId != pid) continue;
        PROCESS_COUNTERS& c = counters;
        c.process_id = pid;
        c.PeakVirtualSize = p->PeakVirtualSize;
        c.VirtualSize = p->VirtualSize;
        c.PageFaultCount = p->PageFaultCount;
        c.PeakWorkingSetSize = p->PeakWorkingSetSize;
        c.WorkingSetSize = p->WorkingSetSize;
        c.QuotaPeakPagedPoolUsage = p->QuotaPeakPagedPoolUsage;
        c.QuotaPagedPoolUsage = p->QuotaPagedPoolUsage;
        c.QuotaPeakNonPagedPoolUsage = p->QuotaPeakNonPagedPoolUsage;
        c.QuotaNonPagedPoolUsage = p->QuotaNonPagedPoolUsage;
        c.PagefileUsage = p->PagefileUsage;
        c.PeakPagefileUsage = p->PeakPagefileUsage;
        c.ReadOperationCount = (uint64_t)p->ReadOperationCount;
        c.WriteOperationCount = (uint64_t)p->WriteOperationCount;
        c.OtherOperationCount = (uint64_t)p->OtherOperationCount;
        c.ReadTransferCount = (uint64_t)p->ReadTransferCount;
        c.WriteTransferCount = (uint64_t)p->WriteTransferCount;
        c.OtherTransferCount = (uint64_t)p->OtherTransferCount;
        const SYSTEM_THREAD_RECORD* t = nullptr;
        size_t n = process_thread_records(buf, size, p, &t);
        for (size_t i = 0; i < n; i++) take(t[i]);
        return true;
    }
    return false;
}

static void fill_statistics(DIAG_THREAD_ENTRY& e, const SYSTEM_THREAD_RECORD& t) {
    e.kernel_time = (float)t.KernelTime;
    e.user_time = (float)t.UserTime;
    e.wait_time = (float)t.WaitTime;
    e.priority = t.Priority;
    e.base_priority = t.BasePriority;
    e.state = (int32_t)t.ThreadState;
    e.wait_reason = (int32_t)t.WaitReason;
}

// The process-list form.
int refresh_thread_list_sysinfo() {
    ULONG size = 0;
    void* buf = read_process_list(&size);
    if (!buf) return 0;
    lock_list();
    walk_process_record(buf, size, GetCurrentProcessId(), process_counters, [](const SYSTEM_THREAD_RECORD& t) {
        DWORD tid = (DWORD)t.UniqueThread;
        DIAG_THREAD_ENTRY* e = find_thread_entry(tid);
        if (!e) e = new_entry(tid, open_thread_by_id(tid));
        if (e) fill_statistics(*e, t);
    });
    unlock_list();
    VirtualFree(buf, 0, MEM_RELEASE);
    return 0;
}

bool read_process_statistics(uint32_t pid, DIAG_THREAD_ENTRY* entries, int count, PROCESS_COUNTERS& counters) {
    counters = PROCESS_COUNTERS();
    ULONG size = 0;
    void* buf = read_process_list(&size);
    if (!buf) return false;
    bool found = walk_process_record(buf, size, (DWORD)pid, counters, [&](const SYSTEM_THREAD_RECORD& t) {
        DWORD tid = (DWORD)t.UniqueThread;
        for (int i = 0; i < count; i++)
            if (entries[i].thread_id == tid) fill_statistics(entries[i], t);
    });
    VirtualFree(buf, 0, MEM_RELEASE);
    return found;
}

int refresh_thread_list() {
    // Systems that report 5.2 or 6.0 (XP x64 to Vista and Server 2008) are
    // read from the process list, with its statistics; later ones (and Wine,
    // which reports 10.0) from the thread snapshot.
    unsigned long major = 0, minor = 0;
    if (!reported_windows_version(major, minor)) return 0;
    if (major == 5 || (major == 6 && minor == 0)) return refresh_thread_list_sysinfo();
    return refresh_thread_list_snapshot();
}

void print_thread_information(const DIAG_THREAD_ENTRY* entry) {
    char status[128];
    thread_status_text(entry, status, (int)sizeof status);
    diag_printf(
            "*** Dump of thread ID %d (state: %s): ***\n\n- Information -\nStatus: %s, Kernel "
            "Time: %f, User Time: %f, Wait Time: %f\n\n",
            (int)entry->thread_id, thread_state_name(entry->state), status,
            (double)entry->kernel_time, (double)entry->user_time, (double)entry->wait_time);
}
