// Registry of the process's own threads (Windows tree only): which threads
// are exempt from suspension and from the crash report (the monitor threads),
// the exception information of a thread that met an unhandled exception, and,
// at report time, every thread of the process with its scheduler statistics.
#pragma once
#include <stdint.h>

struct _EXCEPTION_POINTERS;

// Room of the registry.  A process with more threads gets no entry for the
// later ones: they are left out of the crash report (the exit code then
// comes from the filter's own record of the fault).
enum { THREAD_ENTRY_MAX = 1024 };

// One registered thread; held in the registry's fixed table.  The statistics
// (times, priorities, state) come only from the process list; an entry added
// from the thread snapshot keeps them 0.
struct DIAG_THREAD_ENTRY {
    uint32_t thread_id;              // system thread id; entries with 0 are left out of reports
    void* thread_handle;             // handle with all thread rights; may be null
    int32_t exempt;                  // not suspended, no block in the crash report
    float kernel_time;               // kernel time, 100-ns units, unscaled
    float user_time;                 // user time, 100-ns units, unscaled
    float wait_time;                 // wait time as the system counts it
    int32_t priority;                // current priority, boosts included (thread_priority_name)
    int32_t base_priority;           // priority the boosts fall back to (thread_priority_name)
    int32_t state;                   // scheduler state, 0 Initialized to 6 Transition (thread_state_name)
    int32_t wait_reason;             // why a waiting thread (state 5) waits (thread_wait_reason_name)
    _EXCEPTION_POINTERS* exception;  // only for the thread that met an unhandled exception
};

// The own process's counters, filled from the process list by
// refresh_thread_list_sysinfo; they stay 0 on systems refreshed from the
// thread snapshot.  Field names as in the system's record.
struct PROCESS_COUNTERS {
    uint64_t process_id;  // the own process id once the list was read, else 0
    // Memory counters, in bytes (PageFaultCount is a count).
    uint64_t PeakVirtualSize, VirtualSize, PageFaultCount, PeakWorkingSetSize, WorkingSetSize;
    uint64_t QuotaPeakPagedPoolUsage, QuotaPagedPoolUsage, QuotaPeakNonPagedPoolUsage,
        QuotaNonPagedPoolUsage, PagefileUsage, PeakPagefileUsage;
    // I/O counters: operations, and bytes transferred.
    uint64_t ReadOperationCount, WriteOperationCount, OtherOperationCount, ReadTransferCount,
        WriteTransferCount, OtherTransferCount;
};

extern PROCESS_COUNTERS process_counters;
// The registry's lock (unnamed mutex); null before init or when it failed.
extern void* hThreadListSync;

// Creates the lock and empties the registry; 0, or the system error code.
// Also installs is_thread_exempt as the process-control exemption check.
int diagnostics_init_thread_list();
// Deletes every entry (their handles stay open) and closes the lock.
void thread_list_shutdown();
// Last entry with that id, or null.  The caller holds the lock.
DIAG_THREAD_ENTRY* find_thread_entry(uint32_t thread_id);
// Registers the calling thread as exempt.
void mark_thread_exempt();
// True when the thread is registered and exempt.
bool is_thread_exempt(unsigned long thread_id);
// Attaches exception information to the calling thread's entry.
void record_thread_exception(_EXCEPTION_POINTERS* exception);
// Fills the registry and process_counters from the system; 0, or the system
// error code of the thread snapshot.
int refresh_thread_list();
// The two sources refresh_thread_list chooses between by the reported
// system version: the thread snapshot (no statistics; 0 or the system error
// code) and the system process list (statistics and process counters; 0
// also when the list cannot be read).
int refresh_thread_list_snapshot();
int refresh_thread_list_sysinfo();
// The statistics of the threads of another process (or this one) from the
// system's process list: each entry whose thread_id is listed under pid
// gets its times, priorities, state and wait reason; counters gets the
// process's counters.  No entry is added.  False when the list cannot be
// read or does not name pid (entries and counters then stay zero).
bool read_process_statistics(uint32_t pid, DIAG_THREAD_ENTRY* entries, int count, PROCESS_COUNTERS& counters);
// Writes the entry's information block to standard error.
void print_thread_information(const DIAG_THREAD_ENTRY* entry);
// Number of registered entries and the entry at index (registration order);
// the caller holds the lock.  Null past the end.
int thread_entry_count();
DIAG_THREAD_ENTRY* thread_entry_at(int index);

// Names of the code tables of the information block.
const char* thread_state_name(int32_t state);
const char* thread_priority_name(int32_t priority);
const char* thread_wait_reason_name(int32_t reason);
// The "Status:" text of an entry ("Wait Reason: X, " or
// "Base Priority: X, Priority: Y, ") into buf (cut to len-1).
void thread_status_text(const DIAG_THREAD_ENTRY* entry, char* buf, int len);
