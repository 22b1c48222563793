// The system's own lists of processes and threads, read into memory that
// the caller owns (Windows tree only for the operations; the records are
// plain structs).  Nothing here allocates or takes a lock of the process:
// the process-tree operations read the lists into heap blocks of their own,
// and a crash report, which must never take the heap's lock, into pages
// of its own.
#pragma once
#include <stddef.h>
#include <stdint.h>

// The documented 64-bit layout of one entry of the system process list
// (NtQuerySystemInformation, information class 5).  The offsets of the
// fields that are read are checked.
struct NT_UNICODE_STRING {
    uint16_t Length;         // bytes, without terminator
    uint16_t MaximumLength;  // bytes
    uint32_t pad;
    wchar_t* Buffer;
};

struct SYSTEM_PROCESS_RECORD {
    uint32_t NextEntryOffset;  // bytes to the next entry; 0 for the last
    uint32_t NumberOfThreads;
    int64_t WorkingSetPrivateSize;
    uint32_t HardFaultCount;
    uint32_t NumberOfThreadsHighWatermark;
    uint64_t CycleTime;
    int64_t CreateTime;
    int64_t UserTime;    // 100-ns units
    int64_t KernelTime;  // 100-ns units
    NT_UNICODE_STRING ImageName;
    int32_t BasePriority;
    uint32_t pad1;
    uint64_t UniqueProcessId;
    uint64_t InheritedFromUniqueProcessId;
    uint32_t HandleCount;
    uint32_t SessionId;
    uint64_t UniqueProcessKey;
    uint64_t PeakVirtualSize;
    uint64_t VirtualSize;
    uint32_t PageFaultCount;
    uint32_t pad2;
    uint64_t PeakWorkingSetSize;
    uint64_t WorkingSetSize;
    uint64_t QuotaPeakPagedPoolUsage;
    uint64_t QuotaPagedPoolUsage;
    uint64_t QuotaPeakNonPagedPoolUsage;
    uint64_t QuotaNonPagedPoolUsage;
    uint64_t PagefileUsage;
    uint64_t PeakPagefileUsage;
    uint64_t PrivatePageCount;
    int64_t ReadOperationCount;
    int64_t WriteOperationCount;
    int64_t OtherOperationCount;
    int64_t ReadTransferCount;
    int64_t WriteTransferCount;
    int64_t OtherTransferCount;
};
static_assert(sizeof(void*) == 8, "the process-list layout is the 64-bit one");
static_assert(offsetof(SYSTEM_PROCESS_RECORD, NextEntryOffset) == 0, "layout");
static_assert(offsetof(SYSTEM_PROCESS_RECORD, UserTime) == 40, "layout");
static_assert(offsetof(SYSTEM_PROCESS_RECORD, KernelTime) == 48, "layout");
static_assert(offsetof(SYSTEM_PROCESS_RECORD, ImageName) == 56, "layout");
static_assert(offsetof(NT_UNICODE_STRING, Buffer) == 8, "layout");
static_assert(offsetof(SYSTEM_PROCESS_RECORD, BasePriority) == 72, "layout");
static_assert(offsetof(SYSTEM_PROCESS_RECORD, UniqueProcessId) == 80, "layout");
static_assert(offsetof(SYSTEM_PROCESS_RECORD, InheritedFromUniqueProcessId) == 88, "layout");
static_assert(offsetof(SYSTEM_PROCESS_RECORD, PageFaultCount) == 128, "layout");
static_assert(offsetof(SYSTEM_PROCESS_RECORD, WorkingSetSize) == 144, "layout");
static_assert(offsetof(SYSTEM_PROCESS_RECORD, PagefileUsage) == 184, "layout");
static_assert(sizeof(SYSTEM_PROCESS_RECORD) == 256, "layout");

// One thread of a process entry; NumberOfThreads of them follow the entry.
// Times in 100-ns units.
struct SYSTEM_THREAD_RECORD {
    int64_t KernelTime;
    int64_t UserTime;
    int64_t CreateTime;
    uint32_t WaitTime;
    uint32_t pad;
    uint64_t StartAddress;
    uint64_t UniqueProcess;  // the owning process's id
    uint64_t UniqueThread;   // the thread's id
    int32_t Priority;
    int32_t BasePriority;
    uint32_t ContextSwitches;
    uint32_t ThreadState;
    uint32_t WaitReason;
    uint32_t pad2;
};
static_assert(offsetof(SYSTEM_THREAD_RECORD, UniqueThread) == 48, "layout");
static_assert(sizeof(SYSTEM_THREAD_RECORD) == 80, "layout");

// read_system_process_list's answer when the buffer is too small.
enum { SYSTEM_LIST_TOO_SMALL = 1 };

// Fills buffer (size bytes) with the system process list: 0;
// SYSTEM_LIST_TOO_SMALL with *needed the bytes the system asked for (0 when
// it did not say; the caller then grows the buffer as it sees fit); -1 when
// the system has no such query or refused it.  needed may be null.
int read_system_process_list(void* buffer, unsigned long size, unsigned long* needed);
// The first process record of a list of size bytes, or null when none lies
// whole inside it.
const SYSTEM_PROCESS_RECORD* first_process_record(const void* list, size_t size);
// The record after record, or null after the last one or when the next one
// would not lie whole inside the list.
const SYSTEM_PROCESS_RECORD* next_process_record(const void* list, size_t size, const SYSTEM_PROCESS_RECORD* record);
// The thread records that follow record: *threads the first, and their
// number, clamped to those that lie whole inside the list and before the
// next record.
size_t process_thread_records(const void* list, size_t size, const SYSTEM_PROCESS_RECORD* record,
                              const SYSTEM_THREAD_RECORD** threads);

// What walk_system_threads calls for each thread of the system's thread
// snapshot: its owner's and its own id; false stops the walk.
typedef bool (*THREAD_VISIT)(void* context, unsigned int owner_pid, unsigned int thread_id);
// Calls visit for every thread of the system's thread snapshot (toolhelp),
// in the system's order.  0, or the system's error code, with *failed_call
// (may be null) naming the call that failed (CreateToolhelp32Snapshot,
// Thread32First).
int walk_system_threads(THREAD_VISIT visit, void* context, const char** failed_call = nullptr);
