// Thread registry: see thread_registry.h.
#include <windows.h>
#include <tlhelp32.h>

#include <stddef.h>
#include <stdio.h>

#include "diagnostics/diagnostics.h"
#include "diagnostics/report_output.h"
#include "diagnostics/thread_registry.h"
#include "support/format.h"
#include "support/processes.h"
#include "support/strings.h"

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

// The process-list query is ntdll's own, outside the documented interface:
// looked up at run time rather than linked.
typedef LONG(WINAPI* NT_QUERY_FN)(ULONG, PVOID, ULONG, PULONG);

// A handle with all thread rights, or null when the thread cannot be opened
// (it may have ended since it was listed).
HANDLE open_thread_by_id(DWORD id) { return OpenThread(THREAD_ALL_ACCESS, FALSE, id); }

// The system's published per-process and per-thread records of the process
// list (information class 5), 64-bit layout.
struct SYS_THREAD_INFO {
    LARGE_INTEGER KernelTime;
    LARGE_INTEGER UserTime;
    LARGE_INTEGER CreateTime;
    ULONG WaitTime;
    PVOID StartAddress;
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
    LONG Priority;
    LONG BasePriority;
    ULONG ContextSwitches;
    ULONG ThreadState;
    ULONG WaitReason;
};
struct SYS_PROCESS_INFO {
    ULONG NextEntryOffset;
    ULONG NumberOfThreads;
    LARGE_INTEGER Reserved[3];
    LARGE_INTEGER CreateTime;
    LARGE_INTEGER UserTime;
    LARGE_INTEGER KernelTime;
    USHORT NameLength;
    USHORT NameMaximumLength;
    PWSTR NameBuffer;
    LONG BasePriority;
    HANDLE UniqueProcessId;
    HANDLE InheritedFromUniqueProcessId;
    ULONG HandleCount;
    ULONG SessionId;
    ULONG_PTR UniqueProcessKey;
    SIZE_T PeakVirtualSize;
    SIZE_T VirtualSize;
    ULONG PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
    SIZE_T PrivatePageCount;
    LARGE_INTEGER ReadOperationCount;
    LARGE_INTEGER WriteOperationCount;
    LARGE_INTEGER OtherOperationCount;
    LARGE_INTEGER ReadTransferCount;
    LARGE_INTEGER WriteTransferCount;
    LARGE_INTEGER OtherTransferCount;
};
static_assert(sizeof(SYS_THREAD_INFO) == 0x50, "thread record size");
static_assert(sizeof(SYS_PROCESS_INFO) == 0x100, "process record size");
static_assert(offsetof(SYS_PROCESS_INFO, UniqueProcessId) == 0x50, "process id offset");
static_assert(offsetof(SYS_PROCESS_INFO, PeakVirtualSize) == 0x70, "vm counters offset");

const LONG STATUS_INFO_LENGTH_MISMATCH_CODE = (LONG)0xC0000004;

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

// The snapshot form: every thread of the own process, no statistics.
int refresh_thread_list_snapshot() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return (int)GetLastError();
    THREADENTRY32 te;
    te.dwSize = sizeof te;
    if (!Thread32First(snap, &te)) {
        DWORD gle = GetLastError();
        CloseHandle(snap);
        return (int)gle;
    }
    DWORD own = GetCurrentProcessId();
    lock_list();
    do {
        if (te.th32OwnerProcessID != own || find_thread_entry(te.th32ThreadID)) continue;
        new_entry(te.th32ThreadID, open_thread_by_id(te.th32ThreadID));
    } while (Thread32Next(snap, &te));
    unlock_list();
    CloseHandle(snap);
    return 0;
}

// Reads the system's process list into pages from VirtualAlloc (zeroed);
// null when it cannot be read.  *size is the buffer's size; the caller
// frees it with VirtualFree.  Pages straight from the system, not the heap:
// the report of this process reads the list while the faulting thread may
// hold the heap's lock.
static void* read_process_list(ULONG* size_out) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    NT_QUERY_FN query =
        ntdll ? (NT_QUERY_FN)(void*)GetProcAddress(ntdll, "NtQuerySystemInformation") : nullptr;
    if (!query) return nullptr;
    ULONG size = 32768;
    for (;;) {
        void* buf = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (!buf) return nullptr;
        LONG status = query(5, buf, size, nullptr);
        if (status == STATUS_INFO_LENGTH_MISMATCH_CODE && size < 0x40000000UL) {
            VirtualFree(buf, 0, MEM_RELEASE);
            size *= 2;
            continue;
        }
        if (status < 0) {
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
    const size_t threads_at = sizeof(SYS_PROCESS_INFO);
    size_t offset = 0;
    for (;;) {
        if (offset + threads_at > size) return false;
        const SYS_PROCESS_INFO* p = (const SYS_PROCESS_INFO*)((const char*)buf + offset);
        if ((DWORD)(ULONG_PTR)p->UniqueProcessId == pid) {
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
            c.ReadOperationCount = (uint64_t)p->ReadOperationCount.QuadPart;
            c.WriteOperationCount = (uint64_t)p->WriteOperationCount.QuadPart;
            c.OtherOperationCount = (uint64_t)p->OtherOperationCount.QuadPart;
            c.ReadTransferCount = (uint64_t)p->ReadTransferCount.QuadPart;
            c.WriteTransferCount = (uint64_t)p->WriteTransferCount.QuadPart;
            c.OtherTransferCount = (uint64_t)p->OtherTransferCount.QuadPart;
            const SYS_THREAD_INFO* t = (const SYS_THREAD_INFO*)((const char*)buf + offset + threads_at);
            for (ULONG i = 0; i < p->NumberOfThreads; i++, t++) {
                if ((const char*)(t + 1) > (const char*)buf + size) break;
                take(*t);
            }
            return true;
        }
        if (p->NextEntryOffset == 0) return false;
        offset += p->NextEntryOffset;
    }
}

static void fill_statistics(DIAG_THREAD_ENTRY& e, const SYS_THREAD_INFO& t) {
    e.kernel_time = (float)t.KernelTime.QuadPart;
    e.user_time = (float)t.UserTime.QuadPart;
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
    walk_process_record(buf, size, GetCurrentProcessId(), process_counters, [](const SYS_THREAD_INFO& t) {
        DWORD tid = (DWORD)(ULONG_PTR)t.UniqueThread;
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
    bool found = walk_process_record(buf, size, (DWORD)pid, counters, [&](const SYS_THREAD_INFO& t) {
        DWORD tid = (DWORD)(ULONG_PTR)t.UniqueThread;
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
